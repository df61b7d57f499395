// Draws the application icon of resume-automation and writes it as icon.png
// (256x256 RGBA), icon.ico (16, 32, 48 and 256 px images) and the desktop
// theme's sizes, hicolor/NxN/apps/resume-automation.png (48, 128 and 256 px),
// into the folder given as the first argument.
//
// The icon is a resume sheet (amber photo, sky-blue name line, text lines) on
// the program's dark navy tile, with a sky-blue badge holding an upload arrow.
// Every size is drawn natively: the small sizes use fewer, thicker strokes
// placed on whole pixels so they stay crisp instead of being a blurred
// downscale of the large image.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const QColor NAVY("#0f172a");
const QColor NAVY_LIGHT("#1e293b");
const QColor SLATE_EDGE("#334155");
const QColor SKY("#38bdf8");
const QColor SKY_DEEP("#0ea5e9");
const QColor AMBER("#fbbf24");
const QColor PAPER("#f8fafc");
const QColor FOLD("#cbd5e1");
const QColor TEXT_LINE("#94a3b8");

const std::vector<int> ICO_SIZES = {16, 32, 48, 256};
const std::vector<int> THEME_SIZES = {48, 128, 256};

// Geometry of one rendition, in pixels of the target size.
struct Layout {
    QRectF tile;
    double tile_radius;
    QRectF sheet;
    double sheet_radius;
    double fold;
    bool photo;
    double line_height;
    std::vector<double> line_tops;
    QPointF badge_center;
    double badge_radius;
    double badge_ring;
    double arrow_width;
};

// Hand-placed layouts for the small sizes, proportional ones for the rest.
Layout layout_for(int size) {
    const double s = size;
    if (size <= 16) {
        return Layout{QRectF(0, 0, 16, 16),
                      3.5,
                      QRectF(2, 1, 10, 13),
                      1.0,
                      3.0,
                      false,
                      1.0,
                      {6, 8},
                      QPointF(11, 11),
                      4.0,
                      1.0,
                      1.5};
    }
    if (size <= 32) {
        return Layout{QRectF(0, 0, 32, 32),
                      6.5,
                      QRectF(6, 3, 17, 25),
                      2.0,
                      6.0,
                      false,
                      2.0,
                      {9, 13, 17},
                      QPointF(23, 23),
                      8.5,
                      1.5,
                      2.6};
    }
    const double u = s / 256.0;
    // Below 128 px the text lines sit on whole pixels so they stay sharp.
    const auto snap = [size](double v) { return size < 128 ? std::round(v) : v; };
    return Layout{QRectF(8 * u, 8 * u, 240 * u, 240 * u),
                  52 * u,
                  QRectF(52 * u, 34 * u, 124 * u, 176 * u),
                  12 * u,
                  38 * u,
                  true,
                  snap(9 * u),
                  {snap(120 * u), snap(142 * u), snap(164 * u)},
                  QPointF(180 * u, 182 * u),
                  46 * u,
                  10 * u,
                  15 * u};
}

void draw_tile(QPainter& p, const Layout& l) {
    QLinearGradient shade(l.tile.topLeft(), l.tile.bottomLeft());
    shade.setColorAt(0.0, NAVY_LIGHT);
    shade.setColorAt(1.0, NAVY);
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawRoundedRect(l.tile, l.tile_radius, l.tile_radius);
    if (l.tile.width() >= 48) {
        const double edge = l.tile.width() / 120.0;
        p.setPen(QPen(SLATE_EDGE, edge));
        p.setBrush(Qt::NoBrush);
        const double half = edge / 2;
        p.drawRoundedRect(l.tile.adjusted(half, half, -half, -half), l.tile_radius - half,
                          l.tile_radius - half);
    }
}

// The sheet outline: a rounded rectangle whose top-right corner is cut off
// diagonally where the page is folded over.
QPainterPath sheet_path(const Layout& l) {
    const QRectF& r = l.sheet;
    const double k = l.sheet_radius;
    QPainterPath path;
    path.moveTo(r.left() + k, r.top());
    path.lineTo(r.right() - l.fold, r.top());
    path.lineTo(r.right(), r.top() + l.fold);
    path.lineTo(r.right(), r.bottom() - k);
    path.quadTo(r.right(), r.bottom(), r.right() - k, r.bottom());
    path.lineTo(r.left() + k, r.bottom());
    path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - k);
    path.lineTo(r.left(), r.top() + k);
    path.quadTo(r.left(), r.top(), r.left() + k, r.top());
    path.closeSubpath();
    return path;
}

