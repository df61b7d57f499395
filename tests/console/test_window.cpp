// Tests of the main window: its own properties and icon, the text, colours
// and fonts of every widget as they are set and as they are drawn, the
// placement of the rows when the window grows or shrinks, the statistics
// labels, and the order in which the window comes up.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QGroupBox>
#include <QImageWriter>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QToolTip>

#include "console_internal.h"
#include "console_test_support.h"
#include "db.h"
#include "store_test_support.h"
#include "watcher.h"

namespace {

namespace fs = std::filesystem;
using console_test::count_pixels;
using console_test::render;
using console_test::WindowTest;

// ---- what the window holds --------------------------------------------------

// The widgets that the controller keeps no field for, found by their kind and
// their place.
struct Parts {
    QLabel* title_label = nullptr;
    QWidget* header_frame = nullptr;
    QGroupBox* folder_frame = nullptr;
    QLineEdit* folder_entry = nullptr;
    QPushButton* browse_btn = nullptr;
    QWidget* control_frame = nullptr;
    QWidget* metrics_frame = nullptr;
    QGroupBox* console_frame = nullptr;
};

Parts parts_of(const gui_app::ResumeAutomationApp& app) {
    Parts parts;
    for (auto* label : app.root->findChildren<QLabel*>()) {
        if (label->property("styleName").toString() == QStringLiteral("Header.TLabel")) {
            parts.title_label = label;
        }
    }
    parts.folder_entry = app.root->findChild<QLineEdit*>();
    for (auto* button : app.root->findChildren<QPushButton*>()) {
        if (button != app.start_btn && button != app.stop_btn && button != app.candidates_btn) {
            parts.browse_btn = button;
        }
    }
    if (parts.title_label != nullptr) {
        parts.header_frame = parts.title_label->parentWidget();
    }
    if (parts.folder_entry != nullptr) {
        parts.folder_frame = qobject_cast<QGroupBox*>(parts.folder_entry->parentWidget());
    }
    parts.control_frame = app.start_btn->parentWidget();
    parts.metrics_frame = app.lbl_total_db->parentWidget();
    parts.console_frame = qobject_cast<QGroupBox*>(app.log_text->parentWidget());
    return parts;
}

// A widget's rectangle in the window's coordinates.
QRect place(const QWidget* widget, const QWidget* window) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// ---- what is drawn ----------------------------------------------------------

// The colour of most pixels of `image`.
QColor dominant_colour(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y) & 0xffffffu];
        }
    }
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor(most->first);
}

// Fully covered glyph pixels are drawn in the text colour itself; a few
// dozen of them show that the text is drawn in it.
constexpr int TEXT_PIXELS = 10;

QColor rgb(unsigned value) {
    return QColor(static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                  static_cast<int>(value & 0xff));
}

// A hover over `widget` as the platform reports it: the pointer moves onto
// the window and the application dispatches the enter to the widget under it.
void hover(QWidget* widget) {
    QTest::mouseMove(widget->window(), QPoint(1, 1));
    console_test::spin_until([widget] { return !widget->underMouse(); }, std::chrono::seconds(2));
    QTest::mouseMove(widget, widget->rect().center());
    console_test::spin_until([widget] { return widget->underMouse(); }, std::chrono::seconds(2));
}

// ---- the window itself ------------------------------------------------------

TEST_F(WindowTest, OpensWithItsTitleSizesAndFirstLine) {
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Resume Watcher, Parser & DB Storage"));
    EXPECT_EQ(root->size(), QSize(900, 680));
    EXPECT_EQ(root->minimumSize(), QSize(800, 580));
    const auto lines = console_test::console_lines(*app);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, QStringLiteral("Application initialized. Select a folder and click "
                                            "'\u25B6 Start Processing' to begin."));
    EXPECT_EQ(lines[0].tag, QStringLiteral("INFO"));
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: Ready (Idle)"));
}

TEST_F(WindowTest, ShrinksToItsMinimumAndNoFurtherWithEveryRowStillInside) {
    root->resize(500, 300);
    console_test::spin_for(std::chrono::milliseconds(20));
    EXPECT_EQ(root->size(), QSize(800, 580));

    root->resize(800, 580);
    console_test::spin_for(std::chrono::milliseconds(20));
    ASSERT_EQ(root->size(), QSize(800, 580));
    const Parts parts = parts_of(*app);
    // At the smallest size every row still fits, the console last with its
    // 15 pixels below it, and nothing is squeezed to nothing.
    EXPECT_EQ(place(parts.console_frame, root.get()).bottom() + 1 + 15, 580);
    EXPECT_GT(app->log_text->height(), 50);
    EXPECT_GT(parts.folder_entry->width(), 100);
    for (QWidget* widget :
         std::vector<QWidget*>{app->start_btn, app->stop_btn, parts.browse_btn, app->lbl_total_db,
                               app->lbl_newly_saved, app->lbl_skipped}) {
        EXPECT_GE(widget->width(), widget->sizeHint().width()) << widget->metaObject()->className();
        EXPECT_LE(place(widget, root.get()).right(), 800);
    }
}

TEST_F(WindowTest, DrawsItsBackgroundInSlateAndUsesFusion) {
    const QImage image = render(root.get());
    const QColor background = rgb(0x0f172a);
    // Beside the console, the window's background is the largest area drawn.
    EXPECT_GE(count_pixels(image, background), image.width() * image.height() / 5);
    // The margins around the rows are the window's own background.
    for (const QPoint point :
         {QPoint(2, 2), QPoint(897, 2), QPoint(2, 677), QPoint(897, 677), QPoint(10, 340)}) {
        EXPECT_EQ(QColor(image.pixel(point)), background) << point.x() << "," << point.y();
    }

    const auto* proxy = qobject_cast<const QProxyStyle*>(QApplication::style());
    ASSERT_NE(proxy, nullptr) << "the application style is not the console's proxy";
    ASSERT_NE(proxy->baseStyle(), nullptr);
    EXPECT_EQ(proxy->baseStyle()->name().toLower(), QStringLiteral("fusion"));
}

// ---- the icon ----------------------------------------------------------------

class WindowIconTest : public WindowTest {
protected:
    fs::path icon_path() const { return dir->path() / "assets" / "icon.ico"; }

    // Reopens the window with `write` having made assets/icon.ico.
    void reopen_with(const std::function<void(const fs::path&)>& write) {
        close_window();
        fs::create_directories(icon_path().parent_path());
        write(icon_path());
        gui_app::init_resource_paths(dir->path().string());
        open_window();
    }
};

TEST_F(WindowIconTest, ResourcePathsPointAtAssetsIconIco) {
    EXPECT_EQ(gui_app::BASE_DIR, dir->path().string());
    EXPECT_EQ(gui_app::ICON_ICO_PATH, icon_path().string());
}

