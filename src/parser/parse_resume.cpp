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
    bool resume_like = true;
    outcome.record = parse_fields(document, field_options, &resume_like);
    if (!resume_like) {
        outcome.failure = Failure::not_a_resume;
        outcome.record = nlohmann::json();
    }
    return outcome;
}

}  // namespace parser
