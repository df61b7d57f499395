#pragma once
// The document readers: one resume file in, its text as a parser::Document
// out (lines in reading order, grouped into blocks, with their places and
// fonts). extract_document picks the reader by the kind the caller sniffed;
// the readers share the text normaliser, so every line that reaches the field
// parser is NFKC-normalised, free of invisible characters and folded to single
// spaces whichever reader made it.
//
//   PDF   the text layer's word boxes, grouped into lines, columns and table
//         cells here (not in the PDF library's own order); lines repeated at
//         the top or bottom of the pages kept once as header and footer; a
//         page with almost no usable text layer but marks on it goes to OCR
//         when the options allow it. At most 30 pages are read, 6 by OCR.
//   OCR   the page rendered at 200 dpi and read word by word, in the same
//         line and block model (font size from the ascent, bold unknown).
//   DOCX  page headers and footers, the body, tables cell by cell and text
//         boxes, each read once; sizes and entry counts capped against zip
//         bombs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "parser.h"

namespace poppler {
class page;
}

namespace parser {

struct ExtractOptions {
    bool allow_ocr = true;
    // A DOCX's entries together may inflate to at most this many bytes, and it
    // may hold at most docx_max_entries entries; past either it is too_large.
    std::uint64_t docx_max_uncompressed = 64ull * 1024 * 1024;
    int docx_max_entries = 2000;
};

// Reads `file` as `kind`. With DocumentKind::unknown the reader looks at the
// content itself: an encrypted Office file (a compound file holding an
// encrypted package) is `encrypted`, anything else `unsupported_format`.
// On failure `out` is left empty and `detail` says why in a few words.
Failure extract_document(const std::filesystem::path& file, DocumentKind kind,
                         const ExtractOptions& options, Document& out, std::string& detail);

// The readers on their own (extract_document calls them).
Failure extract_docx(const std::filesystem::path& file, const ExtractOptions& options,
                     Document& out, std::string& detail);
Failure extract_pdf(const std::filesystem::path& file, const ExtractOptions& options, Document& out,
                    std::string& detail);

// One piece of text as every reader hands it on: NFKC (ligatures, full-width
// forms), soft hyphens and zero-width characters removed, every run of white
// space one blank, trimmed; a leading bullet glyph becomes "• " and a bullet
// with nothing after it is dropped. Invalid UTF-8 becomes U+FFFD.
std::string normalise_text(std::string_view utf8);

// True when the text has letters and all of them are capitals.
bool is_all_caps(std::string_view utf8);

// One word on a page as the PDF text layer or OCR found it, in points from
// the page's top-left corner.
struct PageWord {
    std::string text;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double font_size = 0;
    bool bold = false;
    bool space_after = true;  // a blank follows the word in the text
    // When set, space_after is all there is to know about blanks within a
    // chunk; otherwise a gap wider than a fifth of an em is a blank too (the
    // PDF text layer leaves some out).
    bool spacing_known = false;
};

// The words of one page as blocks of lines in reading order: words on one
// baseline become a line (right-aligned dates stay with their job line);
// long white gutters split columns and sidebars, which are read one after
// the other; a region whose two sides keep to the same rows and start
// their cells together is a table, read cell by cell; short flush-right
// pieces level with lines stay on them. Lines are normalised and carry
// `page`.
std::vector<Block> layout_page(std::vector<PageWord> words, int page);

// OCR of rendered PDF pages: the page drawn at 200 dpi in grey, cleared of
// specks, turned straight when the scan is slightly crooked, and read word by
// word; a word's box takes its line's height, so the layout above sees OCR
// lines as it sees text-layer lines. Lone marks and letters read with almost
// no confidence (specks) are dropped; a mark heading a line is a bullet. The
// engine takes a few hundred milliseconds to set up: each thread sets one up
// on first use and keeps it for every page after, in later documents too.
class PageOcr {
public:
    PageOcr();
    ~PageOcr();
    PageOcr(const PageOcr&) = delete;
    PageOcr& operator=(const PageOcr&) = delete;

    // False with `detail` when the engine cannot start or the page cannot be
    // drawn; an empty `words` is a page without readable text.
    bool read(const poppler::page& page, std::vector<PageWord>& words, std::string& detail);

    // Sets up the calling thread's engine now rather than at its first page;
    // false when it cannot start.
    static bool prepare();

    // The skew found on the last page read, in degrees.
    double last_skew_degrees() const { return _skew; }

private:
    struct Engine;
    static Engine& thread_engine();
    Engine* _engine = nullptr;  // the calling thread's
    double _skew = 0;
};

// Whether the page shows marks that its text layer does not account for: an
// image with something on it. Drawn coarse (50 dpi), so it costs a few
// milliseconds; a page of a few words and white space is not worth OCR.
bool page_has_unread_ink(const poppler::page& page, const std::vector<PageWord>& words);

// Sets up the PDF library's global state (and the OCR engine of the calling
// thread with `with_ocr`) by reading a small document held in memory.
void prepare_readers(bool with_ocr);

// Fills what every reader derives the same way once the lines are in place:
// each line's all_caps, the document's body_font_size, and heading_style for
// short bold or larger lines that are not list items. Blocks left without
// lines are removed.
void finish_document(Document& doc);

}  // namespace parser
