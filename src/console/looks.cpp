// Fonts, the window's style sheet and the looks of the plain buttons.
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QProxyStyle>
#include <QPushButton>
#include <QStringList>
#include <QStyleFactory>
#include <QStyleOptionComplex>
#include <QTextDocument>

#include "console_internal.h"
#include "gui_app.h"

namespace gui_app {

namespace {

QString first_installed_or_none(const QStringList& wanted) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return {};
}

QString first_installed(const QStringList& wanted, QFontDatabase::SystemFont kind) {
    const QString family = first_installed_or_none(wanted);
    return family.isEmpty() ? QFontDatabase::systemFont(kind).family() : family;
}

QString colour_text(const QColor& colour) {
    return colour.name(QColor::HexRgb);
}

constexpr const char* LOOK_PROPERTIES[] = {"background", "foreground", "disabledForeground",
                                           "activeBackground", "activeForeground"};

QColor* look_field(ButtonLook& look, std::size_t index) {
    QColor* fields[] = {&look.background, &look.foreground, &look.disabled_foreground,
                        &look.active_background, &look.active_foreground};
    return fields[index];
}

// Fusion, with one mend: it sizes a group box's caption by the ink of its
// glyphs, which a colour emoji does not report, so a caption that holds one
// was cut short. The caption's box is widened to the text's advance.
class ConsoleStyle final : public QProxyStyle {
public:
    ConsoleStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
        setObjectName(QStringLiteral("ConsoleStyle"));
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl sub_control, const QWidget* widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, sub_control, widget);
        if (control == CC_GroupBox && sub_control == SC_GroupBoxLabel) {
            if (const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option)) {
                QFont font = widget != nullptr ? widget->font() : QApplication::font();
                font.setBold(true);
                const int wanted = QFontMetrics(font).horizontalAdvance(box->text) + 2;
                if (rect.width() < wanted) {
                    rect.setWidth(wanted);
                }
            }
        }
        return rect;
    }
};

}  // namespace

void use_console_style() {
    if (dynamic_cast<ConsoleStyle*>(QApplication::style()) == nullptr) {
        QApplication::setStyle(new ConsoleStyle);
    }
}

QString ui_font_family() {
    static const QString family =
        first_installed({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans", "FreeSans"},
                        QFontDatabase::GeneralFont);
    return family;
}

QString mono_font_family() {
    static const QString family = first_installed(
        {"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", "FreeMono"},
        QFontDatabase::FixedFont);
    return family;
}

// The colour emoji face, when installed. The window's texts start with emoji
// that only it holds; named right after the text's own family, it is the
// face Qt tries next for them. Left to the fallback list, Qt would match
// fontconfig's fallback faces one by one, for every font of the window, on
// the way to the first paint, and end on the same face.
QString emoji_font_family() {
    static const QString family = first_installed_or_none({"Noto Color Emoji"});
    return family;
}

QStringList with_emoji(const QString& family) {
    QStringList families{family};
    if (const QString emoji = emoji_font_family(); !emoji.isEmpty() && emoji != family) {
        families << emoji;
    }
    return families;
}

QFont ui_font(int point_size, bool bold) {
    QFont font(ui_font_family(), point_size, bold ? QFont::Bold : QFont::Normal);
    font.setFamilies(with_emoji(ui_font_family()));
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont mono_font(int point_size, bool bold) {
    QFont font(mono_font_family(), point_size, bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}

QString font_rule(int point_size, bool bold) {
    return QStringLiteral("font-family: \"%1\"; font-size: %2pt; font-weight: %3;")
        .arg(with_emoji(ui_font_family()).join(QStringLiteral("\", \"")))
        .arg(point_size)
        .arg(bold ? "bold" : "normal");
}

QString window_style_sheet() {
    // The themed frames and labels carry their style's name in the dynamic
    // property "styleName"; the frames' default style is TFrame, the labels'
    // TLabel.
    const QString bg = QStringLiteral("#0f172a");
    return QStringLiteral(
               "QFrame[styleName=\"TFrame\"] { background-color: %1; }\n"
               "QLabel[styleName=\"TLabel\"] { background-color: %1; color: #f8fafc; %2 }\n"
               "QLabel[styleName=\"Header.TLabel\"] { background-color: %1; color: #38bdf8; %3 }\n"
               "QLabel[styleName=\"Status.TLabel\"] { background-color: %1; color: #fbbf24; %4 }\n")
        .arg(bg, font_rule(10, false), font_rule(16, true), font_rule(11, true));
}

void set_button_look(QPushButton* button, const ButtonLook& look) {
    ButtonLook merged = button_look(button);
    ButtonLook wanted = look;
    for (std::size_t i = 0; i < std::size(LOOK_PROPERTIES); ++i) {
        const QColor& colour = *look_field(wanted, i);
        if (colour.isValid()) {
            *look_field(merged, i) = colour;
            button->setProperty(LOOK_PROPERTIES[i], colour);
        }
    }
    const QString padding = button->property("innerPadding").toString();
    QString sheet = QStringLiteral("QPushButton { border: none; padding: %1;").arg(padding);
    if (merged.background.isValid()) {
        sheet += QStringLiteral(" background-color: %1;").arg(colour_text(merged.background));
    }
    if (merged.foreground.isValid()) {
        sheet += QStringLiteral(" color: %1;").arg(colour_text(merged.foreground));
    }
    sheet += QStringLiteral(" }\n");
    if (merged.active_background.isValid() || merged.active_foreground.isValid()) {
        // Under the pointer or pressed, and only while enabled.
        sheet += QStringLiteral("QPushButton:enabled:hover, QPushButton:enabled:pressed {");
        if (merged.active_background.isValid()) {
            sheet +=
                QStringLiteral(" background-color: %1;").arg(colour_text(merged.active_background));
        }
        if (merged.active_foreground.isValid()) {
            sheet += QStringLiteral(" color: %1;").arg(colour_text(merged.active_foreground));
        }
        sheet += QStringLiteral(" }\n");
    }
    if (merged.disabled_foreground.isValid()) {
        sheet += QStringLiteral("QPushButton:disabled { color: %1; }\n")
                     .arg(colour_text(merged.disabled_foreground));
    }
    button->setStyleSheet(sheet);
}

ButtonLook button_look(const QPushButton* button) {
    ButtonLook look;
    for (std::size_t i = 0; i < std::size(LOOK_PROPERTIES); ++i) {
        const QVariant value = button->property(LOOK_PROPERTIES[i]);
        if (value.isValid()) {
            *look_field(look, i) = value.value<QColor>();
        }
    }
    return look;
}

QString plain_tooltip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace gui_app
