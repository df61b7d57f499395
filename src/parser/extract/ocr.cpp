#include <leptonica/allheaders.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include "extract.h"

namespace parser {

namespace {

// Scans arrive at 150 to 300 dpi. Drawn at 200 dpi and median-filtered,
// the corpus's scans read better than at 300 dpi (speckles of a 150 dpi
// scan drawn at 300 dpi grow into blobs that the filter no longer removes)
// and recognition takes about a third less time.
constexpr double DPI = 200;
// A page of a hostile or odd PDF may be metres wide; drawn at full
// resolution it would take gigabytes. Such a page is drawn coarser, to at
// most this many pixels (A4 at 200 dpi is under 4 million).
constexpr double MAX_PIXELS = 16e6;

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// A poppler grey image as a leptonica 8-bit image.
PixPtr to_pix(const poppler::image& image) {
    int w = image.width(), h = image.height();
    PixPtr pix(pixCreate(w, h, 8));
    if (!pix) return pix;
    const char* data = image.const_data();
    int stride = image.bytes_per_row();
    l_uint32* lines = pixGetData(pix.get());
    int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < h; ++y) {
        const auto* row =
            reinterpret_cast<const unsigned char*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        l_uint32* line = lines + static_cast<std::ptrdiff_t>(y) * wpl;
        for (int x = 0; x < w; ++x) {
            SET_DATA_BYTE(line, x, row[x]);
        }
    }
    return pix;
}

bool has_alnum(const std::string& s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c >= 0x80) return true;
    }
    return false;
}

bool bullet_look_alike(const std::string& s) {
    static const char* const marks[] = {"*",      "+",      "\u00A2", "\u00AB", "\u00BB",
                                        "\u00B0", "\u00B7", "\u00A9", "\u00AE", "\u2022",
                                        "\u25AA", "\u25A0", "\u25CF", ">"};
    for (const char* m : marks) {
        if (s == m) return true;
    }
    return false;
}

}  // namespace

bool page_has_unread_ink(const poppler::page& page, const std::vector<PageWord>& words) {
    constexpr double INK_DPI = 50;
    poppler::rectf box = page.page_rect();
    double area_inches = (box.width() / 72.0) * (box.height() / 72.0);
    double dpi = INK_DPI;
    if (area_inches > 0 && area_inches * dpi * dpi > 4e6) dpi = std::sqrt(4e6 / area_inches);
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid()) return true;  // let OCR find out
    const double scale = 72.0 / dpi;
    std::size_t ink = 0;
    const std::size_t total =
        static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(
            image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] >= 200) continue;
            double px = x * scale, py = y * scale;
            bool in_text = std::any_of(words.begin(), words.end(), [&](const PageWord& w) {
                return px >= w.x0 - 3 && px <= w.x1 + 3 && py >= w.y0 - 3 && py <= w.y1 + 3;
            });
            if (!in_text) ++ink;
        }
    }
    // A few text lines of a scan darken well over 0.3 % of the page.
    return ink * 1000 > total * 3;
}

struct PageOcr::Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

PageOcr::Engine& PageOcr::thread_engine() {
    thread_local std::unique_ptr<PageOcr::Engine> engine;
    if (!engine) {
        engine = std::make_unique<PageOcr::Engine>();
        // The engine's own notes ("Estimating resolution", ...) stay out of
        // the service's log.
        engine->api.SetVariable("debug_file", "/dev/null");
        engine->ready = engine->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
        if (engine->ready) {
            engine->api.SetVariable("debug_file", "/dev/null");
            engine->api.SetPageSegMode(tesseract::PSM_AUTO);
            // Square brackets and braces hardly occur in a resume, while a
            // blurred "1" or "l" is read as "]" often enough to break an
            // e-mail address (s.munoz1@ read as s.munoz]@ in a 150 dpi scan).
            engine->api.SetVariable("tessedit_char_blacklist", "[]{}");
        }
    }
    return *engine;
}

bool PageOcr::prepare() {
    return thread_engine().ready;
}

PageOcr::PageOcr() = default;
PageOcr::~PageOcr() = default;

