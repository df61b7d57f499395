/*
 * Makes PDF, DOCX, zip and deliberately damaged files and hands each back as a string of bytes.
 * PDF pages go through one drawing routine onto a cairo surface, either straight into the PDF or
 * first into a bitmap that is then placed on the page like a scan. DOCX content is turned into XML
 * piece by piece, wrapped into a document part, joined with the fixed parts that it refers to by
 * id, and zipped. Steps that need real files work in a temporary folder, which is removed when the
 * maker returns or throws. Zip entry times are fixed and the random bytes come from seeds, so that
 * those results can be repeated.
 */
#include "test_documents.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>
#include <zip.h>

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_documents {

namespace {

// 2024-01-01 00:00:00 UTC, the time written into every zip entry made here.
constexpr time_t FIXED_ENTRY_TIME = 1704067200;

// The cairo write callback: closure is the string that the PDF is collected in, so that string
// must outlive the surface. The length is passed on because PDF data may contain zero bytes.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// cairo keeps the fonts it looked up through fontconfig for the life of the
// process; released at exit, so that leak checkers see only real leaks.
void release_font_caches() {
    // cairo goes first, since its cached fonts still hold fontconfig objects that FcFini is about
    // to tear down.
    cairo_debug_reset_static_data();
    FcFini();
}

// Draws the runs in the current colour and under the current transformation of cr, which is why
// the same code serves both for text pages and for scaled and rotated scans. The y of a run is its
// baseline.
void draw_runs(cairo_t* cr, const PdfPage& page) {
    static std::once_flag registered;
    // The flag is shared by all calls, so the exit handler is registered once however many pages
    // are drawn.
    std::call_once(registered, [] { std::atexit(release_font_caches); });
    for (const PdfRun& run : page) {
        cairo_select_font_face(cr, run.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                               run.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, run.size);
        double x = run.x;
        // For such a run x is the right edge. With x at 500 and an advance of 120 the text starts
        // at 380.
        if (run.flush_right) {
            cairo_text_extents_t extents;
            cairo_text_extents(cr, run.text.c_str(), &extents);
            x -= extents.x_advance;
        }
        if (run.letter_spacing <= 0) {
            cairo_move_to(cr, x, run.y);
            cairo_show_text(cr, run.text.c_str());
            continue;
        }
        // Tracked text: each character on its own, advanced by its width and
        // the spacing, as design tools position spaced-out headings.
        for (std::size_t i = 0; i < run.text.size();) {
            std::size_t n = 1;
            // Read as unsigned, because a plain char may be negative for bytes from 0x80 up and
            // would then fail the comparisons below.
            auto lead = static_cast<unsigned char>(run.text[i]);
            if (lead >= 0xF0)
                n = 4;
            else if (lead >= 0xE0)
                n = 3;
            else if (lead >= 0xC0)
                n = 2;
            // The lead byte gives the length of the character: "é" starts with 0xC3 and takes 2
            // bytes, "•" starts with 0xE2 and takes 3. Cutting inside a character would hand cairo
            // invalid UTF-8. At the end of the text substr stops at the last byte.
            std::string one = run.text.substr(i, n);
            i += n;
            cairo_text_extents_t extents;
            cairo_text_extents(cr, one.c_str(), &extents);
            cairo_move_to(cr, x, run.y);
            cairo_show_text(cr, one.c_str());
            x += extents.x_advance + run.letter_spacing;
        }
    }
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no exception, so encrypt_pdf checks that its output exists before it reads it.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A temporary folder for the makers that go through files (libzip, qpdf).
class Scratch {
public:
    // mkdtemp replaces the X characters in place and creates the folder, so the pattern must be a
    // writable string and is a valid path only after the call.
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "testdoc-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        _path = pattern;
    }
    ~Scratch() {
        // The overload with an error code does not throw on a failed removal, which matters when
        // this runs while another exception is being passed up.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the first owner still uses
    // it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Works through the input once, so the ampersand of an entity it has just written is not escaped
// again: "R&D" becomes "R&amp;D". Bytes of multi-byte UTF-8 characters pass through unchanged.
// With the quote escaped too, the result also fits inside an attribute in double quotes.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Starts with a space so that it can follow directly on an element name. The document, header and
// footer roots share it, since paragraphs of any of them may use these prefixes. Marking wps as
// ignorable lets a reader that does not know it go on to the fallback of a text box.
const char* const NAMESPACES =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\""
    " mc:Ignorable=\"wps\"";

// Writes one run with the looks of the paragraph. A size of 0 writes none, which leaves the size
// to the style.
std::string run_xml(const DocxParagraph& p, const std::string& text) {
    std::string x = "<w:r>";
    if (p.bold || p.size > 0) {
        x += "<w:rPr>";
        if (p.bold) x += "<w:b/><w:bCs/>";
        if (p.size > 0) {
            // WordprocessingML counts font sizes in half points, so 10.5 becomes 21. Anything
            // finer is cut off: 10.3 becomes 20.
            x += "<w:sz w:val=\"" + std::to_string(static_cast<int>(p.size * 2)) + "\"/>";
        }
        x += "</w:rPr>";
    }
    std::string piece;
    // Closes the text collected so far. It has to run before each break or tab and once after the
    // loop, or text would land behind the mark or be lost. "a\tb" gives a text element, a tab and
    // a second text element. Spaces at the ends of a piece are kept by xml:space.
    auto flush = [&] {
        if (!piece.empty()) x += "<w:t xml:space=\"preserve\">" + xml_escape(piece) + "</w:t>";
        piece.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\t') {
            flush();
            x += c == '\n' ? "<w:br/>" : "<w:tab/>";
        } else {
            piece += c;
        }
    }
    flush();
    return x + "</w:r>";
}

// Builds the paragraph from the inside out: properties first, as the format demands, then the
// visible text, then a tracked deletion, and last the optional content control around it all. With
// neither text nor deletion it is still a valid, empty paragraph.
std::string paragraph_xml(const DocxParagraph& p) {
    std::string x = "<w:p>";
    if (!p.style.empty() || p.list_item) {
        x += "<w:pPr>";
        if (!p.style.empty()) x += "<w:pStyle w:val=\"" + p.style + "\"/>";
        // List number 1 at level 0 is the one that NUMBERING defines; another number would point
        // at nothing.
        if (p.list_item) x += "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";
        x += "</w:pPr>";
    }
    if (!p.text.empty()) {
        // When both link flags are set, the field wins. Its address stands in the instruction
        // part, and the text a reader should show stands between "separate" and "end", so a reader
        // that takes in instructions as well would see the address twice.
        if (p.field_link) {
            x += "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText"
                 " xml:space=\"preserve\"> HYPERLINK \"mailto:" +
                 xml_escape(p.text) +
                 "\" </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
                 run_xml(p, p.text) + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
        } else if (p.hyperlink) {
            x += "<w:hyperlink r:id=\"rId9\" w:history=\"1\">" + run_xml(p, p.text) +
                 "</w:hyperlink>";
        } else {
            x += run_xml(p, p.text);
        }
    }
    // Deleted text stays in the file as w:delText after the live text. A reader that wants the
    // current wording must leave it out.
    if (!p.deleted.empty()) {
        x += "<w:del w:id=\"1\" w:author=\"Jane\"><w:r><w:delText>" + xml_escape(p.deleted) +
             "</w:delText></w:r></w:del>";
    }
    x += "</w:p>";
    if (p.content_control) {
        // The control encloses the whole paragraph, so the paragraph is then no longer a direct
        // child of the body or cell.
        x = "<w:sdt><w:sdtPr><w:alias w:val=\"Name\"/></w:sdtPr><w:sdtContent>" + x +
            "</w:sdtContent></w:sdt>";
    }
    return x;
}

// A table cell must hold at least one paragraph, so an empty list gives an empty paragraph and not
// an empty string. Headers, footers and text boxes get the same treatment.
std::string paragraphs_xml(const std::vector<DocxParagraph>& paragraphs) {
    std::string x;
    for (const DocxParagraph& p : paragraphs) x += paragraph_xml(p);
    return x.empty() ? "<w:p/>" : x;
}

std::string table_xml(const DocxTable& table) {
    std::size_t columns = 0;
    // The grid is as wide as the longest row: rows of 2 and 3 cells give 3 columns. The shorter
    // row is written with its 2 cells and not filled up.
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    std::string x = "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid>";
    for (std::size_t c = 0; c < columns; ++c) x += "<w:gridCol w:w=\"3000\"/>";
    x += "</w:tblGrid>";
    for (const auto& row : table.rows) {
        x += "<w:tr>";
        for (const auto& cell : row) {
            x += "<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr>" +
                 paragraphs_xml(cell) + "</w:tc>";
        }
        x += "</w:tr>";
    }
    return x + "</w:tbl>";
}

// Puts the box into a paragraph of its own, anchored at a fixed place on the page, so its place in
// the XML says nothing about where it is seen. The id must differ between the boxes of a document,
// as it also becomes the id of the drawing.
std::string text_box_xml(const DocxTextBox& box, int id) {
    std::string content = "<w:txbxContent>" + paragraphs_xml(box.paragraphs) + "</w:txbxContent>";
    std::string n = std::to_string(id);
    // Offsets and extents are in EMU, 12700 to the point: 4572000 is 360 pt from the left and
    // 914400 is 72 pt from the top, with a size of 180 by 144 pt. The fallback shape repeats these
    // numbers in points, so a change belongs in both.
    std::string x =
        "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
        "<wp:anchor distT=\"0\" distB=\"0\" distL=\"114300\" distR=\"114300\" simplePos=\"0\""
        " relativeHeight=\"" +
        n +
        "\" behindDoc=\"0\" locked=\"0\" layoutInCell=\"1\""
        " allowOverlap=\"1\"><wp:simplePos x=\"0\" y=\"0\"/>"
        "<wp:positionH relativeFrom=\"page\"><wp:posOffset>4572000</wp:posOffset></wp:positionH>"
        "<wp:positionV relativeFrom=\"page\"><wp:posOffset>914400</wp:posOffset></wp:positionV>"
        "<wp:extent cx=\"2286000\" cy=\"1828800\"/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" "
        "b=\"0\"/>"
        "<wp:wrapSquare wrapText=\"bothSides\"/><wp:docPr id=\"" +
        n + "\" name=\"Text Box " + n +
        "\"/><wp:cNvGraphicFramePr/><a:graphic><a:graphicData"
        " uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp>"
        "<wps:cNvSpPr txBox=\"1\"/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
        "<a:ext cx=\"2286000\" cy=\"1828800\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
        "</a:prstGeom></wps:spPr><wps:txbx>" +
        content +
        "</wps:txbx><wps:bodyPr/></wps:wsp>"
        "</a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>";
    // With a fallback the same paragraphs stand in the file twice, once per branch. A reader must
    // take one branch, or it gets the text double.
    if (box.with_fallback) {
        x += "<mc:Fallback><w:pict><v:rect style=\"position:absolute;margin-left:360pt;"
             "margin-top:72pt;width:180pt;height:144pt\"><v:textbox>" +
             content + "</v:textbox></v:rect></w:pict></mc:Fallback>";
    } else {
        x += "<mc:Fallback/>";
    }
    return x + "</mc:AlternateContent></w:r></w:p>";
}

// The style ids here are what the style of a DocxParagraph has to match. Heading1 and Heading2
// carry an outline level; "Strong" is bold without one, so it looks like a heading but is not
// marked as one. Heading2 builds on Heading1 and has to switch its capitals off again.
const char* const STYLES =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "</w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>"
    "<w:rPr><w:b/><w:caps/><w:sz w:val=\"28\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
    "<w:basedOn w:val=\"Heading1\"/><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr>"
    "<w:rPr><w:caps w:val=\"0\"/><w:sz w:val=\"24\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Strong\"><w:name w:val=\"Strong Line\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:rPr><w:b/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
    "<w:basedOn w:val=\"Normal\"/></w:style>"
    "</w:styles>";

// Defines one bullet list with one level. The bullet comes from here, so the text of a list
// paragraph does not contain it.
const char* const NUMBERING =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
    "<w:lvlText w:val=\"\xEF\x82\xB7\"/></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";

// Joins the given document part with the parts around it. A part has to agree in up to three
// places: its content type, the relationship that points to it and its name in the zip.
std::string docx_parts(const std::string& document_xml, const DocxContent& content) {
    const std::string content_types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "<Override PartName=\"/word/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/"
        ">"
        "<Override PartName=\"/word/numbering.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
        "<Override PartName=\"/word/header1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/"
        ">"
        "<Override PartName=\"/word/footer1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml\"/"
        ">"
        "<Override PartName=\"/docProps/app.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
        "</Types>";
    const std::string package_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "extended-properties\" Target=\"docProps/app.xml\"/>"
        "</Relationships>";
    // document_xml refers to the header as rId3 and to the footer as rId4, so these two ids must
    // change together with it.
    const std::string document_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>"
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
        "Target=\"numbering.xml\"/>"
        "<Relationship Id=\"rId3\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" "
        "Target=\"header1.xml\"/>"
        "<Relationship Id=\"rId4\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer\" "
        "Target=\"footer1.xml\"/>"
        "</Relationships>";
    // Written even when the content has no header, because the section properties refer to it in
    // any case; the footer follows the same rule.
    std::string header =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:hdr") +
        NAMESPACES + ">" + paragraphs_xml(content.header) + "</w:hdr>";
    std::string footer =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:ftr") +
        NAMESPACES + ">" + paragraphs_xml(content.footer) + "</w:ftr>";
    // The page count is whatever the content claims. It is not worked out from the body, so a test
    // can state any number.
    std::string app =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Properties "
        "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
        "<Application>Microsoft Office Word</Application><Pages>" +
        std::to_string(content.pages) + "</Pages></Properties>";
    return zip_of({{"[Content_Types].xml", content_types},
                   {"_rels/.rels", package_rels},
                   {"word/document.xml", document_xml},
                   {"word/_rels/document.xml.rels", document_rels},
                   {"word/styles.xml", STYLES},
                   {"word/numbering.xml", NUMBERING},
                   {"word/header1.xml", header},
                   {"word/footer1.xml", footer},
                   {"docProps/app.xml", app}});
}

// Expects finished, escaped XML. The section properties must be the last child of the body. Page
// sizes are in twentieths of a point: 11906 by 16838 is about 595 by 842 pt, which is A4.
std::string document_xml(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document") +
           NAMESPACES + "><w:body>" + body +
           "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId3\"/>"
           "<w:footerReference w:type=\"default\" r:id=\"rId4\"/>"
           "<w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
}

// Overwrites four bytes in place, lowest first, as both zip and compound files store them: 1024 is
// written as 00 04 00 00. The string must already reach to at + 3.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The casts to unsigned char keep a byte from 0x80 up from being widened as a negative number,
// which would fill the high bits with ones.
std::uint16_t get_u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

// ---- PDF ---------------------------------------------------------------------

std::string text_pdf(const std::vector<PdfPage>& pages, double width, double height) {
    std::string out;
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(append_to_string, &out, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const PdfPage& page : pages) {
        draw_runs(cr, page);
        cairo_show_page(cr);
    }
    // The context goes first, then finish writes the rest of the PDF through the callback. Before
    // that the string is not yet a complete file.
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// A scan of each page: mixed_pdf with the flag set for the whole list.
std::string image_pdf(const std::vector<PdfPage>& pages, const ScanOptions& options, double width,
                      double height) {
    return mixed_pdf(pages, std::vector<bool>(pages.size(), true), options, width, height);
}

// Pages past the end of the flag list count as text pages. One generator runs through the whole
// document, so the specks on a page depend on the scanned pages before it as well as on the seed.
std::string mixed_pdf(const std::vector<PdfPage>& pages, const std::vector<bool>& scanned,
                      const ScanOptions& options, double width, double height) {
    std::string out;
    cairo_surface_t* pdf =
        cairo_pdf_surface_create_for_stream(append_to_string, &out, width, height);
    cairo_t* page_cr = cairo_create(pdf);
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // PDF units are 72 to the inch. At 144 dpi the scale is 2, and a page of 595 by 842 pt becomes
    // a bitmap of 1190 by 1684 pixels.
    double scale = options.dpi / 72.0;
    int w = static_cast<int>(std::lround(width * scale));
    int h = static_cast<int>(std::lround(height * scale));
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const PdfPage& page = pages[p];
        if (p >= scanned.size() || !scanned[p]) {
            cairo_set_source_rgb(page_cr, 0, 0, 0);
            draw_runs(page_cr, page);
            cairo_show_page(page_cr);
            continue;
        }
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(image);
        // A new bitmap is zeroed, which is black in this format. It is painted white before any
        // transformation is set, so the corners that a rotated page leaves free are white too.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
        // Turns the page about its middle: cairo applies the latest step to the coordinates first,
        // so the middle moves to the origin, is rotated and moves back. Without the two shifts the
        // page would swing around its top left corner.
        cairo_translate(cr, width / 2, height / 2);
        cairo_rotate(cr, options.rotate_degrees * M_PI / 180.0);
        cairo_translate(cr, -width / 2, -height / 2);
        cairo_set_source_rgb(cr, 0, 0, 0);
        draw_runs(cr, page);
        cairo_destroy(cr);
        // cairo must finish its pending drawing before the pixels are touched directly, and must
        // be told with mark_dirty afterwards, or it may go on using what it knew before.
        cairo_surface_flush(image);
        if (options.speckle > 0) {
            unsigned char* data = cairo_image_surface_get_data(image);
            int stride = cairo_image_surface_get_stride(image);
            for (int y = 0; y < h; ++y) {
                // The stride is in bytes and may be larger than the width times 4, so the row is
                // found by bytes and only then read as 32-bit pixels.
                auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
                for (int x = 0; x < w; ++x) {
                    // The speckle value is the chance for each pixel: 0.01 blackens about one in a
                    // hundred.
                    if (unit(random) < options.speckle) row[x] = 0;
                }
            }
            cairo_surface_mark_dirty(image);
        }
        // Shrinks the bitmap back to page size, 1190 pixels to 595 pt at a scale of 2. The restore
        // keeps this scale from applying to the pages that follow.
        cairo_save(page_cr);
        cairo_scale(page_cr, 1 / scale, 1 / scale);
        cairo_set_source_surface(page_cr, image, 0, 0);
        cairo_paint(page_cr);
        cairo_restore(page_cr);
        cairo_show_page(page_cr);
        cairo_surface_destroy(image);
    }
    cairo_destroy(page_cr);
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
    return out;
}

// Needs the qpdf command on the path. The owner password is made from the user password, so the
// two differ and the file asks for the user password on opening.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password) {
    Scratch scratch;
    write_file(scratch / "in.pdf", pdf);
    std::string command = "qpdf --encrypt '" + user_password + "' 'owner-" + user_password +
                          "' 256 -- '" + (scratch / "in.pdf").string() + "' '" +
                          (scratch / "out.pdf").string() + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // A non-zero status counts as a failure, and that includes the status qpdf gives when it has
    // written a file with warnings.
    if (status != 0 || !std::filesystem::exists(scratch / "out.pdf")) {
        throw std::runtime_error("qpdf could not encrypt the PDF");
    }
    return read_file(scratch / "out.pdf");
}

// ---- DOCX --------------------------------------------------------------------

std::string docx(const DocxContent& content) {
    std::string body;
    int box_id = 1;
    for (const DocxItem& item : content.body) {
        if (const auto* p = std::get_if<DocxParagraph>(&item)) {
            body += paragraph_xml(*p);
        } else if (const auto* t = std::get_if<DocxTable>(&item)) {
            body += table_xml(*t);
        } else {
            body += text_box_xml(std::get<DocxTextBox>(item), box_id++);
        }
    }
    return docx_parts(document_xml(body), content);
}

// ---- archives and hostile files ---------------------------------------------

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    Scratch scratch;
    std::filesystem::path file = scratch / "out.zip";
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) {
        throw std::runtime_error("zip_open failed");
    }
    for (const auto& [name, content] : entries) {
        // The 0 leaves the buffer with the caller. libzip reads it when the archive is closed, so
        // the entries must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8)
                   : -1;
        if (index < 0) {
            // A source belongs to the archive once it has been added; after a failed add it is
            // still ours to free. zip_discard then drops the archive without writing it.
            zip_source_free(source);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed");
        }
        // A fixed time in every entry: the same content makes the same bytes,
        // whenever it is made (the archive's clock ticks every two seconds,
        // and tests upload a document twice to see it refused as a copy).
        zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), FIXED_ENTRY_TIME, 0);
    }
    if (zip_close(z) != 0) {
        // A failed close leaves the archive open, so it still has to be discarded.
        zip_discard(z);
        throw std::runtime_error("zip_close failed");
    }
    return read_file(file);
}

