#pragma once
// The resume parser: turns one resume document (PDF or DOCX, told apart by
// its content, never by its name) into the parsed resume record that the
// candidate store saves. Text comes from the PDF's text layer (word boxes
// with their fonts), from the DOCX's headers, body, tables and text boxes,
// or, for a page with almost no text layer, from OCR. The record is built
// from that text by sections and scored fields.
//
// parse_resume_file runs in the calling process with no limits of its own;
// the service runs it in a worker process that holds the CPU, memory and
// time limits.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace parser {

enum class DocumentKind { unknown, pdf, docx };

// Why a document gave no record. Each is a refusal of the document itself
// (the service answers 422), never a fault of the service.
enum class Failure {
    none,
    unsupported_format,  // neither a PDF nor a DOCX by its content
    encrypted,           // password-protected or encrypted
    damaged,             // the right kind, but it cannot be read
    too_large,           // a DOCX past the uncompressed size or entry count limits
    no_text,             // no text, even after OCR
};

struct ParseOptions {
    bool allow_ocr = true;
    // The month that "Present" and total experience count up to, "YYYY-MM";
    // empty means the current month.
    std::string reference_month;
};

struct ParseOutcome {
    Failure failure = Failure::none;
    std::string detail;     // a short human reason when failure != none
    nlohmann::json record;  // the parsed resume record when failure == none
};

// The kind of a document from its first bytes (at least the first 8 KiB
// where the file has them).
DocumentKind sniff_document_kind(std::string_view first_bytes);

ParseOutcome parse_resume_file(const std::filesystem::path& file, const ParseOptions& options = {});

// Sets up in the calling thread what a first parse would otherwise set up
// on its way: ICU's data, the field parser's tables and the skills taxonomy,
// the phone number metadata, the PDF library, and the OCR engine when
// `options` allow OCR. A process that forks one child per document calls it
// once, so that every child starts ready.
void prepare_parsing(const ParseOptions& options = {});

}  // namespace parser
