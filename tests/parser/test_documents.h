// Makers of small real resume documents for the parser's tests, written the
// way real producers write them: text PDFs through cairo's PDF surface (real
// embedded fonts, word boxes that the PDF library measures), image-only PDFs
// of text drawn into a bitmap (optionally rotated and speckled) for OCR, and
// DOCX archives through libzip with Word's parts (styles, page header, tables,
// text boxes with Word's Choice/Fallback pair). Hostile files too: garbage,
// truncated and encrypted PDFs, zip bombs, an encrypted Office file.
//
// Every maker returns the file's bytes; write_file puts them on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace test_documents {

// ---- PDF ---------------------------------------------------------------------

// One run of text set at (x, y): x from the page's left edge, y the baseline
// from the page's top, both in points. A run set flush right ends at x.
struct PdfRun {
    PdfRun(std::string text_, double x_, double y_, double size_ = 11, bool bold_ = false,
           std::string family_ = "DejaVu Sans")
        : text(std::move(text_)),
          x(x_),
          y(y_),
          size(size_),
          bold(bold_),
          family(std::move(family_)) {}
    std::string text;
    double x;
    double y;
    double size;
    bool bold;
    std::string family;
    bool flush_right = false;
    double letter_spacing = 0;  // points added after each character, as tracking
    std::string link;           // a URI: the run is set inside a link annotation to it
};
using PdfPage = std::vector<PdfRun>;

constexpr double A4_WIDTH = 595.0;
constexpr double A4_HEIGHT = 842.0;

std::string text_pdf(const std::vector<PdfPage>& pages, double width = A4_WIDTH,
                     double height = A4_HEIGHT);

struct ScanOptions {
    double dpi = 200;           // resolution of the bitmap
    double rotate_degrees = 0;  // the whole page turned, as a crooked scan
    double speckle = 0;         // share of pixels flipped to black, 0..1
    unsigned seed = 1;
};

// The pages drawn into bitmaps and placed as images: no text layer at all.
std::string image_pdf(const std::vector<PdfPage>& pages, const ScanOptions& options = {},
                      double width = A4_WIDTH, double height = A4_HEIGHT);

// Pages of both kinds in one PDF: page i is drawn as an image when
// scanned[i], as text otherwise.
std::string mixed_pdf(const std::vector<PdfPage>& pages, const std::vector<bool>& scanned,
                      const ScanOptions& options = {}, double width = A4_WIDTH,
                      double height = A4_HEIGHT);

// The PDF encrypted by qpdf (AES-256) with a user password, so that it cannot
// be opened without it.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password);

// ---- DOCX --------------------------------------------------------------------

struct DocxParagraph {
    DocxParagraph(std::string text_, std::string style_ = {}, bool bold_ = false,
                  bool list_item_ = false, double size_ = 0)
        : text(std::move(text_)),
          style(std::move(style_)),
          bold(bold_),
          list_item(list_item_),
          size(size_) {}
    std::string text;   // "\n" becomes a line break, "\t" a tab
    std::string style;  // a style id of the maker's styles part: Title, Heading1, Heading2, Strong
    bool bold = false;  // direct bold on the run
    bool list_item = false;
    double size = 0;  // points; 0 keeps the style's
    // How Word wraps the text, as it does for links and forms:
    bool field_link = false;       // a HYPERLINK field (code in instrText, then the shown text)
    bool hyperlink = false;        // a w:hyperlink element around the run
    std::string link_target;       // with hyperlink: the external target its r:id names
    bool content_control = false;  // the paragraph inside a block-level w:sdt
    std::string deleted;           // a tracked deletion after the text (w:del)
};

// Rows of cells, each cell its paragraphs.
struct DocxTable {
    std::vector<std::vector<std::vector<DocxParagraph>>> rows;
};

// A floating text box anchored in an empty paragraph, written as Word does:
// the DrawingML box in mc:Choice and, when with_fallback, a VML copy of the
// same text in mc:Fallback.
struct DocxTextBox {
    std::vector<DocxParagraph> paragraphs;
    bool with_fallback = true;
};

using DocxItem = std::variant<DocxParagraph, DocxTable, DocxTextBox>;

struct DocxContent {
    std::vector<DocxParagraph> header;  // the default page header
    std::vector<DocxParagraph> footer;
    std::vector<DocxItem> body;
    int pages = 1;  // written into docProps/app.xml
};

std::string docx(const DocxContent& content);

// ---- archives and hostile files ---------------------------------------------

// A zip archive of the entries (name, content), deflated.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries);

// A DOCX whose document part inflates to `inflated_bytes` of markup. With a
// lying directory the archive claims the part is 1 KiB, so only counting the
// inflated bytes finds it out.
std::string docx_bomb(std::uint64_t inflated_bytes, bool lying_directory);

// A DOCX with `count` extra tiny entries beside its real parts.
std::string docx_with_entries(int count);

// A compound file as Office writes it for a password-protected document: the
// signature and a directory naming EncryptionInfo and EncryptedPackage.
std::string encrypted_office_file();

std::string garbage(std::size_t size, unsigned seed = 7);

// The first `fraction` of the bytes.
std::string truncated(const std::string& bytes, double fraction);

void write_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace test_documents
