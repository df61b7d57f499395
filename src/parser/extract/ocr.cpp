#include <leptonica/allheaders.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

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

int count_alnum(const std::string& s) {
    int n = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c >= 0x80) ++n;
    }
    return n;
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

// One word as the engine read it, with what the second reading of a
// garbled run needs: its confidence, its line and its box in pixels.
struct ReadWord {
    PageWord word;
    float confidence = 0;
    int line = 0;
    int px0 = 0, py0 = 0, px1 = 0, py1 = 0;
    bool drop = false;   // a speck: kept only to be part of a run
    bool stray = false;  // its marks fill little of its line's height
    bool full = false;   // they fill more than half of it
};

// A word read with confidence whose marks fill its line's height.
bool of_the_line(const ReadWord& r) {
    return r.confidence >= 85 && r.full;
}

// Read with little confidence, or with some doubt and far smaller than the
// line the engine put it in.
bool garbled(const ReadWord& r) {
    if (r.drop || count_alnum(r.word.text) < 2) return false;
    return r.confidence < 40 || (r.confidence < 80 && r.stray);
}

std::vector<ReadWord> read_words(tesseract::TessBaseAPI& api, double scale) {
    std::vector<ReadWord> out;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    int line_index = 0;
    std::string line_text;
    std::size_t line_cursor = 0;
    if (it) {
        do {
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                ++line_index;
                std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                line_text = line ? line.get() : "";
                line_cursor = 0;
            }
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!text) continue;
            ReadWord r;
            PageWord& w = r.word;
            w.text = text.get();
            float conf = it->Confidence(tesseract::RIL_WORD);
            r.confidence = conf;
            r.line = line_index;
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
                r.drop = true;
            }
            int x0, y0, x1, y1, lx0, ly0, lx1, ly1, bx0, by0, bx1, by1;
            if (!it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1) ||
                !it->BoundingBox(tesseract::RIL_TEXTLINE, &lx0, &ly0, &lx1, &ly1)) {
                continue;
            }
            r.px0 = x0;
            r.py0 = y0;
            r.px1 = x1;
            r.py1 = y1;
            // Even a word without ascenders fills two fifths of its line.
            r.stray = (y1 - y0) * 20 < (ly1 - ly0) * 7;
            r.full = (y1 - y0) * 5 >= (ly1 - ly0) * 3;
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
            out.push_back(std::move(r));
        } while (it->Next(tesseract::RIL_WORD));
    }
    return out;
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

namespace {

// The model OCR reads with: the one for the whole Latin script, which knows
// the accented letters of every language a resume here is written in
// ("Martínez", "Müller", "Søren"), when it is installed; else English's.
const char* ocr_language() {
    static const char* const language = [] {
        std::vector<std::filesystem::path> dirs;
        if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix)
            dirs.emplace_back(prefix);
        dirs.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
        std::error_code error;
        for (const auto& dir : dirs)
            if (std::filesystem::is_regular_file(dir / "Latin.traineddata", error)) return "Latin";
        return "eng";
    }();
    return language;
}

// Starts `api` on `language`'s model with the settings every reading here
// uses; false when the model cannot be loaded.
bool start_engine(tesseract::TessBaseAPI& api, const char* language) {
    // The engine's own notes ("Estimating resolution", ...) stay out of the
    // service's log.
    api.SetVariable("debug_file", "/dev/null");
    if (api.Init(nullptr, language, tesseract::OEM_LSTM_ONLY) != 0) return false;
    api.SetVariable("debug_file", "/dev/null");
    // Square brackets and braces hardly occur in a resume, while a blurred
    // "1" or "l" is read as "]" often enough to break an e-mail address
    // (s.munoz1@ read as s.munoz]@ in a 150 dpi scan).
    api.SetVariable("tessedit_char_blacklist", "[]{}");
    return true;
}

// English's model, for the words that hold an address.
tesseract::TessBaseAPI* english_engine() {
    struct English {
        tesseract::TessBaseAPI api;
        bool ready = false;
    };
    thread_local std::unique_ptr<English> engine;
    if (!engine) {
        engine = std::make_unique<English>();
        engine->ready = start_engine(engine->api, "eng");
    }
    return engine->ready ? &engine->api : nullptr;
}