// Makes a small file that unpacks to a large document part: the same paragraph over and over
// compresses very well. The byte count is for the body alone, and the XML around it comes on top.
std::string docx_bomb(std::uint64_t inflated_bytes, bool lying_directory) {
    const std::string paragraph = "<w:p><w:r><w:t>bomb</w:t></w:r></w:p>";
    std::string body;
    // The loop may go past the target by less than one paragraph, so this room is enough to avoid
    // a costly regrowth. With 37 bytes per paragraph and a target of 100, it stops at 111.
    body.reserve(inflated_bytes + paragraph.size());
    while (body.size() < inflated_bytes) body += paragraph;
    std::string bytes = docx_parts(document_xml(body), DocxContent());
    if (lying_directory) {
        const std::string name = "word/document.xml";
        // Looks at each offset for a header of the document part. The bound keeps the fixed fields
        // of both header kinds, the longer of which is 46 bytes, inside the string.
        for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
            // The local header in front of the data: name length at 26, name at 30, unpacked size
            // at 22. Comparing the length as well rules out a longer name that merely starts the
            // same way.
            if (bytes.compare(at, 4, "PK\x03\x04") == 0 && get_u16(bytes, at + 26) == name.size() &&
                bytes.compare(at + 30, name.size(), name) == 0) {
                put_u32(bytes, at + 22, 1024);
            }
            // The central directory repeats the size at 24. Both places get the same 1024, so they
            // agree with each other and the lie shows only when the data is unpacked.
            if (bytes.compare(at, 4, "PK\x01\x02") == 0 && get_u16(bytes, at + 28) == name.size() &&
                bytes.compare(at + 46, name.size(), name) == 0) {
                put_u32(bytes, at + 24, 1024);
            }
        }
    }
    return bytes;
}

