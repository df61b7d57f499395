#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <poppler-page-renderer.h>

#include "extract.h"
#include "pdf_links.h"

namespace parser {

namespace {

// The PDF library reports every repaired cross-reference and odd font on
// stderr; the service's log is for requests, so those notes are dropped.
void quiet(const std::string&, void*) {}

bool bold_font(const std::string& font_name) {
    std::string n = font_name;
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Subset fonts carry a "ABCDEF+" prefix; weights are named in the rest.
    return n.find("bold") != std::string::npos || n.find("black") != std::string::npos ||
           n.find("heavy") != std::string::npos || n.find("semibold") != std::string::npos ||
           n.find("demi") != std::string::npos;
}

struct CharCount {
    std::size_t visible = 0;   // anything but blanks
    std::size_t readable = 0;  // letters and digits
};

CharCount count_chars(const std::vector<PageWord>& words) {
    CharCount n;
    for (const PageWord& w : words) {
        const auto* s = reinterpret_cast<const uint8_t*>(w.text.data());
        int32_t length = static_cast<int32_t>(w.text.size());
        for (int32_t i = 0; i < length;) {
            UChar32 c;
            U8_NEXT(s, i, length, c);
            if (c < 0 || u_isUWhiteSpace(c)) continue;
            ++n.visible;
            // Fonts without a usable encoding come out as private-use or
            // replacement characters: visible, but nothing a reader can use.
            if (u_isalnum(c) && !(c >= 0xE000 && c <= 0xF8FF)) ++n.readable;
        }
    }
    return n;
}

// A scan has no text layer, or only a few stray characters (a page number,
// an invisible marker); a page set in fonts without a usable encoding has
// text that reads as nothing. Either is read by OCR.
bool needs_ocr(const CharCount& n) {
    return n.readable < 24 || n.readable * 10 < n.visible * 3;
}

// Lines at the very top or bottom of a page that come back on other pages
// (a name and contact line in the page header, "Page 2 of 3") are the
// document's header and footer: kept once, as page_header / page_footer
// blocks on the first page that has them, and dropped where they repeat.
void separate_page_margins(Document& doc, const std::vector<double>& page_heights) {
    if (page_heights.size() < 2) return;
    // Lines compare by their text; page numbers ("2", "Page 2 of 3",
    // "- 2 -") compare with their digits masked.
    auto key_of = [](const Line& line, bool top) {
        std::string text, masked;
        for (char c : line.text) {
            char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            text += lower;
            masked += (c >= '0' && c <= '9') ? '#' : lower;
        }
        std::string rest = masked;
        for (const char* word : {"page", "of"}) {
            for (std::size_t at; (at = rest.find(word)) != std::string::npos;) {
                rest.erase(at, std::strlen(word));
            }
        }
        bool page_number = masked.find('#') != std::string::npos &&
                           rest.find_first_not_of("# /-|.") == std::string::npos;
        return std::string(top ? "t:" : "b:") + (page_number ? masked : text);
    };
    auto margin = [&](const Line& line) -> int {
        if (line.page < 0 || static_cast<std::size_t>(line.page) >= page_heights.size()) return 0;
        double h = page_heights[static_cast<std::size_t>(line.page)];
        if (line.y1 <= 0.1 * h) return 1;
        if (line.y0 >= 0.9 * h) return 2;
        return 0;
    };
    std::map<std::string, std::set<int>> pages_of;
    for (const Block& b : doc.blocks) {
        for (const Line& l : b.lines) {
            if (int m = margin(l)) pages_of[key_of(l, m == 1)].insert(l.page);
        }
    }
    std::map<int, Block> headers, footers;
    for (Block& b : doc.blocks) {
        std::vector<Line> kept;
        for (Line& l : b.lines) {
            int m = margin(l);
            if (m == 0) {
                kept.push_back(std::move(l));
                continue;
            }
            const std::set<int>& pages = pages_of[key_of(l, m == 1)];
            if (pages.size() < 2) {
                kept.push_back(std::move(l));
            } else if (*pages.begin() == l.page) {
                Block& into = m == 1 ? headers[l.page] : footers[l.page];
                into.kind = m == 1 ? BlockKind::page_header : BlockKind::page_footer;
                into.lines.push_back(std::move(l));
            }
        }
        b.lines = std::move(kept);
    }
    if (headers.empty() && footers.empty()) return;
    std::vector<Block> blocks;
    int page = -1;
    auto close_page = [&](int p) {
        if (auto it = footers.find(p); it != footers.end()) blocks.push_back(std::move(it->second));
    };
    for (Block& b : doc.blocks) {
        int p = b.lines.empty() ? page : b.lines.front().page;
        if (p != page) {
            close_page(page);
            if (auto it = headers.find(p); it != headers.end())
                blocks.push_back(std::move(it->second));
            page = p;
        }
        if (!b.lines.empty()) blocks.push_back(std::move(b));
    }
    close_page(page);
    doc.blocks = std::move(blocks);
}

// A page's last lines, in its bottom margin and set well apart from the text
// above them, are its footer even when no other page repeats them: a
// one-page resume with its contact line at the foot, a form that prints
// "Page 1 - Curriculum vitae of ..." at the foot of its column of labels.
// They become the page's page_footer block, after the page's other blocks.
void separate_lone_footers(Document& doc, const std::vector<double>& page_heights) {
    std::map<int, double> footer_top;  // per page: where its footer starts
    for (int page = 0; static_cast<std::size_t>(page) < page_heights.size(); ++page) {
        const double h = page_heights[static_cast<std::size_t>(page)];
        if (h <= 0) continue;
        // The margin's lines from the top down; the footer starts at the
        // first one with a wide blank above it, and takes the rest.
        std::vector<const Line*> margin, others;
        for (const Block& b : doc.blocks) {
            const bool apart = b.kind == BlockKind::page_footer || b.kind == BlockKind::page_header;
            for (const Line& l : b.lines) {
                if (l.page != page) continue;
                if (!apart && l.y0 >= 0.9 * h)
                    margin.push_back(&l);
                else
                    others.push_back(&l);
            }
        }
        std::sort(margin.begin(), margin.end(),
                  [](const Line* x, const Line* y) { return x->y0 < y->y0; });
        for (const Line* candidate : margin) {
            double above = -1e9;
            for (const std::vector<const Line*>* group : {&others, &margin})
                for (const Line* l : *group)
                    if (l->y0 < candidate->y0 && l->y1 <= candidate->y0 + 1)
                        above = std::max(above, l->y1);
            if (above < 0) break;  // the page holds nothing else
            if (candidate->y0 - above >= 2.0 * std::max(candidate->font_size, 6.0)) {
                footer_top[page] = candidate->y0;
                break;
            }
        }
    }
    if (footer_top.empty()) return;
    std::map<int, Block> footers;
    for (Block& b : doc.blocks) {
        if (b.kind == BlockKind::page_footer || b.kind == BlockKind::page_header) continue;
        std::vector<Line> kept;
        for (Line& l : b.lines) {
            const auto it = footer_top.find(l.page);
            if (it == footer_top.end() || l.y0 < it->second) {
                kept.push_back(std::move(l));
                continue;
            }
            Block& into = footers[l.page];
            into.kind = BlockKind::page_footer;
            into.lines.push_back(std::move(l));
        }
        b.lines = std::move(kept);
    }
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
        Block& b = doc.blocks[i];
        const int page = b.lines.empty() ? -1 : b.lines.front().page;
        if (!b.lines.empty()) blocks.push_back(std::move(b));
        // After the page's last block with lines.
        std::size_t next = i + 1;
        while (next < doc.blocks.size() && doc.blocks[next].lines.empty()) ++next;
        const int next_page =
            next < doc.blocks.size() ? doc.blocks[next].lines.front().page : INT32_MAX;
        if (page >= 0 && next_page != page)
            if (auto it = footers.find(page); it != footers.end()) {
                std::stable_sort(it->second.lines.begin(), it->second.lines.end(),
                                 [](const Line& a, const Line& c) {
                                     return a.y0 + a.y1 < c.y0 + c.y1 ||
                                            (a.y0 + a.y1 == c.y0 + c.y1 && a.x0 < c.x0);
                                 });
                blocks.push_back(std::move(it->second));
                footers.erase(it);
            }
    }
    for (auto& [page, footer] : footers) blocks.push_back(std::move(footer));
    doc.blocks = std::move(blocks);
}

std::vector<PageWord> text_layer_words(const poppler::page& page) {
    std::vector<PageWord> words;
    for (const poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
        // Text turned on its side (a vertical "Curriculum Vitae" down the
        // margin) is decoration, and its boxes would cut across the rows.
        if (box.rotation() != 0) continue;
        poppler::byte_array utf8 = box.text().to_utf8();
        PageWord w;
        w.text.assign(utf8.begin(), utf8.end());
        poppler::rectf r = box.bbox();
        w.x0 = r.left();
        w.y0 = r.top();
        w.x1 = r.right();
        w.y1 = r.bottom();
        if (box.has_font_info()) {
            w.font_size = box.get_font_size();
            w.bold = bold_font(box.get_font_name());
        }
        w.space_after = box.has_space_after();
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace

namespace {

void quiet_pdf_library() {
    static std::once_flag quieted;
    std::call_once(quieted, [] { poppler::set_debug_error_function(quiet, nullptr); });
}

}  // namespace

void prepare_readers(bool with_ocr) {
    quiet_pdf_library();
    // One page with one line in a base font; its cross-reference table is
    // left out and rebuilt by the library, as for many a real file.
    static constexpr char page[] =
        "%PDF-1.4\n"
        "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
        "4 0 obj << /Length 37 >> stream\n"
        "BT /F1 12 Tf 20 50 Td (Warm up) Tj ET\n"
        "endstream endobj\n"
        "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
        "trailer << /Root 1 0 R >>\n"
        "%%EOF\n";
    std::unique_ptr<poppler::document> pdf(
        poppler::document::load_from_raw_data(page, static_cast<int>(sizeof page - 1)));
    if (!pdf || pdf->pages() < 1) return;
    std::unique_ptr<poppler::page> first(pdf->create_page(0));
    if (!first) return;
    (void)text_layer_words(*first);
    // Drawing sets up the font configuration (which the text layer of a
    // font that is not embedded needs too) and the rasteriser of OCR pages.
    poppler::page_renderer renderer;
    (void)renderer.render_page(first.get(), 20, 20);
    if (with_ocr) PageOcr::prepare();
}

Failure extract_pdf(const std::filesystem::path& file, const ExtractOptions& options, Document& out,
                    std::string& detail) {
    quiet_pdf_library();
    std::unique_ptr<poppler::document> pdf(poppler::document::load_from_file(file.string()));
    if (!pdf) {
        detail = "the PDF cannot be read";
        return Failure::damaged;
    }
    // An owner password alone only restricts editing and printing: such a
    // file opens and is read. A user password keeps the content locked.
    if (pdf->is_locked()) {
        detail = "the PDF is password-protected";
        return Failure::encrypted;
    }
    int pages = pdf->pages();
    if (pages <= 0) {
        detail = "the PDF has no pages";
        return Failure::damaged;
    }

    Document doc;
    doc.page_count = pages;
    std::unique_ptr<PageOcr> ocr;
    int ocr_pages = 0;
    int ocr_attempts = 0;
    std::vector<double> page_heights;
    int readable_pages = 0;
    std::string ocr_detail;
    // A resume runs to a few pages; past these limits the rest of a file is
    // not a resume's and would only cost time (OCR a second a page).
    const int max_pages = 30, max_ocr_pages = 6;
    const std::vector<std::vector<PageLink>> links = read_pdf_links(file, max_pages);
    for (int i = 0; i < std::min(pages, max_pages); ++i) {
        std::unique_ptr<poppler::page> page(pdf->create_page(i));
        page_heights.push_back(page ? page->page_rect().height() : 0);
        if (!page) {
            continue;
        }
        ++readable_pages;
        std::vector<PageWord> words = text_layer_words(*page);
        CharCount layer = count_chars(words);
        if (needs_ocr(layer) && options.allow_ocr && ocr_attempts < max_ocr_pages &&
            page_has_unread_ink(*page, words)) {
            ++ocr_attempts;
            if (!ocr) ocr = std::make_unique<PageOcr>();
            std::vector<PageWord> read;
            if (ocr->read(*page, read, ocr_detail)) {
                if (count_chars(read).readable > layer.readable) {
                    words = std::move(read);
                    ++ocr_pages;
                }
            }
        }
        std::vector<Block> blocks = layout_page(std::move(words), i);
        if (static_cast<std::size_t>(i) < links.size())
            attach_links(blocks, links[static_cast<std::size_t>(i)]);
        for (Block& block : blocks) {
            doc.blocks.push_back(std::move(block));
        }
    }
    if (readable_pages == 0) {
        detail = "no page of the PDF can be read";
        return Failure::damaged;
    }
    doc.source = ocr_pages * 2 > pages ? TextSource::ocr : TextSource::pdf_text;
    separate_page_margins(doc, page_heights);
    separate_lone_footers(doc, page_heights);
    finish_document(doc);
    if (doc.blocks.empty()) {
        detail = !options.allow_ocr   ? "the PDF has no text layer"
                 : ocr_detail.empty() ? "no text, even after OCR"
                                      : "no text: " + ocr_detail;
        return Failure::no_text;
    }
    out = std::move(doc);
    return Failure::none;
}

}  // namespace parser