TEST_F(WindowIconTest, NoIconFileLeavesTheDefaultIcon) {
    ASSERT_FALSE(fs::exists(icon_path()));
    EXPECT_FALSE(root->testAttribute(Qt::WA_SetWindowIcon));
    EXPECT_EQ(root->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

TEST_F(WindowIconTest, AWindowsIconFileBecomesTheWindowIcon) {
    reopen_with([](const fs::path& file) {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(QColor(0x12, 0x34, 0x56));
        QImageWriter writer(QString::fromStdString(file.string()), "ico");
        ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    });
    ASSERT_TRUE(root->testAttribute(Qt::WA_SetWindowIcon));
    const QIcon icon = root->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QImage drawn = icon.pixmap(QSize(32, 32)).toImage();
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(QColor(drawn.pixel(16, 16)), QColor(0x12, 0x34, 0x56));
}

TEST_F(WindowIconTest, ACorruptIconFileIsIgnored) {
    reopen_with([](const fs::path& file) {
        std::ofstream(file, std::ios::binary) << "this is not an icon";
    });
    // The window came up (open_window waited for its first line) and shows
    // the toolkit's default icon.
    EXPECT_FALSE(root->testAttribute(Qt::WA_SetWindowIcon));
    EXPECT_EQ(root->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Resume Watcher, Parser & DB Storage"));
}

// ---- texts -------------------------------------------------------------------

TEST_F(WindowTest, EveryTextIsExactWithItsSymbols) {
    const Parts parts = parts_of(*app);
    ASSERT_NE(parts.title_label, nullptr);
    ASSERT_NE(parts.folder_frame, nullptr);
    ASSERT_NE(parts.browse_btn, nullptr);
    ASSERT_NE(parts.console_frame, nullptr);
    struct Case {
        const char* widget;
        QString shown;
        QString wanted;
    };
    const Case cases[] = {
        {"title", parts.title_label->text(),
         QStringLiteral("\U0001F4C4 Resume Watcher & AI Parser Engine")},
        {"db_label", app->db_label->text(), QStringLiteral("DB: SQLite (resumes.db)")},
        {"folder caption", parts.folder_frame->title(),
         QStringLiteral(" \U0001F4C2 Folder Selection ")},
        {"folder entry", parts.folder_entry->text(),
         QString::fromStdString(watcher::DOWNLOADS_FOLDER)},
        {"browse", parts.browse_btn->text(), QStringLiteral("\U0001F4C1 Browse...")},
        {"start", app->start_btn->text(), QStringLiteral("\u25B6 Start Processing")},
        {"stop", app->stop_btn->text(), QStringLiteral("\u23F9 Stop Processing")},
        {"status", app->status_label->text(), QStringLiteral("Status: Ready (Idle)")},
        {"total", app->lbl_total_db->text(), QStringLiteral("Database Candidates: 0")},
        {"newly", app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 0")},
        {"skipped", app->lbl_skipped->text(), QStringLiteral("Already Stored (Skipped): 0")},
        {"console caption", parts.console_frame->title(),
         QStringLiteral(" \U0001F4DC Live Activity Console ")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, c.wanted) << c.widget;
        // No variation selector and no one-character ellipsis anywhere.
        EXPECT_FALSE(c.shown.contains(QChar(0xFE0F))) << c.widget;
        EXPECT_FALSE(c.shown.contains(QChar(0x2026))) << c.widget;
    }
    // The user's Downloads folder, whether or not it exists.
    EXPECT_TRUE(parts.folder_entry->text().endsWith(QStringLiteral("/Downloads")));
    EXPECT_EQ(app->selected_folder(), parts.folder_entry->text());
    // The symbols are single code points followed by one space.
    EXPECT_EQ(app->start_btn->text().toUcs4().first(), 0x25B6u);
    EXPECT_EQ(app->stop_btn->text().toUcs4().first(), 0x23F9u);
    EXPECT_EQ(app->start_btn->text().toUcs4()[1], U' ');
    EXPECT_EQ(app->stop_btn->text().toUcs4()[1], U' ');
}

// At the smallest size a long store name and a long folder name do not fit
// their row: each label is drawn cut with an ellipsis, its tooltip gives the
// whole text (as text, markup in a folder's name included), and its text
// stays the whole text; a label that fits draws and tells as before.
TEST_F(WindowTest, ALongStoreOrFolderNameIsCutWithAnEllipsisAndWholeInItsTooltip) {
    close_window();
    store_test::use_sqlite(dir->path() /
                           "recruiting-team-shared-candidate-store-for-the-lisbon-office.db");
    open_window();
    const fs::path folder =
        dir->path() / "Resumes <i>received for the senior backend opening in Lisbon &amp; Porto";
    fs::create_directories(folder);
    app->set_selected_folder(QString::fromStdString(folder.string()));
    root->resize(800, 580);
    ASSERT_TRUE(console_test::spin_until([&] { return root->size() == QSize(800, 580); }));
    app->start_btn->click();
    // The status line as Start set it, before the run's lines replace it.
    const Parts parts = parts_of(*app);
    parts.control_frame->layout()->activate();
    parts.header_frame->layout()->activate();

    const auto tooltip_of = [](QLabel* label) {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, label->rect().center(),
                        label->mapToGlobal(label->rect().center()));
        QApplication::sendEvent(label, &help);
        if (!QToolTip::isVisible()) {
            return QString();
        }
        // Qt draws a tooltip that looks like markup as rich text.
        return Qt::mightBeRichText(QToolTip::text())
                   ? QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText()
                   : QToolTip::text();
    };
    struct Case {
        const char* name;
        QLabel* label;
        QString whole;
    };
    const Case cases[] = {
        {"store", app->db_label,
         QStringLiteral("DB: SQLite (recruiting-team-shared-candidate-store-for-the-lisbon-"
                        "office.db)")},
        {"status", app->status_label,
         QStringLiteral("Status: \u25B6 Running on ") +
             QString::fromStdString(folder.filename().string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.label->text(), c.whole);
        const int room = c.label->contentsRect().width();
        ASSERT_LT(room, c.label->fontMetrics().horizontalAdvance(c.whole))
            << "the text should not fit at the smallest size";
        EXPECT_LE(c.label->geometry().right(), c.label->parentWidget()->width());
        // Clear of what stands before it in its row.
        for (const QWidget* before :
             {static_cast<QWidget*>(parts.title_label), static_cast<QWidget*>(app->stop_btn)}) {
            if (before->parentWidget() == c.label->parentWidget()) {
                EXPECT_GE(c.label->geometry().left(), before->geometry().right() + 1 + 10);
            }
        }
        // The same label showing the text cut with an ellipsis.
        QLabel cut(c.label->parentWidget());
        cut.setTextFormat(Qt::PlainText);
        cut.setProperty("styleName", c.label->property("styleName"));
        cut.setStyleSheet(c.label->styleSheet());
        cut.setContentsMargins(c.label->contentsMargins());
        cut.setAlignment(c.label->alignment());
        cut.setGeometry(c.label->geometry());
        cut.setText(c.label->fontMetrics().elidedText(c.whole, Qt::ElideRight, room));
        ASSERT_TRUE(cut.text().endsWith(QChar(0x2026)));
        EXPECT_TRUE(render(c.label) == render(&cut)) << "not drawn as " << cut.text().toStdString();
        EXPECT_EQ(tooltip_of(c.label), c.whole);
    }

    // Room enough: drawn whole, no tooltip of its own.
    root->resize(1400, 700);
    ASSERT_TRUE(console_test::spin_until([&] {
        return app->db_label->contentsRect().width() >=
               app->db_label->fontMetrics().horizontalAdvance(app->db_label->text());
    }));
    QLabel whole(app->db_label->parentWidget());
    whole.setTextFormat(Qt::PlainText);
    whole.setProperty("styleName", app->db_label->property("styleName"));
    whole.setStyleSheet(app->db_label->styleSheet());
    whole.setContentsMargins(app->db_label->contentsMargins());
    whole.setGeometry(app->db_label->geometry());
    whole.setText(app->db_label->text());
    EXPECT_TRUE(render(app->db_label) == render(&whole)) << "not drawn whole";
    EXPECT_NE(tooltip_of(app->db_label), app->db_label->text());
}

// Paths, names and the store are shown as they are: markup in them is text.
// A label that read them as rich text would show "<i>urgent" in italics and
// "&lt;" as "<", and its text would take less room than the plain words.
TEST_F(WindowTest, MarkupInAFolderOrStoreNameIsShownAsPlainText) {
    close_window();
    const fs::path store = dir->path() / "<i>team &lt;store&gt;.db";
    store_test::use_sqlite(store);
    open_window();
    const fs::path folder = dir->path() / "<i>urgent &amp; <b>new";
    fs::create_directories(folder);
    app->set_selected_folder(QString::fromStdString(folder.string()));
    app->start_btn->click();

    EXPECT_EQ(app->db_label->text(), QStringLiteral("DB: SQLite (<i>team &lt;store&gt;.db)"));
    EXPECT_EQ(app->status_var(),
              QStringLiteral("Status: \u25B6 Running on <i>urgent &amp; <b>new"));
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    for (const QLabel* label : {app->db_label, app->status_label}) {
        const QFontMetrics metrics(label->font());
        EXPECT_GE(label->sizeHint().width(), metrics.horizontalAdvance(label->text()))
            << label->text().toStdString();
    }
}

// The error box shows the typed path as it is, too.
TEST_F(WindowTest, TheErrorBoxShowsItsTextAsPlainText) {
    QString format_seen;
    QString text_seen;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        format_seen = box->textFormat() == Qt::PlainText ? QStringLiteral("plain")
                                                         : QStringLiteral("not plain");
        text_seen = box->text();
        box->done(0);
    });
    gui_app::show_error_box(root.get(), QStringLiteral("Invalid Folder"),
                            QStringLiteral("The folder path does not exist:\n<i>gone &lt;"));
    EXPECT_EQ(format_seen, QStringLiteral("plain"));
    EXPECT_EQ(text_seen, QStringLiteral("The folder path does not exist:\n<i>gone &lt;"));
}

// ---- colours and fonts ---------------------------------------------------------

TEST_F(WindowTest, ButtonsCarryTheirLooksAndDrawThem) {
    const Parts parts = parts_of(*app);
    struct Case {
        const char* name;
        QPushButton* button;
        gui_app::ButtonLook look;
        bool enabled;
        // What the button draws in its state: background and text.
        QColor drawn_background;
        QColor drawn_text;
    };
    const Case cases[] = {
        {"browse",
         parts.browse_btn,
         {rgb(0x3b82f6), rgb(0xffffff), {}, {}, {}},
         true,
         rgb(0x3b82f6),
         rgb(0xffffff)},
        {"start",
         app->start_btn,
         {rgb(0x10b981), rgb(0xffffff), rgb(0x94a3b8), rgb(0x059669), rgb(0xffffff)},
         true,
         rgb(0x10b981),
         rgb(0xffffff)},
        {"stop",
         app->stop_btn,
         {rgb(0x334155), rgb(0x94a3b8), rgb(0x64748b), rgb(0xdc2626), rgb(0xffffff)},
         false,
         rgb(0x334155),
         rgb(0x64748b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gui_app::ButtonLook look = gui_app::button_look(c.button);
        EXPECT_EQ(look.background, c.look.background);
        EXPECT_EQ(look.foreground, c.look.foreground);
        EXPECT_EQ(look.disabled_foreground, c.look.disabled_foreground);
        EXPECT_EQ(look.active_background, c.look.active_background);
        EXPECT_EQ(look.active_foreground, c.look.active_foreground);
        EXPECT_EQ(c.button->isEnabled(), c.enabled);
        EXPECT_EQ(c.button->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(c.button->isFlat());

        const QImage image = render(c.button);
        EXPECT_EQ(dominant_colour(image), c.drawn_background);
        EXPECT_GE(count_pixels(image, c.drawn_text), TEXT_PIXELS);
    }
    // The disabled Stop button does not draw its enabled text colour.
    EXPECT_EQ(count_pixels(render(app->stop_btn), rgb(0x94a3b8)), 0);
}

TEST_F(WindowTest, RunButtonsShowTheirActiveColoursUnderThePointerOnlyWhileEnabled) {
    const Parts parts = parts_of(*app);
    struct Case {
        const char* name;
        QPushButton* button;
        bool enable;
        QColor drawn_background;
        QColor drawn_text;
    };
    const Case cases[] = {
        {"start", app->start_btn, true, rgb(0x059669), rgb(0xffffff)},
        // Disabled, the pointer changes nothing.
        {"stop disabled", app->stop_btn, false, rgb(0x334155), rgb(0x64748b)},
        {"stop enabled", app->stop_btn, true, rgb(0xdc2626), rgb(0xffffff)},
        // Browse has no active colours of its own.
        {"browse", parts.browse_btn, true, rgb(0x3b82f6), rgb(0xffffff)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.button->setEnabled(c.enable);
        hover(c.button);
        EXPECT_TRUE(c.button->underMouse());
        const QImage image = render(c.button);
        EXPECT_EQ(dominant_colour(image), c.drawn_background);
        EXPECT_GE(count_pixels(image, c.drawn_text), TEXT_PIXELS);
    }
    // Away from the pointer the button is back to its own colours.
    hover(app->lbl_total_db);
    EXPECT_EQ(dominant_colour(render(app->start_btn)), rgb(0x10b981));
    EXPECT_EQ(dominant_colour(render(app->stop_btn)), rgb(0x334155));
}

TEST_F(WindowTest, LabelsDrawTheirColoursOnTheirBackgrounds) {
    const Parts parts = parts_of(*app);
    struct Case {
        const char* name;
        QWidget* label;
        QColor background;
        QColor text;
    };
    const Case cases[] = {
        {"title", parts.title_label, rgb(0x0f172a), rgb(0x38bdf8)},
        {"db_label", app->db_label, rgb(0x0f172a), rgb(0x94a3b8)},
        {"status", app->status_label, rgb(0x0f172a), rgb(0xfbbf24)},
        {"total", app->lbl_total_db, rgb(0x1e293b), rgb(0x38bdf8)},
        {"newly", app->lbl_newly_saved, rgb(0x1e293b), rgb(0x4ade80)},
        {"skipped", app->lbl_skipped, rgb(0x1e293b), rgb(0xfbbf24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = render(c.label);
        EXPECT_EQ(dominant_colour(image), c.background);
        EXPECT_GE(count_pixels(image, c.text), TEXT_PIXELS);
    }
    EXPECT_EQ(app->status_colour(), rgb(0xfbbf24));
}

TEST_F(WindowTest, FontsAreTheWindowsTwoFamiliesAtTheirSizes) {
    const Parts parts = parts_of(*app);
    const QString ui = gui_app::ui_font_family();
    const QString mono = gui_app::mono_font_family();
    struct Case {
        const char* name;
        QWidget* widget;
        QString family;
        int points;
        bool bold;
    };
    const Case cases[] = {
        {"title", parts.title_label, ui, 16, true},
        {"db_label", app->db_label, ui, 9, false},
        {"folder entry", parts.folder_entry, ui, 10, false},
        {"browse", parts.browse_btn, ui, 10, true},
        {"start", app->start_btn, ui, 11, true},
        {"stop", app->stop_btn, ui, 11, true},
        {"status", app->status_label, ui, 11, true},
        {"total", app->lbl_total_db, ui, 10, true},
        {"newly", app->lbl_newly_saved, ui, 10, true},
        {"skipped", app->lbl_skipped, ui, 10, true},
        {"console", app->log_text, mono, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.widget->ensurePolished();
        const QFont font = c.widget->font();
        EXPECT_EQ(font.family(), c.family);
        EXPECT_EQ(font.pointSize(), c.points);
        EXPECT_EQ(font.bold(), c.bold);
        // The family is really installed: the font that is drawn is that one.
        EXPECT_EQ(QFontInfo(font).family(), c.family);
    }
    EXPECT_TRUE(QFontInfo(app->log_text->font()).fixedPitch());
    EXPECT_FALSE(QFontInfo(app->start_btn->font()).fixedPitch());
    // The fall-backs of the families that are not installed here.
    EXPECT_TRUE(mono == QStringLiteral("Consolas") || QFontInfo(QFont(mono)).fixedPitch());
}

// ---- the console -----------------------------------------------------------------

TEST_F(WindowTest, ConsoleHasItsColoursCaretScrollBarAndStaysEditable) {
    QPlainTextEdit* console = app->log_text;
    const QPalette palette = console->palette();
    EXPECT_EQ(palette.color(QPalette::Base), rgb(0x020617));
    EXPECT_EQ(palette.color(QPalette::Text), rgb(0xf1f5f9));
    EXPECT_EQ(palette.color(QPalette::Highlight), rgb(0x334155));
    auto* edit = dynamic_cast<gui_app::ConsoleTextEdit*>(console);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->caret_colour(), rgb(0xffffff));

    EXPECT_FALSE(console->isReadOnly());
    EXPECT_EQ(console->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(console->verticalScrollBar()->isVisible());
    EXPECT_EQ(console->lineWrapMode(), QPlainTextEdit::WidgetWidth);

    // Untagged text is drawn in the console's own colour on its background;
    // a selection is drawn on the selection colour.
    {
        QTextCursor cursor(console->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("plain words typed by hand"), QTextCharFormat());
    }
    QImage image = render(console->viewport());
    EXPECT_EQ(dominant_colour(image), rgb(0x020617));
    EXPECT_GE(count_pixels(image, rgb(0xf1f5f9)), TEXT_PIXELS);
    console->selectAll();
    image = render(console->viewport());
    EXPECT_GE(count_pixels(image, rgb(0x334155)), 200);

    // With the keyboard focus the caret is drawn in white; nothing else in
    // the console is white.
    QTextCursor start(console->document());
    console->setTextCursor(start);
    EXPECT_EQ(count_pixels(render(console->viewport()), rgb(0xffffff)), 0);
    root->activateWindow();
    console->setFocus();
    ASSERT_TRUE(console_test::spin_until([console] { return console->hasFocus(); }));
    EXPECT_GE(count_pixels(render(console->viewport()), rgb(0xffffff)), 5);

    // What the user types stays there.
    QTest::keyClicks(console, QStringLiteral("xyz"));
    EXPECT_TRUE(console->document()->toPlainText().startsWith(QStringLiteral("xyz")));
}

TEST_F(WindowTest, TextTypedAfterTheLastEntryCarriesNoTag) {
    // The last entry is bold green; what the user types after it is their
    // own text, in the console's plain colour and font.
    app->append_log(QStringLiteral("Successfully processed: Ada"));
    ASSERT_TRUE(wait_for_lines(2));
    QPlainTextEdit* console = app->log_text;
    root->activateWindow();
    console->setFocus();
    ASSERT_TRUE(console_test::spin_until([console] { return console->hasFocus(); }));
    console->moveCursor(QTextCursor::End);
    QTest::keyClicks(console, QStringLiteral("note"));

    // An entry that arrives while the caret is at the end leaves the caret
    // past it, still typing plain text.
    app->append_log(QStringLiteral("Already processed, skipping: b.pdf"));
    ASSERT_TRUE(wait_for_lines(3));
    console->moveCursor(QTextCursor::End);
    QTest::keyClicks(console, QStringLiteral("more"));

    for (const QString& typed : {QStringLiteral("note"), QStringLiteral("more")}) {
        const QTextCursor found = console->document()->find(typed);
        ASSERT_FALSE(found.isNull()) << typed.toStdString();
        const QTextCharFormat format = found.charFormat();
        EXPECT_FALSE(format.hasProperty(gui_app::TAG_PROPERTY)) << typed.toStdString();
        EXPECT_EQ(format.foreground().color(), rgb(0xf1f5f9)) << typed.toStdString();
        EXPECT_NE(format.fontWeight(), QFont::Bold) << typed.toStdString();
    }
}

TEST_F(WindowTest, ConsoleWrapsLongLinesAtWordBoundaries) {
    QString words;
    for (int i = 0; i < 60; ++i) {
        words += QStringLiteral("word%1 ").arg(i);
    }
    words = words.trimmed();
    app->append_log(words);
    ASSERT_TRUE(wait_for_lines(2));
    const QTextBlock block = app->log_text->document()->findBlockByNumber(1);
    ASSERT_EQ(block.text(), words);
    const QTextLayout* layout = block.layout();
    ASSERT_GT(layout->lineCount(), 1);
    for (int i = 1; i < layout->lineCount(); ++i) {
        const int start = layout->lineAt(i).textStart();
        EXPECT_EQ(words.at(start - 1), QLatin1Char(' ')) << "line " << i << " starts mid-word";
    }

    // A word longer than a line is broken where the line ends.
    const QString long_word(400, QLatin1Char('x'));
    app->append_log(long_word);
    ASSERT_TRUE(wait_for_lines(3));
    EXPECT_GT(app->log_text->document()->findBlockByNumber(2).layout()->lineCount(), 1);
    // No line is wider than the area: nothing scrolls sideways.
    EXPECT_FALSE(app->log_text->horizontalScrollBar()->isVisible());
}

// Paths, dashed names and other punctuation do not invite a break: a line
// wraps only at white space, and inside a word only when that word alone is
// longer than the line. What the entry says stays as it was.
TEST_F(WindowTest, ConsoleBreaksLinesOnlyAtWhiteSpaceOrInsideAnOverlongWord) {
    QString paths;
    for (int i = 0; i < 12; ++i) {
        paths +=
            QStringLiteral("/home/jane-doe/Downloads/cv-2024/a-b/x%1-y.pdf (ok?) — done; ").arg(i);
    }
    paths = paths.trimmed();
    QString overlong;
    for (int i = 0; i < 30; ++i) {
        overlong += QStringLiteral("/dir-%1").arg(i);
    }
    // An 87-character path fits on one line of the window: it may move to the
    // next line whole, but it is never split (before, every word longer than
    // 64 characters got a break opportunity every 16).
    const QString fitting_path = QStringLiteral(
        "/home/jane/Downloads/candidate-resumes/2024-q3-batch-final/interviewed/ada-lovelace.pdf");
    ASSERT_EQ(fitting_path.size(), 87);
    const QString fitting =
        QStringLiteral("Uploading resume to server from the watched folder: ") + fitting_path;
    const QString entries[] = {paths, QStringLiteral("start ") + overlong + QStringLiteral(" end"),
                               fitting};
    for (const QString& entry : entries) {
        app->append_log(entry);
    }
    ASSERT_TRUE(wait_for_lines(4));
    console_test::spin_for(std::chrono::milliseconds(20));
    {
        const QFontMetrics metrics(app->log_text->font());
        ASSERT_GT(app->log_text->viewport()->width() / metrics.horizontalAdvance(QLatin1Char('x')),
                  fitting_path.size())
            << "the window is too narrow for the fitting path";
        const QString stored = app->log_text->document()->findBlockByNumber(3).text();
        EXPECT_FALSE(stored.contains(QChar(0x200B))) << stored.toStdString();
    }

    for (int number = 1; number <= 3; ++number) {
        const QTextBlock block = app->log_text->document()->findBlockByNumber(number);
        const QString stored = block.text();
        EXPECT_EQ(gui_app::plain_console_text(stored), entries[number - 1]);
        const QTextLayout* layout = block.layout();
        if (number < 3) {
            ASSERT_GT(layout->lineCount(), 1) << "entry " << number << " should wrap";
        }
        const QString plain = gui_app::plain_console_text(stored);
        const QFontMetrics metrics(app->log_text->font());
        const int chars_per_line =
            app->log_text->viewport()->width() / metrics.horizontalAdvance(QLatin1Char('x'));
        for (int i = 1; i < layout->lineCount(); ++i) {
            const int start = layout->lineAt(i).textStart();
            const QString before = gui_app::plain_console_text(stored.left(start));
            ASSERT_FALSE(before.isEmpty());
            // The word the line starts in, as the entry has it.
            const auto at = before.size();
            auto word_start = at;
            while (word_start > 0 && !plain.at(word_start - 1).isSpace()) {
                --word_start;
            }
            auto word_end = at;
            while (word_end < plain.size() && !plain.at(word_end).isSpace()) {
                ++word_end;
            }
            const bool inside_overlong_word = word_end - word_start > chars_per_line;
            EXPECT_TRUE(before.back().isSpace() || inside_overlong_word)
                << "entry " << number << ", line " << i << " starts after '"
                << QString(before.back()).toStdString()
                << "': " << gui_app::plain_console_text(stored.mid(start, 20)).toStdString();
        }
    }
    // The overlong word is broken, and nothing scrolls sideways.
    EXPECT_GT(app->log_text->document()->findBlockByNumber(2).layout()->lineCount(), 2);
    EXPECT_FALSE(app->log_text->horizontalScrollBar()->isVisible());

    // An entry of 64 KiB without a single space is shown whole, wrapped
    // into lines that fill the width.
    const QString huge(64 * 1024, QLatin1Char('y'));
    app->append_log(huge);
    ASSERT_TRUE(wait_for_lines(5));
    const QTextBlock huge_block = app->log_text->document()->findBlockByNumber(4);
    EXPECT_EQ(gui_app::plain_console_text(huge_block.text()), huge);
    console_test::spin_for(std::chrono::milliseconds(20));
    const QTextLayout* huge_layout = huge_block.layout();
    ASSERT_GT(huge_layout->lineCount(), 2);
    const QFontMetrics huge_metrics(app->log_text->font());
    const int huge_per_line =
        app->log_text->viewport()->width() / huge_metrics.horizontalAdvance(QLatin1Char('y'));
    EXPECT_GE(
        gui_app::plain_console_text(huge_block.text().mid(huge_layout->lineAt(0).textStart(),
                                                          huge_layout->lineAt(0).textLength()))
            .size(),
        huge_per_line - 20);
    EXPECT_FALSE(app->log_text->horizontalScrollBar()->isVisible());

    // What the user copies is what the entry says.
    QTextCursor all(app->log_text->document()->findBlockByNumber(1));
    all.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    app->log_text->setTextCursor(all);
    app->log_text->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), paths);
}

// An entry that itself holds word joiners (U+2060) or zero-width spaces
// (U+200B) keeps them when copied; only the console's own steering
// characters are left out (before, copying dropped every one of them).
TEST_F(WindowTest, CopyingKeepsTheEntrysOwnJoinersAndDropsTheConsoles) {
    const QString own = QStringLiteral(
                            "name\u2060joined /path/with-dash and\u200Bzero "
                            "\u2060\u2060twice, ") +
                        QString(3000, QLatin1Char('z')) + QStringLiteral("\u200B end");
    const QString plain_after = QStringLiteral("a/b-c plain");
    app->append_log(own);
    app->append_log(plain_after);
    ASSERT_TRUE(wait_for_lines(3));
    const QTextBlock block = app->log_text->document()->findBlockByNumber(1);
    // The console did add steering characters of its own.
    EXPECT_GT(block.text().count(QChar(0x2060)), own.count(QChar(0x2060)));
    EXPECT_GT(block.text().count(QChar(0x200B)), own.count(QChar(0x200B)));

    QTextCursor both(block);
    both.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    both.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    app->log_text->setTextCursor(both);
    app->log_text->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), own + QLatin1Char('\n') + plain_after);
    // The tags stay on the marked characters.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        EXPECT_EQ(it.fragment().charFormat().property(gui_app::TAG_PROPERTY).toString(),
                  QStringLiteral("INFO"));
    }
}

TEST_F(WindowTest, EachTagSetsOnlyItsColourAndFont) {
    struct Case {
        QString message;
        QString level;
        const char* tag;
        QColor colour;
        bool bold;
    };
    const Case cases[] = {
        {QStringLiteral("Successfully processed: Ada"), QStringLiteral("INFO"), "SUCCESS",
         rgb(0x4ade80), true},
        {QStringLiteral("Already processed, skipping: a.pdf"), QStringLiteral("INFO"), "SKIP",
         rgb(0xfbbf24), false},
        {QStringLiteral("Daily limit reached"), QStringLiteral("INFO"), "LIMIT", rgb(0xf97316),
         true},
        {QStringLiteral("plain news"), QStringLiteral("INFO"), "INFO", rgb(0x38bdf8), false},
        {QStringLiteral("careful now"), QStringLiteral("WARNING"), "WARNING", rgb(0xf97316), false},
        {QStringLiteral("broken pipe"), QStringLiteral("ERROR"), "ERROR", rgb(0xf87171), true},
    };
    for (const Case& c : cases) {
        app->append_log(c.message, c.level);
    }
    ASSERT_TRUE(wait_for_lines(1 + std::size(cases)));
    const QString mono = gui_app::mono_font_family();
    QTextBlock block = app->log_text->document()->firstBlock().next();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_TRUE(block.isValid());
        EXPECT_EQ(gui_app::plain_console_text(block.text()), c.message);
        const QTextCharFormat format = block.begin().fragment().charFormat();
        EXPECT_EQ(format.property(gui_app::TAG_PROPERTY).toString(), QString::fromLatin1(c.tag));
        EXPECT_EQ(format.foreground().color(), c.colour);
        EXPECT_EQ(format.font().family(), mono);
        EXPECT_EQ(format.font().pointSize(), 10);
        EXPECT_EQ(format.font().bold(), c.bold);
        EXPECT_FALSE(format.hasProperty(QTextFormat::BackgroundBrush));
        block = block.next();
    }
    // Every tag's colour is drawn, on the console's background.
    const QImage image = render(app->log_text->viewport());
    EXPECT_EQ(dominant_colour(image), rgb(0x020617));
    for (const Case& c : cases) {
        EXPECT_GE(count_pixels(image, c.colour), TEXT_PIXELS) << c.tag;
    }
}

// ---- placement -------------------------------------------------------------------

TEST_F(WindowTest, RowsStandInOrderWithTheirPaddings) {
    const Parts parts = parts_of(*app);
    const QWidget* window = root.get();
    const QRect header = place(parts.header_frame, window);
    const QRect folder = place(parts.folder_frame, window);
    const QRect control = place(parts.control_frame, window);
    const QRect metrics = place(parts.metrics_frame, window);
    const QRect console = place(parts.console_frame, window);

    // Five rows from the top, each against the one above, with the outer
    // paddings of the group boxes: 10 around the folder row, 5 above and 15
    // below the console, 20 left and right of both.
    EXPECT_EQ(header.top(), 0);
    EXPECT_EQ(folder.top(), header.bottom() + 1 + 10);
    EXPECT_EQ(control.top(), folder.bottom() + 1 + 10);
    EXPECT_EQ(metrics.top(), control.bottom() + 1);
    EXPECT_EQ(console.top(), metrics.bottom() + 1 + 5);
    EXPECT_EQ(console.bottom() + 1 + 15, window->height());
    for (const QRect& frame : {header, control, metrics}) {
        EXPECT_EQ(frame.left(), 0);
        EXPECT_EQ(frame.width(), window->width());
    }
    for (const QRect& box : {folder, console}) {
        EXPECT_EQ(box.left(), 20);
        EXPECT_EQ(box.right() + 1 + 20, window->width());
    }

    // The frames' paddings.
    struct Padding {
        const char* name;
        QWidget* frame;
        QMargins margins;
    };
    for (const Padding& p : {Padding{"header", parts.header_frame, QMargins(20, 15, 20, 5)},
                             Padding{"folder", parts.folder_frame, QMargins(15, 15, 15, 15)},
                             Padding{"control", parts.control_frame, QMargins(20, 5, 20, 10)},
                             Padding{"metrics", parts.metrics_frame, QMargins(20, 0, 20, 10)},
                             Padding{"console", parts.console_frame, QMargins(10, 10, 10, 10)}}) {
        EXPECT_EQ(p.frame->layout()->contentsMargins(), p.margins) << p.name;
    }

    // Inside the rows: the title at the left and the store's name at the
    // right of the header; entry then Browse; Start, Stop, status; the three
    // statistics from the left with 10 pixels between them.
    const QRect title = place(parts.title_label, window);
    const QRect db = place(app->db_label, window);
    EXPECT_EQ(title.left(), 20);
    EXPECT_EQ(db.right() + 1 + 20, window->width());
    const QRect entry = place(parts.folder_entry, window);
    const QRect browse = place(parts.browse_btn, window);
    EXPECT_EQ(browse.left(), entry.right() + 1 + 10);
    const QRect start = place(app->start_btn, window);
    const QRect stop = place(app->stop_btn, window);
    const QRect status = place(app->status_label, window);
    EXPECT_EQ(start.left(), 20);
    EXPECT_EQ(stop.left(), start.right() + 1 + 10);
    EXPECT_EQ(status.left(), stop.right() + 1 + 15 + 10);
    const QRect total = place(app->lbl_total_db, window);
    const QRect newly = place(app->lbl_newly_saved, window);
    const QRect skipped = place(app->lbl_skipped, window);
    EXPECT_EQ(total.left(), 20);
    EXPECT_EQ(newly.left(), total.right() + 1 + 10);
    EXPECT_EQ(skipped.left(), newly.right() + 1 + 10);
    EXPECT_EQ(total.top(), metrics.top());
}

TEST_F(WindowTest, ButtonsAndStatisticsKeepTheirInnerPadding) {
    const Parts parts = parts_of(*app);
    struct Case {
        const char* name;
        QWidget* widget;
        QString text;
        int pad_x;
        int pad_y;
    };
    const Case cases[] = {
        {"browse", parts.browse_btn, parts.browse_btn->text(), 15, 4},
        {"start", app->start_btn, app->start_btn->text(), 20, 8},
        {"stop", app->stop_btn, app->stop_btn->text(), 20, 8},
        {"total", app->lbl_total_db, app->lbl_total_db->text(), 12, 6},
        {"newly", app->lbl_newly_saved, app->lbl_newly_saved->text(), 12, 6},
        {"skipped", app->lbl_skipped, app->lbl_skipped->text(), 12, 6},
        {"candidates", app->candidates_btn, app->candidates_btn->text(), 12, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QFontMetrics metrics(c.widget->font());
        const QSize text = metrics.size(Qt::TextSingleLine, c.text);
        EXPECT_EQ(c.widget->width(), text.width() + 2 * c.pad_x);
        EXPECT_EQ(c.widget->height(), text.height() + 2 * c.pad_y);
    }
}

TEST_F(WindowTest, GrowingGivesHeightToTheConsoleAndFolderWidthToTheEntry) {
    const Parts parts = parts_of(*app);
    const std::vector<QWidget*> widgets = {
        parts.header_frame,   parts.title_label, app->db_label,       parts.folder_frame,
        parts.folder_entry,   parts.browse_btn,  parts.control_frame, app->start_btn,
        app->stop_btn,        app->status_label, parts.metrics_frame, app->lbl_total_db,
        app->lbl_newly_saved, app->lbl_skipped,  parts.console_frame, app->log_text};
    std::vector<QRect> before;
    for (QWidget* widget : widgets) {
        before.push_back(place(widget, root.get()));
    }
    root->resize(1200, 900);
    ASSERT_TRUE(console_test::spin_until(
        [&] { return place(app->log_text, root.get()).height() > before.back().height(); }));
    const int dx = 300;
    const int dy = 220;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        QWidget* widget = widgets[i];
        const QRect now = place(widget, root.get());
        SCOPED_TRACE(widget->metaObject()->className());
        SCOPED_TRACE(i);
        const bool grows_tall = widget == parts.console_frame || widget == app->log_text;
        EXPECT_EQ(now.height(), before[i].height() + (grows_tall ? dy : 0));
        EXPECT_EQ(now.top(), before[i].top());
        const bool spans = widget == parts.header_frame || widget == parts.folder_frame ||
                           widget == parts.control_frame || widget == parts.metrics_frame ||
                           widget == parts.console_frame || widget == app->log_text ||
                           widget == parts.folder_entry;
        EXPECT_EQ(now.width(), before[i].width() + (spans ? dx : 0));
        // What stands at the right of its row moves with the right edge.
        const bool right = widget == app->db_label || widget == parts.browse_btn;
        EXPECT_EQ(now.left(), before[i].left() + (right ? dx : 0));
    }
}

// ---- the statistics labels ------------------------------------------------------

// Adds `count` candidates to the store in one statement.
void add_candidates(int count) {
    store_test::run(
        "INSERT INTO talvane_candidates (name, email) WITH RECURSIVE n(i) AS (SELECT 1 "
        "UNION ALL SELECT i + 1 FROM n WHERE i < %s) SELECT 'Candidate ' || i, "
        "'c' || i || '-' || abs(random()) || '@example.com' FROM n",
        {static_cast<long long>(count)});
}

class StatisticsTest : public WindowTest {
protected:
    std::vector<QString> labels() const {
        return {app->lbl_total_db->text(), app->lbl_newly_saved->text(), app->lbl_skipped->text()};
    }
};

TEST_F(StatisticsTest, ShowsTheStoresCountAndTheCountersInPlainDecimal) {
    add_candidates(1234);
    app->count_newly_stored = 1234567;
    app->count_skipped = 7654321;
    // A locale that groups digits must not make them grouped.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    QLocale::setDefault(saved);
    EXPECT_EQ(labels(),
              (std::vector<QString>{QStringLiteral("Database Candidates: 1234"),
                                    QStringLiteral("Newly Stored: 1234567"),
                                    QStringLiteral("Already Stored (Skipped): 7654321")}));
}

// Counts of a large store and a long session do not fit the statistics row
// at the window's smallest width: the window then keeps the width the row
// needs, so every label shows its whole number and the Candidates button
// stands clear of them, rather than numbers cut to fewer digits.
TEST_F(StatisticsTest, LargeCountsAreShownWholeAtTheSmallestWidth) {
    root->resize(800, 580);
    ASSERT_TRUE(console_test::spin_until([&] { return root->size() == QSize(800, 580); }));
    add_candidates(1234);
    struct Case {
        long long stored;
        long long skipped;
    };
    const Case cases[] = {{1234567, 7654321}, {123456789012, 987654321098}, {3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        app->count_newly_stored = c.stored;
        app->count_skipped = c.skipped;
        app->refresh_stats();
        ASSERT_TRUE(wait_for_stats());
        root->resize(800, 580);
        ASSERT_TRUE(console_test::spin_until([&] {
            root->layout()->activate();
            return app->lbl_skipped->width() >= app->lbl_skipped->sizeHint().width();
        })) << "window "
            << root->width() << ", skipped label " << app->lbl_skipped->width() << " of "
            << app->lbl_skipped->sizeHint().width();
        for (QLabel* label : {app->lbl_total_db, app->lbl_newly_saved, app->lbl_skipped}) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        }
        EXPECT_GE(app->candidates_btn->geometry().left(),
                  app->lbl_skipped->geometry().right() + 1 + 10);
        EXPECT_LE(place(app->candidates_btn, root.get()).right() + 1 + 20, root->width());
    }
    // Small numbers again: the window may be made as small as before.
    EXPECT_EQ(root->size(), QSize(800, 580));
}

TEST_F(StatisticsTest, AFailingQueryShowsZeroCandidatesAndStillTheCounters) {
    add_candidates(3);
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    ASSERT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 3"));
    store_test::run("DROP TABLE talvane_candidates");
    app->count_newly_stored = 4;
    app->count_skipped = 2;
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(labels(), (std::vector<QString>{QStringLiteral("Database Candidates: 0"),
                                              QStringLiteral("Newly Stored: 4"),
                                              QStringLiteral("Already Stored (Skipped): 2")}));
}

TEST_F(StatisticsTest, AStoreThatCannotBeReachedLeavesEveryLabelAsItWas) {
    add_candidates(2);
    app->count_newly_stored = 1;
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    const std::vector<QString> shown = labels();
    ASSERT_EQ(shown[0], QStringLiteral("Database Candidates: 2"));

    const std::string saved = db::SQLITE_PATH;
    db::SQLITE_PATH = (dir->path() / "missing" / "resumes.db").string();
    ASSERT_ANY_THROW(db::get_connection());
    app->count_newly_stored = 8;
    app->count_skipped = 9;
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(labels(), shown);
    // A console entry that moves a counter does not move its label either.
    app->append_log(QStringLiteral("Successfully processed: Ada"));
    ASSERT_TRUE(wait_for_lines(2));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->count_newly_stored, 9);
    EXPECT_EQ(labels(), shown);
    db::SQLITE_PATH = saved;
}

TEST_F(StatisticsTest, AWindowBuiltOnAnUnreachableStoreKeepsItsBuiltTexts) {
    close_window();
    const std::string saved = db::SQLITE_PATH;
    db::SQLITE_PATH = (dir->path() / "missing" / "resumes.db").string();
    open_window();
    app->append_log(QStringLiteral("Already processed, skipping: a.pdf"));
    ASSERT_TRUE(wait_for_lines(2));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->count_skipped, 1);
    EXPECT_EQ(labels(), (std::vector<QString>{QStringLiteral("Database Candidates: 0"),
                                              QStringLiteral("Newly Stored: 0"),
                                              QStringLiteral("Already Stored (Skipped): 0")}));
    EXPECT_EQ(app->db_label->text(), QStringLiteral("DB: SQLite (resumes.db)"));
    db::SQLITE_PATH = saved;
}