// An e-mail address as it is printed: one "@", a local part and a domain of
// ASCII letters, digits and the usual marks, a dot in the domain and a
// top-level part of two letters or more.
bool well_formed_address(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    const auto all_of = [](std::string_view part, std::string_view marks) {
        return std::all_of(part.begin(), part.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                   marks.find(c) != std::string_view::npos;
        });
    };
    const std::size_t dot = domain.rfind('.');
    if (!all_of(local, "._%+-") || !all_of(domain, ".-") || dot == std::string_view::npos ||
        dot == 0 || domain.size() - dot - 1 < 2 || local.front() == '.' || local.back() == '.')
        return false;
    const std::string_view top = domain.substr(dot + 1);
    return std::all_of(top.begin(), top.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

struct PageOcr::Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

PageOcr::Engine& PageOcr::thread_engine() {
    thread_local std::unique_ptr<PageOcr::Engine> engine;
    if (!engine) {
        engine = std::make_unique<PageOcr::Engine>();
        engine->ready = start_engine(engine->api, ocr_language());
        if (engine->ready) engine->api.SetPageSegMode(tesseract::PSM_AUTO);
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
    const double scale = 72.0 / dpi;
    std::vector<ReadWord> read = read_words(api, scale);
    // A few small lines set level with a line in a much larger size (the
    // contact lines beside a large name) are taken for one line of that
    // size and come back as a garbled word or two read with no confidence.
    // Such a run is read again on its own, as a block of lines, and its
    // words replace it when they read with confidence.
    std::vector<ReadWord> out;
    for (std::size_t i = 0; i < read.size();) {
        if (!garbled(read[i])) {
            out.push_back(std::move(read[i++]));
            continue;
        }
        // The run reaches over its line's words that are not plainly of the
        // line's size (a number's other groups of digits): the line's
        // garbled words and those beside them up to the words of the large
        // line itself.
        std::size_t b = i, e = i + 1;
        while (b > 0 && !out.empty() && out.back().line == read[i].line &&
               !of_the_line(out.back())) {
            --b;
            read[b] = std::move(out.back());
            out.pop_back();
        }
        for (std::size_t k = i + 1; k < read.size() && read[k].line == read[i].line; ++k) {
            if (garbled(read[k])) {
                e = k + 1;
            } else if (of_the_line(read[k])) {
                break;
            } else {
                e = k + 1;
            }
        }
        int x0 = read[b].px0, y0 = read[b].py0, x1 = read[b].px1, y1 = read[b].py1;
        for (std::size_t k = b; k < e; ++k) {
            x0 = std::min(x0, read[k].px0);
            y0 = std::min(y0, read[k].py0);
            x1 = std::max(x1, read[k].px1);
            y1 = std::max(y1, read[k].py1);
        }
        const int pad = std::max(4, (y1 - y0) / 8);
        x0 = std::max(0, x0 - pad);
        y0 = std::max(0, y0 - pad);
        x1 = std::min(static_cast<int>(pixGetWidth(target)), x1 + pad);
        y1 = std::min(static_cast<int>(pixGetHeight(target)), y1 + pad);
        std::vector<ReadWord> again;
        if (x1 > x0 && y1 > y0) {
            api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
            api.SetRectangle(x0, y0, x1 - x0, y1 - y0);
            if (api.Recognize(nullptr) == 0) again = read_words(api, scale);
            api.SetPageSegMode(tesseract::PSM_AUTO);
        }
        // Taken when read with confidence, and with more than the first time.
        double sure = 0, first = 0;
        for (const ReadWord& r : again) sure += r.confidence;
        for (std::size_t k = b; k < e; ++k) first += read[k].confidence;
        sure /= static_cast<double>(std::max<std::size_t>(1, again.size()));
        first /= static_cast<double>(e - b);
        if (!again.empty() && sure >= 60.0 && sure > first) {
            // Lines read again are none of the page's lines.
            for (ReadWord& r : again) {
                r.line = -r.line - 1000 * static_cast<int>(i);
                out.push_back(std::move(r));
            }
        } else {
            for (std::size_t k = b; k < e; ++k) out.push_back(std::move(read[k]));
        }
        i = e;
    }
    // Addresses are ASCII, and the Latin script's model reads their digits
    // and dots less surely than English's ("s.nunez1@" as "s.nunez@"): a
    // word that holds an "@" is read again with English's, whose reading is
    // taken when it is a well-formed address.
    if (std::strcmp(ocr_language(), "eng") != 0) {
        tesseract::TessBaseAPI* english = nullptr;
        // English's reading of a box of the page, trimmed; empty when none.
        const auto read_english = [&](int x0, int y0, int x1, int y1) -> std::string {
            if (english == nullptr) {
                english = english_engine();
                if (english == nullptr) return {};
                english->SetImage(target);
                english->SetSourceResolution(std::max(1, static_cast<int>(dpi)));
                english->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
            }
            const int pad = std::max(4, (y1 - y0) / 4);
            x0 = std::max(0, x0 - pad);
            y0 = std::max(0, y0 - pad);
            x1 = std::min(static_cast<int>(pixGetWidth(target)), x1 + pad);
            y1 = std::min(static_cast<int>(pixGetHeight(target)), y1 + pad);
            if (x1 <= x0 || y1 <= y0) return {};
            english->SetRectangle(x0, y0, x1 - x0, y1 - y0);
            std::unique_ptr<char[]> text(english->GetUTF8Text());
            if (!text) return {};
            std::string_view reading(text.get());
            while (!reading.empty() && std::isspace(static_cast<unsigned char>(reading.back())))
                reading.remove_suffix(1);
            while (!reading.empty() && std::isspace(static_cast<unsigned char>(reading.front())))
                reading.remove_prefix(1);
            return std::string(reading);
        };
        for (std::size_t j = 0; j < out.size(); ++j) {
            ReadWord& r = out[j];
            if (r.drop || r.word.text.find('@') == std::string::npos) continue;
            // The word before it on its line, when no blank parts them: the
            // model may have cut the address in two ("s.nunez1" "@…").
            ReadWord* before = nullptr;
            std::size_t first = j;
            while (first > 0 && j - first < 3 && out[first - 1].line == r.line &&
                   out[first].px0 - out[first - 1].px1 < (r.py1 - r.py0) * 2 / 3)
                --first;
            if (first < j) before = &out[first];
            if (before != nullptr) {
                int y0 = r.py0, y1 = r.py1;
                for (std::size_t k = first; k < j; ++k) {
                    y0 = std::min(y0, out[k].py0);
                    y1 = std::max(y1, out[k].py1);
                }
                std::string joined = read_english(before->px0, y0, r.px1, y1);
                // No address has a blank beside its "@"; OCR puts one there
                // where the marks stand apart.
                for (std::size_t at = joined.find('@'); at != std::string::npos;
                     at = joined.find('@', at + 1)) {
                    while (at > 0 && joined[at - 1] == ' ') joined.erase(--at, 1);
                    while (at + 1 < joined.size() && joined[at + 1] == ' ') joined.erase(at + 1, 1);
                }
                if (well_formed_address(joined)) {
                    r.word.text = joined;
                    r.word.x0 = before->word.x0;
                    r.px0 = before->px0;
                    for (std::size_t k = first; k < j; ++k) out[k].drop = true;
                    continue;
                }
            }
            const std::string alone = read_english(r.px0, r.py0, r.px1, r.py1);
            if (!well_formed_address(alone)) continue;
            // Words that touch it are of the same printed address ("a." and
            // "jansen10@…").
            std::string prefix;
            std::size_t touching = j;
            while (touching > 0 && out[touching - 1].line == r.line && !out[touching - 1].drop &&
                   out[touching].px0 - out[touching - 1].px1 <= 1) {
                --touching;
                prefix = out[touching].word.text + prefix;
            }
            if (!prefix.empty() && well_formed_address(prefix + alone)) {
                r.word.text = prefix + alone;
                r.word.x0 = out[touching].word.x0;
                r.px0 = out[touching].px0;
                for (std::size_t k = touching; k < j; ++k) out[k].drop = true;
            } else {
                r.word.text = alone;
            }
        }
        if (english != nullptr) english->Clear();
    }
    for (ReadWord& r : out) {
        if (r.drop) continue;
        // Commas and dots alone read with doubt (", ," between two lines) are
        // specks the model took for punctuation; dashes and bars, which part
        // dates and fields, stay.
        if (r.confidence < 70 && !r.word.text.empty() &&
            r.word.text.find_first_not_of(",.;:'`\"") == std::string::npos)
            continue;
        words.push_back(std::move(r.word));
    }
    api.Clear();
    return true;
}

}  // namespace parser
