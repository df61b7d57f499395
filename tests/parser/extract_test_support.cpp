/*
 * Runs document bytes through the real reader or parser by way of a temporary file, and flattens
 * or searches the resulting lines so that tests can compare plain strings.
 */
#include "extract_test_support.h"

#include "test_support.h"

namespace extract_test {

Extracted extract_bytes(const std::string& bytes, const std::string& file_name,
                        parser::DocumentKind kind, const parser::ExtractOptions& options) {
    test_support::TempDir dir;
    const std::string file = dir.write(file_name, bytes);
    Extracted e;
    // doc and detail are filled in place, so a failed read still returns whatever was put in them.
    e.failure = parser::extract_document(file, kind, options, e.doc, e.detail);
    return e;
}

parser::ParseOutcome parse_bytes(const std::string& bytes, const std::string& file_name,
                                 bool allow_ocr) {
    test_support::TempDir dir;
    const std::string file = dir.write(file_name, bytes);
    parser::ParseOptions options;
    options.allow_ocr = allow_ocr;
    // A fixed month keeps expected results independent of the day the tests run.
    options.reference_month = "2026-12";
    return parser::parse_resume_file(file, options);
}

std::vector<std::string> texts(const parser::Block& block) {
    std::vector<std::string> out;
    for (const parser::Line& line : block.lines) {
        out.push_back(line.text);
    }
    return out;
}

// Block boundaries are lost: blocks {a, b} and {c} give a, b, c.
std::vector<std::string> all_texts(const parser::Document& doc) {
    std::vector<std::string> out;
    for (const parser::Block& block : doc.blocks) {
        for (const parser::Line& line : block.lines) {
            out.push_back(line.text);
        }
    }
    return out;
}

const parser::Line* find_line(const parser::Document& doc, const std::string& text) {
    for (const parser::Block& block : doc.blocks) {
        for (const parser::Line& line : block.lines) {
            if (line.text == text) {
                // Points into doc, so it must not outlive doc or a change to its lines.
                return &line;
            }
        }
    }
    return nullptr;
}

}  // namespace extract_test