TEST_F(StatisticsTest, TheHeaderNamesTheStoreAsItWasWhenTheWindowWasBuilt) {
    const fs::path other = dir->path() / "other.db";
    close_window();
    store_test::use_sqlite(other);
    open_window();
    EXPECT_EQ(app->db_label->text(), QStringLiteral("DB: SQLite (other.db)"));

    // The store moves on; the header does not.
    store_test::use_sqlite(dir->path() / "moved.db");
    ASSERT_EQ(db::get_db_info(), std::string("SQLite (moved.db)"));
    add_candidates(5);
    app->append_log(QStringLiteral("an entry refreshes the statistics"));
    ASSERT_TRUE(wait_for_lines(2));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 5"));
    EXPECT_EQ(app->db_label->text(), QStringLiteral("DB: SQLite (other.db)"));
}

// ---- start-up order -------------------------------------------------------------

// Builds the window without letting the event loop run.
class StartUpTest : public WindowTest {
protected:
    void rebuild_without_spinning() {
        close_window();
        root = std::make_unique<QWidget>();
        app = std::make_unique<gui_app::ResumeAutomationApp>(root.get());
    }
};

// The constructor asks for the first reading without waiting for it: the
// labels keep their built texts until the event loop hands the reading over,
// and the first line waits for the event loop too.
TEST_F(StartUpTest, StatisticsAreAskedForAtOnceAndTheFirstLineWaitsForTheEventLoop) {
    add_candidates(2);
    rebuild_without_spinning();
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 0"));
    EXPECT_TRUE(app->stats_refresh_busy());
    EXPECT_TRUE(app->log_text->document()->toPlainText().isEmpty());

    // The first line's insertion asks for the statistics once more.
    add_candidates(1);
    root->show();
    ASSERT_TRUE(wait_for_lines(1));
    EXPECT_EQ(console_test::console_lines(*app)[0].text,
              QStringLiteral("Application initialized. Select a folder and click "
                             "'\u25B6 Start Processing' to begin."));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 3"));
}

