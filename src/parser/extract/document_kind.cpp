#include "parser.h"

namespace parser {

DocumentKind sniff_document_kind(std::string_view first_bytes) {
    // A zip archive starts with its first local header; the bytes after it
    // (names, stored members) may hold anything, "%PDF-" included, so the
    // signature at offset 0 decides before the PDF header is looked for.
    // Whether the archive really holds a Word document is found out when it
    // is opened.
    if (first_bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        return DocumentKind::docx;
    }
    // Readers accept a PDF header anywhere in the first kilobyte; some
    // producers put junk or a byte-order mark before it.
    if (first_bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
        return DocumentKind::pdf;
    }
    return DocumentKind::unknown;
}

}  // namespace parser
