/*
 * Draws a PDF page as a grey image, turns it straight and has Tesseract read it into words with
 * boxes in points. The page goes from poppler's image to a leptonica one, then through the engine,
 * whose word iterator fills the caller's list. The engine starts on the first read and is kept for
 * later pages, so its start-up is paid once.
 */
#include <leptonica/allheaders.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "extract.h"

namespace parser {

namespace {

constexpr double DPI = 300;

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
        // A leptonica row is counted in 32-bit words, not bytes, and its pixels follow the order
        // within each word; the macro handles that, where a plain row copy would shuffle pixels on
        // a little-endian machine.
        l_uint32* line = lines + static_cast<std::ptrdiff_t>(y) * wpl;
        for (int x = 0; x < w; ++x) {
            SET_DATA_BYTE(line, x, row[x]);
        }
    }
    pixSetResolution(pix.get(), static_cast<l_int32>(DPI), static_cast<l_int32>(DPI));
    return pix;
}

// Any byte of 0x80 or more counts as a letter, so "é" passes, as does any other non-ASCII
// character.
bool has_alnum(const std::string& s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c >= 0x80) return true;
    }
    return false;
}

}  // namespace

// A failed start leaves ready false while the engine still exists, so later reads fail at once
// instead of trying again.
struct PageOcr::Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

PageOcr::PageOcr() = default;
PageOcr::~PageOcr() {
    if (_engine) _engine->api.End();
}

// True with an empty list means that nothing was recognised; detail is set only when false is
// returned.
bool PageOcr::read(const poppler::page& page, std::vector<PageWord>& words, std::string& detail) {
    words.clear();
    if (!_engine) {
        _engine = std::make_unique<Engine>();
        // The engine's own notes ("Estimating resolution", ...) stay out of
        // the service's log.
        _engine->api.SetVariable("debug_file", "/dev/null");
        _engine->ready = _engine->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
        if (_engine->ready) {
            _engine->api.SetVariable("debug_file", "/dev/null");
            _engine->api.SetPageSegMode(tesseract::PSM_AUTO);
        }
    }
    if (!_engine->ready) {
        detail = "the OCR engine cannot start";
        return false;
    }

    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_gray8);
    poppler::image image = renderer.render_page(&page, DPI, DPI);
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
    l_float32 angle = 0, confidence = 0;
    PixPtr straight(pixFindSkewAndDeskew(pix.get(), 0, &angle, &confidence));
    _skew = straight ? angle : 0;
    // Borrowed from whichever image is used; both owners live until the function returns.
    Pix* target = straight ? straight.get() : pix.get();

    tesseract::TessBaseAPI& api = _engine->api;
    api.SetImage(target);
    api.SetSourceResolution(static_cast<int>(DPI));
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        detail = "OCR failed on the page";
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    // Pixels to points: 72 / 300 = 0.24, so a word starting at pixel 500 gets x0 = 120.
    const double scale = 72.0 / DPI;
    if (it) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            // In a do-while, continue still runs the Next call below, so a skipped word cannot
            // stall the loop.
            if (!text) continue;
            PageWord w;
            w.text = text.get();
            float conf = it->Confidence(tesseract::RIL_WORD);
            // Speckles come out as short marks read with low confidence.
            if (conf < 30 || (!has_alnum(w.text) && conf < 60)) continue;
            int x0, y0, x1, y1, lx0, ly0, lx1, ly1;
            if (!it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1) ||
                !it->BoundingBox(tesseract::RIL_TEXTLINE, &lx0, &ly0, &lx1, &ly1)) {
                continue;
            }
            w.x0 = x0 * scale;
            w.x1 = x1 * scale;
            // Height comes from the whole text line, so words of one line share top and bottom
            // whatever their letters.
            w.y0 = ly0 * scale;
            w.y1 = ly1 * scale;
            // A line box spans ascenders to descenders, close to one em of
            // the font it is set in.
            w.font_size = (ly1 - ly0) * scale;
            w.bold = false;
            w.space_after = true;
            words.push_back(std::move(w));
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return true;
}

}  // namespace parser