// Adds count small entries to a valid document, which has 9 parts of its own, so a count of 1000
// gives 1009 entries. They are not named in the relationships, so the document itself still reads
// as one paragraph.
std::string docx_with_entries(int count) {
    DocxContent content;
    content.body = {DocxParagraph{"Jane Doe"}};
    std::string minimal = docx(content);
    Scratch scratch;
    std::filesystem::path file = scratch / "many.zip";
    write_file(file, minimal);
    int error = 0;
    // Without the create and truncate flags the existing archive is opened and its parts are kept.
    zip_t* z = zip_open(file.c_str(), 0, &error);
    if (!z) throw std::runtime_error("zip_open failed");
    for (int i = 0; i < count; ++i) {
        std::string name = "word/media/extra" + std::to_string(i) + ".txt";
        zip_source_t* source = zip_source_buffer(z, "x", 1, 0);
        if (zip_file_add(z, name.c_str(), source, 0) < 0) {
            zip_source_free(source);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("zip_close failed");
    }
    return read_file(file);
}

std::string encrypted_office_file() {
    // Sectors of 512 bytes after the 512-byte header: 0 the allocation table,
    // 1 the directory, 2..9 EncryptionInfo, 10..17 EncryptedPackage (each
    // 4096 bytes, so both live in ordinary sectors).
    const std::uint32_t FREE = 0xFFFFFFFF, END = 0xFFFFFFFE, FAT = 0xFFFFFFFD;
    // The header plus 18 sectors. Sector s starts at 512 * (s + 1), so the table is at 512, the
    // directory at 1024 and the stream data at 1536.
    std::string file(512 * 19, '\0');
    const unsigned char signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(file.data(), signature, 8);
    auto u16 = [&](std::size_t at, std::uint16_t v) {
        file[at] = static_cast<char>(v & 0xFF);
        file[at + 1] = static_cast<char>(v >> 8);
    };
    u16(24, 0x003E);
    u16(26, 3);
    u16(28, 0xFFFE);
    // Sizes are given as powers of two: 9 means the 512-byte sectors used throughout, and 6 means
    // mini sectors of 64 bytes.
    u16(30, 9);
    u16(32, 6);
    put_u32(file, 44, 1);     // allocation table sectors
    put_u32(file, 48, 1);     // first directory sector
    put_u32(file, 56, 4096);  // mini stream cut-off
    put_u32(file, 60, END);
    put_u32(file, 68, END);
    put_u32(file, 76, 0);  // the allocation table is sector 0
    // The other 108 places for table sectors must be marked free, since a zero would name sector 0
    // again.
    for (std::size_t at = 80; at < 512; at += 4) put_u32(file, at, FREE);

    std::size_t fat = 512;
    for (std::size_t i = 0; i < 128; ++i) put_u32(file, fat + 4 * i, FREE);
    put_u32(file, fat + 0, FAT);
    put_u32(file, fat + 4, END);
    for (std::uint32_t s = 2; s <= 17; ++s) {
        // Each place holds the number of the next sector, which gives two chains: 2 to 9 and 10 to
        // 17. Each is 8 sectors of 512 bytes, the 4096 bytes that the directory states.
        put_u32(file, fat + 4 * s, (s == 9 || s == 17) ? END : s + 1);
    }

    std::size_t dir = 1024;
    // Fills one directory entry of 128 bytes. Child and right are entry numbers, while start is a
    // sector number.
    auto entry = [&](int index, const std::string& name, unsigned char type, std::uint32_t child,
                     std::uint32_t right, std::uint32_t start, std::uint32_t size) {
        std::size_t at = dir + static_cast<std::size_t>(index) * 128;
        // Names are UTF-16 with the low byte first. The high bytes are already zero, which is
        // enough for these ASCII names. The length is in bytes and counts the closing zero: 22 for
        // "Root Entry".
        for (std::size_t i = 0; i < name.size(); ++i) file[at + 2 * i] = name[i];
        u16(at + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
        file[at + 66] = static_cast<char>(type);
        file[at + 67] = 1;  // black
        put_u32(file, at + 68, FREE);
        put_u32(file, at + 72, right);
        put_u32(file, at + 76, child);
        put_u32(file, at + 116, start);
        put_u32(file, at + 120, size);
    };
    // The root points to entry 1, and entry 1 to entry 2 as its right neighbour. The shorter name
    // comes first because the format orders names by length before it compares letters.
    entry(0, "Root Entry", 5, 1, FREE, END, 0);
    entry(1, "EncryptionInfo", 2, FREE, 2, 2, 4096);
    entry(2, "EncryptedPackage", 2, FREE, FREE, 10, 4096);
    // The sector has room for four entries and three are used. The links of the last are set to
    // free, since zeros would point to the root.
    for (std::size_t at = dir + 3 * 128; at < dir + 512; at += 128) {
        put_u32(file, at + 68, FREE);
        put_u32(file, at + 72, FREE);
        put_u32(file, at + 76, FREE);
    }
    // Fills both streams with noise from a fixed seed. The container can be walked and the stream
    // names found, but the contents are not real encryption data.
    std::mt19937 random(3);
    for (std::size_t at = 512 * 3; at < file.size(); ++at) {
        file[at] = static_cast<char>(random() & 0xFF);
    }
    return file;
}

// The same size and seed give the same bytes on each run, as the sequence of mt19937 is laid down
// by the C++ standard.
std::string garbage(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

// The length is rounded down: half of 1001 bytes is 500. A fraction above 1 returns the whole
// input.
std::string truncated(const std::string& bytes, double fraction) {
    return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
}

// Replaces an existing file. A failed open leaves the stream in a failed state too, so the one
// check after the write also catches a missing folder.
void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace test_documents
