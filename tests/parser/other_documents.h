// Documents that are not resumes, as people drop them into a resumes folder
// by mistake: an invoice, a paper, letters, a recipe, minutes of a meeting
// and an appliance manual. Each is a few lines with their looks, written out
// by the makers of test_documents as a text PDF, a DOCX or a scanned page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "test_documents.h"

namespace test_documents {

struct OtherLine {
    std::string text;
    double size = 10.5;
    bool bold = false;
};

struct OtherDocument {
    std::string kind;  // "invoice", "paper", ...
    std::vector<OtherLine> lines;
};

// The non-resumes, one of each kind; some carry a firm's phone number or
// e-mail address, as real ones do, and none has a resume's sections.
const std::vector<OtherDocument>& other_documents();
// A test names the document by its kind.
void PrintTo(const OtherDocument& document, std::ostream* out);

// The lines set from the top of one A4 page, each on its own baseline.
PdfPage other_page(const OtherDocument& document);
// The lines as DOCX paragraphs: a bold line is a heading.
DocxContent other_docx(const OtherDocument& document);

}  // namespace test_documents