void draw_sheet(QPainter& p, const Layout& l) {
    const QRectF& r = l.sheet;
    p.setPen(Qt::NoPen);
    p.setBrush(PAPER);
    p.drawPath(sheet_path(l));

    QPainterPath fold;
    fold.moveTo(r.right() - l.fold, r.top());
    fold.lineTo(r.right() - l.fold, r.top() + l.fold - l.sheet_radius);
    fold.quadTo(r.right() - l.fold, r.top() + l.fold, r.right() - l.fold + l.sheet_radius,
                r.top() + l.fold);
    fold.lineTo(r.right(), r.top() + l.fold);
    fold.closeSubpath();
    p.setBrush(FOLD);
    p.drawPath(fold);

    const double pad = r.width() * (l.photo ? 0.16 : 0.2);
    const double left = r.left() + pad;
    const double right = r.right() - pad;
    const double h = l.line_height;
    const double cap = l.photo ? h / 2 : 0;

    if (l.photo) {
        // Header of the resume: a round photo with the name beside it.
        const double photo_r = r.width() * 0.13;
        const QPointF photo_c(left + photo_r, r.top() + r.width() * 0.32);
        p.setBrush(AMBER);
        p.drawEllipse(photo_c, photo_r, photo_r);
        const double name_left = photo_c.x() + photo_r + r.width() * 0.09;
        const double name_right = right;
        p.setBrush(SKY_DEEP);
        p.drawRoundedRect(QRectF(name_left, photo_c.y() - h * 1.1, name_right - name_left, h), cap,
                          cap);
        p.setBrush(TEXT_LINE);
        p.drawRoundedRect(
            QRectF(name_left, photo_c.y() + h * 0.5, (name_right - name_left) * 0.7, h * 0.8),
            cap * 0.8, cap * 0.8);
    } else {
        // Small sizes: the name is a sky-blue line at the top of the sheet.
        p.setBrush(SKY_DEEP);
        p.drawRect(
            QRectF(left, r.top() + l.fold + (l.line_height > 1 ? 0 : -1), (right - left) * 0.6, h));
    }

    p.setBrush(TEXT_LINE);
    for (std::size_t i = 0; i < l.line_tops.size(); ++i) {
        const bool last = i + 1 == l.line_tops.size();
        const double width = (right - left) * (last ? 0.55 : 1.0);
        p.drawRoundedRect(QRectF(left, l.line_tops[i], width, h), cap, cap);
    }
}

// A sky-blue disc cut out of the sheet by a navy ring, holding an upward
// arrow: the file is sent on to the parser.
void draw_badge(QPainter& p, const Layout& l) {
    const QPointF c = l.badge_center;
    const double r = l.badge_radius;
    p.setPen(Qt::NoPen);
    p.setBrush(NAVY);
    p.drawEllipse(c, r + l.badge_ring, r + l.badge_ring);
    QLinearGradient glow(c.x(), c.y() - r, c.x(), c.y() + r);
    glow.setColorAt(0.0, SKY);
    glow.setColorAt(1.0, SKY_DEEP);
    p.setBrush(glow);
    p.drawEllipse(c, r, r);

    if (r < 6) {
        // At 16 px a stroked arrow blurs into a blob: set it pixel by pixel,
        // a two-pixel shaft under a stepped head.
        p.setBrush(NAVY);
        const double x = std::floor(c.x()) - 1;
        const double y = std::floor(c.y() - r) + 1;
        p.drawRect(QRectF(x, y, 2, 1));
        p.drawRect(QRectF(x - 1, y + 1, 4, 1));
        p.drawRect(QRectF(x - 2, y + 2, 6, 1));
        p.drawRect(QRectF(x, y + 3, 2, 3));
        return;
    }
    p.setPen(QPen(NAVY, l.arrow_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const double reach = r * 0.5;
    const double head = r * 0.42;
    p.drawLine(QPointF(c.x(), c.y() + reach), QPointF(c.x(), c.y() - reach));
    QPainterPath chevron;
    chevron.moveTo(c.x() - head, c.y() - reach + head);
    chevron.lineTo(c.x(), c.y() - reach);
    chevron.lineTo(c.x() + head, c.y() - reach + head);
    p.drawPath(chevron);
}

QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const Layout l = layout_for(size);
    draw_tile(p, l);
    draw_sheet(p, l);
    draw_badge(p, l);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

std::uint16_t read_u16(const QByteArray& data, qsizetype at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at]) |
                                      static_cast<std::uint8_t>(data[at + 1]) << 8);
}

std::uint32_t read_u32(const QByteArray& data, qsizetype at) {
    return static_cast<std::uint32_t>(read_u16(data, at)) |
           static_cast<std::uint32_t>(read_u16(data, at + 2)) << 16;
}

void append_u16(QByteArray& out, std::uint32_t value) {
    out.append(static_cast<char>(value & 0xffu));
    out.append(static_cast<char>((value >> 8) & 0xffu));
}

void append_u32(QByteArray& out, std::uint32_t value) {
    append_u16(out, value & 0xffffu);
    append_u16(out, value >> 16);
}

const qsizetype ICONDIR_SIZE = 6;
const qsizetype ENTRY_SIZE = 16;

// One image of an icon file: its directory entry (first 12 bytes, without
// the offset field) and its image data.
struct IcoPart {
    QByteArray entry;
    QByteArray payload;
};

