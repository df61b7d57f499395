// parse_resume_file: the whole road from a file to its record in the calling
// process. The kind comes from the content alone; a name or extension that
// lies does not matter.
#include <array>
#include <fstream>

#include "extract/extract.h"
#include "fields/fields.h"
#include "parser.h"

namespace parser {

ParseOutcome parse_resume_file(const std::filesystem::path& file, const ParseOptions& options) {
    ParseOutcome outcome;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        outcome.failure = Failure::damaged;
        outcome.detail = "the file cannot be read";
        return outcome;
    }
    std::array<char, 8192> head{};
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    in.close();
    const DocumentKind kind = sniff_document_kind(std::string_view(head.data(), got));

    ExtractOptions extract_options;
    extract_options.allow_ocr = options.allow_ocr;
    Document document;
    outcome.failure = extract_document(file, kind, extract_options, document, outcome.detail);
    if (outcome.failure != Failure::none) return outcome;

    FieldOptions field_options;
    field_options.reference_month = options.reference_month;
    outcome.record = parse_fields(document, field_options);
    return outcome;
}

void prepare_parsing(const ParseOptions& options) {
    prepare_readers(options.allow_ocr);
    // A small resume that passes through every part of the field parser:
    // headings, a name, contact details and a phone number, dates, places,
    // accented text (ICU's normaliser) and skills.
    Document document;
    document.source = TextSource::docx;
    document.page_count = 1;
    Block block;
    const auto add = [&block](const char* text, bool bold = false, double size = 11) {
        Line line;
        line.text = text;
        line.bold = bold;
        line.font_size = size;
        line.heading_style = bold;
        block.lines.push_back(line);
    };
    add("Zoë Müller", true, 18);
    add("zoe.muller@example.com | +44 20 7946 0958 | Zürich, Switzerland");
    add("linkedin.com/in/zoe-muller | github.com/zoemuller");
    add("Summary", true);
    add("Engineer with 8 years of experience. Notice period: 30 days.");
    add("Experience", true);
    add("Senior Software Engineer, Acme Ltd", true);
    add("Jan 2020 – Present");
    add("• Built services in C++ and Python on Kubernetes");
    add("Education", true);
    add("B.Sc. Computer Science, University of Manchester, 2012 – 2015");
    add("Projects", true);
    add("Ledger – github.com/zoemuller/ledger");
    add("Certifications", true);
    add("AWS Certified Solutions Architect, Amazon, 2021");
    add("Skills", true);
    add("Languages: C++, C#, SQL, Go; Tools: Docker, Git");
    document.blocks.push_back(std::move(block));
    finish_document(document);
    FieldOptions field_options;
    field_options.reference_month = "2024-01";
    (void)parse_fields(document, field_options);
}

}  // namespace parser