TEST_F(StartUpTest, OnlyLinesLoggedAfterRegistrationReachTheConsoleAfterTheFirstLine) {
    close_window();
    watcher::register_gui_callback(nullptr);
    watcher::log_info("logged before the window");
    root = std::make_unique<QWidget>();
    app = std::make_unique<gui_app::ResumeAutomationApp>(root.get());
    watcher::log_warning("logged once the window is built");
    EXPECT_TRUE(app->log_text->document()->toPlainText().isEmpty());
    root->show();
    ASSERT_TRUE(wait_for_lines(2));
    console_test::spin_for(std::chrono::milliseconds(50));
    const auto lines = console_test::console_lines(*app);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].text.startsWith(QStringLiteral("Application initialized.")));
    EXPECT_TRUE(lines[1].text.endsWith(QStringLiteral("[WARNING] logged once the window is built")))
        << lines[1].text.toStdString();
    EXPECT_EQ(lines[1].tag, QStringLiteral("WARNING"));
    // The earlier line went to the log file only.
    const std::string file = test_support::read_text(dir->path() / "resume_watcher.log");
    EXPECT_NE(file.find("logged before the window"), std::string::npos);
}

// Lines written before the window is built (the desktop's own parser
// service starting, the service probe) become console entries once it is,
// in order, and later lines follow them.
TEST_F(WindowTest, LinesWrittenBeforeTheWindowAppearInTheConsole) {
    close_window();
    gui_app::hold_early_lines();
    watcher::log_info("Started the local resume parser: resume-parser serve --listen 127.0.0.1:1");
    watcher::log_warning("The parser service at 127.0.0.1:2 does not answer");
    open_window();
    watcher::log_info("after the window");
    ASSERT_TRUE(wait_for_lines(4));
    const QString all = gui_app::plain_console_text(app->log_text->toPlainText());
    const auto started = all.indexOf(QStringLiteral("Started the local resume parser: "));
    const auto silent = all.indexOf(QStringLiteral("The parser service at 127.0.0.1:2"));
    const auto after = all.indexOf(QStringLiteral("after the window"));
    EXPECT_GE(started, 0) << all.toStdString();
    EXPECT_GT(silent, started) << all.toStdString();
    EXPECT_GT(after, silent) << all.toStdString();
}

