#include "parser.h"

namespace parser {

DocumentKind sniff_document_kind(std::string_view first_bytes) {
    // Readers accept a PDF header anywhere in the first kilobyte; some
    // producers put junk or a byte-order mark before it.
    if (first_bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
        return DocumentKind::pdf;
    }
    // A DOCX is a zip archive; whether it really holds a Word document is
    // found out when it is opened.
    if (first_bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        return DocumentKind::docx;
    }
    return DocumentKind::unknown;
}

}  // namespace parser