bool PageOcr::read(const poppler::page& page, std::vector<PageWord>& words, std::string& detail) {
    words.clear();
    if (!_engine) {
        _engine = &thread_engine();
    }
    if (!_engine->ready) {
        detail = "the OCR engine cannot start";
        return false;
    }

    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_gray8);
    poppler::rectf box = page.page_rect();
    double area_inches = (box.width() / 72.0) * (box.height() / 72.0);
    double dpi = DPI;
    if (area_inches > 0 && area_inches * dpi * dpi > MAX_PIXELS) {
        dpi = std::sqrt(MAX_PIXELS / area_inches);
    }
    poppler::image image = renderer.render_page(&page, dpi, dpi);
    if (!image.is_valid()) {
        detail = "the page cannot be drawn for OCR";
        return false;
    }
    PixPtr pix = to_pix(image);
    if (!pix) {
        detail = "the page cannot be drawn for OCR";
        return false;
    }
    // Scans come a degree or two crooked; lines that run downhill break up
    // into fragments, so the page is turned straight first.
    // Leptonica's own deskew wants more confidence than a sparse page (a
    // short resume, wide margins) gives, so the angle is applied here.
    l_float32 angle = 0, confidence = 0;
    _skew = 0;
    PixPtr binary(pixConvertTo1(pix.get(), 160));
    if (binary && pixFindSkew(binary.get(), &angle, &confidence) == 0 && confidence >= 1.5f &&
        std::abs(angle) >= 0.1f) {
        PixPtr straight(pixRotate(pix.get(), angle * static_cast<l_float32>(M_PI / 180.0),
                                  L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
        if (straight) {
            pix = std::move(straight);
            _skew = angle;
        }
    }
    // Specks of dust and scanner noise, a pixel or two wide, would be read as
    // marks and break lines apart; a 3x3 median removes them and keeps strokes.
    PixPtr clean(pixRankFilterGray(pix.get(), 3, 3, 0.5f));
    Pix* target = clean ? clean.get() : pix.get();

    tesseract::TessBaseAPI& api = _engine->api;
    api.SetImage(target);
    api.SetSourceResolution(std::max(1, static_cast<int>(dpi)));
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        detail = "OCR failed on the page";
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const double scale = 72.0 / dpi;
    std::string line_text;
    std::size_t line_cursor = 0;
    if (it) {
        do {
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                line_text = line ? line.get() : "";
                line_cursor = 0;
            }
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!text) continue;
            PageWord w;
            w.text = text.get();
            float conf = it->Confidence(tesseract::RIL_WORD);
            // Confidence says little about real words (an e-mail address
            // outside the dictionary comes with 0, a bullet read as "*" with
            // 20) but speckles come out as lone marks and letters read with
            // almost none. Bullets at the head of a line are kept whatever
            // their confidence.
            bool leading_bullet =
                it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) && bullet_look_alike(w.text);
            if (leading_bullet) {
                w.text = "\u2022";
            } else if (!has_alnum(w.text) ? conf < 20 : (w.text.size() <= 2 && conf < 20)) {
                continue;
            }
            int x0, y0, x1, y1, lx0, ly0, lx1, ly1, bx0, by0, bx1, by1;
            if (!it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1) ||
                !it->BoundingBox(tesseract::RIL_TEXTLINE, &lx0, &ly0, &lx1, &ly1)) {
                continue;
            }
            w.x0 = x0 * scale;
            w.x1 = x1 * scale;
            w.y0 = ly0 * scale;
            w.y1 = ly1 * scale;
            // Capitals and ascenders stand about 0.76 em above the baseline;
            // the line's full height would depend on whether it has
            // descenders.
            double ascent = ly1 - ly0;
            if (it->Baseline(tesseract::RIL_TEXTLINE, &bx0, &by0, &bx1, &by1)) {
                double base = (by0 + by1) / 2.0;
                if (base > ly0) ascent = (base - ly0) / 0.76;
            }
            w.font_size = ascent * scale;
            w.bold = false;
            // The engine splits some words where its own text has no blank
            // (an address at its "@"): the line's text tells.
            std::size_t at = line_text.find(w.text, line_cursor);
            if (at != std::string::npos) {
                line_cursor = at + w.text.size();
                w.space_after = line_cursor >= line_text.size() || line_text[line_cursor] == ' ' ||
                                line_text[line_cursor] == '\n';
            }
            w.spacing_known = true;
            words.push_back(std::move(w));
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return true;
}

}  // namespace parser