// Keyboard and assistive use: every control has a name without glyphs, Tab
// goes entry, Browse, Start, Stop, Candidates, console, and Ctrl+O, F5 and
// Shift+F5 act as Browse, Start and Stop.
TEST_F(WindowTest, EveryControlHasANameATabPlaceAndTheActionsHaveShortcuts) {
    auto* entry = root->findChild<QLineEdit*>();
    ASSERT_NE(entry, nullptr);
    QPushButton* browse = nullptr;
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text().contains(QStringLiteral("Browse"))) {
            browse = button;
        }
    }
    ASSERT_NE(browse, nullptr);
    const std::pair<QWidget*, const char*> named[] = {
        {entry, "Watched folder"},
        {browse, "Browse for the watched folder"},
        {app->start_btn, "Start processing"},
        {app->stop_btn, "Stop processing"},
        {app->status_label, "Status"},
        {app->db_label, "Candidate store"},
        {app->lbl_total_db, "Database candidates"},
        {app->lbl_newly_saved, "Newly stored"},
        {app->lbl_skipped, "Already stored, skipped"},
        {app->log_text, "Live activity console"},
        {app->candidates_btn, "Candidates"},
    };
    for (const auto& [widget, name] : named) {
        EXPECT_EQ(widget->accessibleName().toStdString(), name);
    }
    // Tab order, as the focus chain has it.
    const QWidget* chain[] = {
        entry, browse, app->start_btn, app->stop_btn, app->candidates_btn, app->log_text};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        const QWidget* next = chain[i]->nextInFocusChain();
        while (next != nullptr && next != chain[i + 1] && next->focusPolicy() == Qt::NoFocus) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(next, chain[i + 1]) << "after " << chain[i]->accessibleName().toStdString();
    }

    test_support::TempDir folder;
    chooser_answer = QString::fromStdString(folder.path().string());
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    // A shortcut clicks its button after the button's short press animation.
    QTest::keyClick(root->windowHandle(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(console_test::spin_until([&] { return chooser_calls.size() == 1; }));
    EXPECT_EQ(app->selected_folder().toStdString(), folder.path().string());
    QTest::keyClick(root->windowHandle(), Qt::Key_F5);
    ASSERT_TRUE(console_test::spin_until([] { return watcher::is_watcher_running(); }));
    EXPECT_FALSE(app->start_btn->isEnabled());
    QTest::keyClick(root->windowHandle(), Qt::Key_F5, Qt::ShiftModifier);
    ASSERT_TRUE(console_test::spin_until([] { return !watcher::is_watcher_running(); }));
    EXPECT_TRUE(app->start_btn->isEnabled());
}

// Start and Stop change their buttons' texts; F5 and Shift+F5 go on
// starting and stopping for every run, not only the first.
TEST_F(WindowTest, TheRunShortcutsWorkForEveryRunNotOnlyTheFirst) {
    test_support::TempDir folder;
    app->set_selected_folder(QString::fromStdString(folder.path().string()));
    root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(app->start_btn->shortcut(), QKeySequence(Qt::Key_F5));
        QTest::keyClick(root->windowHandle(), Qt::Key_F5);
        ASSERT_TRUE(console_test::spin_until([] { return watcher::is_watcher_running(); }));
        EXPECT_FALSE(app->start_btn->isEnabled());
        EXPECT_EQ(app->stop_btn->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F5));
        QTest::keyClick(root->windowHandle(), Qt::Key_F5, Qt::ShiftModifier);
        ASSERT_TRUE(console_test::spin_until([] { return !watcher::is_watcher_running(); }));
        EXPECT_TRUE(app->start_btn->isEnabled());
    }
    EXPECT_EQ(app->start_btn->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(app->stop_btn->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F5));
}

// The error and question boxes are drawn in the window's dark colours.
TEST_F(WindowTest, MessageBoxesTakeTheWindowsDarkPalette) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Invalid Folder"),
                    QStringLiteral("The folder path does not exist:\n/nowhere"), QMessageBox::Ok,
                    root.get());
    gui_app::use_window_palette(box);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QImage image = render(&box);
    EXPECT_EQ(dominant_colour(image), rgb(0x0f172a));
    box.close();
}

}  // namespace
