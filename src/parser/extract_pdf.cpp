#include "extract.h"

namespace parser {

// The PDF reader lands in the next change; until then a PDF is refused
// rather than misread.
Failure extract_pdf(const std::filesystem::path&, const ExtractOptions&, Document&,
                    std::string& detail) {
    detail = "PDF reading is not built yet";
    return Failure::damaged;
}

}  // namespace parser
