#pragma once
// What the reader and field tests share: one document's bytes read through
// the real extract_document (or parsed through parse_resume_file) from a file
// in a temporary folder, and the texts of the Document that came back.

#include <string>
#include <vector>

#include "extract/document.h"
#include "extract/extract.h"
#include "parser.h"

namespace extract_test {

struct Extracted {
    parser::Failure failure = parser::Failure::none;
    std::string detail;
    parser::Document doc;
};

// Writes `bytes` to `file_name` in a new temporary folder and reads it.
Extracted extract_bytes(const std::string& bytes, const std::string& file_name,
                        parser::DocumentKind kind, const parser::ExtractOptions& options);

std::vector<std::string> texts(const parser::Block& block);
std::vector<std::string> all_texts(const parser::Document& doc);
// The first line whose text is `text`, or null.
const parser::Line* find_line(const parser::Document& doc, const std::string& text);

// Writes `bytes` to `file_name` in a new temporary folder and parses it into
// its record, as of December 2026 ("Present" counts up to that month).
parser::ParseOutcome parse_bytes(const std::string& bytes, const std::string& file_name,
                                 bool allow_ocr = false);

}  // namespace extract_test