// Qt's writer leaves the padding at the end of each row of the transparency
// mask unset; zeroing it keeps the icon file the same from run to run.
void clear_mask_padding(QByteArray& payload) {
    const qsizetype header = 40;
    if (payload.size() < header || read_u32(payload, 0) != header || read_u16(payload, 14) != 32) {
        return;
    }
    const qsizetype width = read_u32(payload, 4);
    const qsizetype height = read_u32(payload, 8) / 2;
    const qsizetype row = (width + 31) / 32 * 4;
    const qsizetype used = (width + 7) / 8;
    const qsizetype mask = header + width * height * 4;
    if (mask + row * height > payload.size()) {
        return;
    }
    for (qsizetype y = 0; y < height; ++y) {
        for (qsizetype x = used; x < row; ++x) {
            payload[mask + y * row + x] = 0;
        }
    }
}

// Encodes one image with Qt's "ico" writer and takes the single entry apart.
bool encode_ico_part(const QImage& image, IcoPart& part) {
    QByteArray single;
    QBuffer buffer(&single);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "ico");
    if (!writer.write(image)) {
        std::fprintf(stderr, "draw-icon: ico writer: %s\n",
                     writer.errorString().toLocal8Bit().constData());
        return false;
    }
    if (single.size() < ICONDIR_SIZE + ENTRY_SIZE || read_u16(single, 4) != 1) {
        std::fprintf(stderr, "draw-icon: ico writer gave an unexpected layout\n");
        return false;
    }
    const std::uint32_t length = read_u32(single, ICONDIR_SIZE + 8);
    const std::uint32_t offset = read_u32(single, ICONDIR_SIZE + 12);
    if (static_cast<qsizetype>(offset) + static_cast<qsizetype>(length) > single.size()) {
        std::fprintf(stderr, "draw-icon: ico writer gave a truncated image\n");
        return false;
    }
    part.entry = single.mid(ICONDIR_SIZE, 12);
    part.payload = single.mid(offset, length);
    clear_mask_padding(part.payload);
    return true;
}

// Joins the single-image icons into one file: ICONDIR, one ICONDIRENTRY per
// image with its offset filled in, then the image data in the same order.
QByteArray join_ico(const std::vector<IcoPart>& parts) {
    QByteArray out;
    append_u16(out, 0);
    append_u16(out, 1);
    append_u16(out, static_cast<std::uint32_t>(parts.size()));
    auto offset = static_cast<std::uint32_t>(ICONDIR_SIZE +
                                             ENTRY_SIZE * static_cast<qsizetype>(parts.size()));
    for (const IcoPart& part : parts) {
        out.append(part.entry);
        append_u32(out, offset);
        offset += static_cast<std::uint32_t>(part.payload.size());
    }
    for (const IcoPart& part : parts) {
        out.append(part.payload);
    }
    return out;
}

// Reads the written icon back and checks that every size is present.
bool verify_ico(const QString& path) {
    QImageReader reader(path, "ico");
    if (reader.imageCount() != static_cast<int>(ICO_SIZES.size())) {
        std::fprintf(stderr, "draw-icon: %s holds %d images\n", path.toLocal8Bit().constData(),
                     reader.imageCount());
        return false;
    }
    for (int i = 0; i < reader.imageCount(); ++i) {
        reader.jumpToImage(i);
        const QImage image = reader.read();
        const int want = ICO_SIZES[static_cast<std::size_t>(i)];
        if (image.width() != want || image.height() != want) {
            std::fprintf(stderr, "draw-icon: image %d reads back as %dx%d, not %d\n", i,
                         image.width(), image.height(), want);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-icon TARGET_DIR\n");
        return 2;
    }
    const QDir target(QString::fromLocal8Bit(argv[1]));
    if (!target.exists()) {
        std::fprintf(stderr, "draw-icon: no such folder: %s\n", argv[1]);
        return 1;
    }

    const QString png_path = target.filePath("icon.png");
    if (!draw_icon(256).save(png_path, "PNG")) {
        std::fprintf(stderr, "draw-icon: cannot write %s\n", png_path.toLocal8Bit().constData());
        return 1;
    }

    std::vector<IcoPart> parts;
    for (int size : ICO_SIZES) {
        IcoPart part;
        if (!encode_ico_part(draw_icon(size), part)) {
            return 1;
        }
        parts.push_back(part);
    }
    const QString ico_path = target.filePath("icon.ico");
    QFile ico(ico_path);
    const QByteArray bytes = join_ico(parts);
    if (!ico.open(QIODevice::WriteOnly | QIODevice::Truncate) || ico.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "draw-icon: cannot write %s\n", ico_path.toLocal8Bit().constData());
        return 1;
    }
    ico.close();
    if (!verify_ico(ico_path)) {
        return 1;
    }
    for (int size : THEME_SIZES) {
        const QString folder = QString("hicolor/%1x%1/apps").arg(size);
        const QString path = target.filePath(folder + "/resume-automation.png");
        if (!target.mkpath(folder) || !draw_icon(size).save(path, "PNG")) {
            std::fprintf(stderr, "draw-icon: cannot write %s\n", path.toLocal8Bit().constData());
            return 1;
        }
    }
    std::printf("wrote %s, %s and the theme sizes under %s\n", png_path.toLocal8Bit().constData(),
                ico_path.toLocal8Bit().constData(),
                target.filePath("hicolor").toLocal8Bit().constData());
    return 0;
}
