#pragma once
// The document readers: one resume file in, its text as a parser::Document
// out (lines in reading order, grouped into blocks, with their places and
// fonts). extract_document picks the reader by the kind the caller sniffed;
// the readers share the text normaliser, so every line that reaches the field
// parser is NFKC-normalised, free of invisible characters and folded to single
// spaces whichever reader made it.
//
//   PDF   the text layer's word boxes, grouped into lines, columns and table
//         cells here (not in the PDF library's own order); a page with almost
//         no text layer goes to OCR when the options allow it.
//   OCR   the page rendered at 300 dpi and read word by word, in the same
//         line and block model (font size from the box height, bold unknown).
//   DOCX  page headers and footers, the body, tables cell by cell and text
//         boxes, each read once; sizes and entry counts capped against zip
//         bombs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "document.h"
#include "parser.h"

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

// Fills what every reader derives the same way once the lines are in place:
// each line's all_caps, the document's body_font_size, and heading_style for
// short bold or larger lines that are not list items. Blocks left without
// lines are removed.
void finish_document(Document& doc);

}  // namespace parser
