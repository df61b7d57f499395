#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "extract.h"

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

std::size_t visible_chars(const std::vector<PageWord>& words) {
    std::size_t n = 0;
    for (const PageWord& w : words) {
        n += static_cast<std::size_t>(std::count_if(w.text.begin(), w.text.end(), [](char c) {
            return !std::isspace(static_cast<unsigned char>(c));
        }));
    }
    return n;
}

std::vector<PageWord> text_layer_words(const poppler::page& page) {
    std::vector<PageWord> words;
    for (const poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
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

Failure extract_pdf(const std::filesystem::path& file, const ExtractOptions& options, Document& out,
                    std::string& detail) {
    poppler::set_debug_error_function(quiet, nullptr);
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
    int readable_pages = 0;
    std::string ocr_detail;
    // A resume runs to a few pages; past these limits the rest of a file is
    // not a resume's and would only cost time (OCR a second a page).
    const int max_pages = 30, max_ocr_pages = 6;
    for (int i = 0; i < std::min(pages, max_pages); ++i) {
        std::unique_ptr<poppler::page> page(pdf->create_page(i));
        if (!page) {
            continue;
        }
        ++readable_pages;
        std::vector<PageWord> words = text_layer_words(*page);
        // A scan has no text layer, or only a few stray characters (a page
        // number, an invisible marker): such a page is read by OCR.
        if (visible_chars(words) < 24 && options.allow_ocr && ocr_attempts < max_ocr_pages) {
            ++ocr_attempts;
            if (!ocr) ocr = std::make_unique<PageOcr>();
            std::vector<PageWord> read;
            if (ocr->read(*page, read, ocr_detail)) {
                if (visible_chars(read) > visible_chars(words)) {
                    words = std::move(read);
                    ++ocr_pages;
                }
            }
        }
        for (Block& block : layout_page(std::move(words), i)) {
            doc.blocks.push_back(std::move(block));
        }
    }
    if (readable_pages == 0) {
        detail = "no page of the PDF can be read";
        return Failure::damaged;
    }
    doc.source = ocr_pages * 2 > pages ? TextSource::ocr : TextSource::pdf_text;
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
