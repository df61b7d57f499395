#pragma once
// The text of one resume document as the field parser sees it: lines in
// reading order, each with where it stood and how it was set. The PDF, DOCX
// and OCR readers all produce this; the field parser reads nothing else.
//
// Lines are grouped into blocks: a block is one run of lines that belong
// together in reading order (a column, a sidebar, a table cell, a text box,
// a page header). Blocks come in reading order too: a page's header, then
// its main column and sidebar in the order a reader takes them, then the
// next page.

#include <string>
#include <vector>

namespace parser {

enum class BlockKind { body, sidebar, table_cell, text_box, page_header, page_footer };

enum class TextSource { pdf_text, ocr, docx };

struct Line {
    std::string text;       // UTF-8, NFKC-normalised, white space folded, trimmed
    double x0 = 0, y0 = 0;  // top-left on the page, in points (DOCX: 0, running order)
    double x1 = 0, y1 = 0;  // bottom-right
    double font_size = 0;   // points; 0 when unknown
    bool bold = false;      // most of the line's characters are bold
    bool all_caps = false;  // the letters of the line are all capitals
    int page = 0;           // 0-based
    int table_row = -1;     // DOCX/PDF table: row index within its table, else -1
    int table_column = -1;  // and column index within the row
    bool heading_style =
        false;  // DOCX paragraph style Heading*/Title, or list-free short bold line
    // Where the line's links lead (PDF link annotations over its words, DOCX
    // hyperlinks): a handle printed after an icon ("in/anne") has its URL
    // only here.
    std::vector<std::string> links;
};

struct Block {
    BlockKind kind = BlockKind::body;
    std::vector<Line> lines;
};

struct Document {
    TextSource source = TextSource::pdf_text;
    int page_count = 0;
    double body_font_size = 0;  // the most common font size of the text, weighted by characters
    std::vector<Block> blocks;
};

}  // namespace parser
