#pragma once
// Link annotations of a PDF (where a click on the page leads) and their
// attachment to the lines they cover; the PDF reader calls both.

#include <filesystem>
#include <string>
#include <vector>

#include "document.h"

namespace parser {

// One link annotation: its box in points from the page's top-left corner,
// and the URI it opens.
struct PageLink {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string uri;
};

// The URI links of the first `max_pages` pages, one list a page; empty when
// the file cannot be read this way (the text reader decides what that means).
std::vector<std::vector<PageLink>> read_pdf_links(const std::filesystem::path& file, int max_pages);

// Adds each link's URI to the lines its box covers.
void attach_links(std::vector<Block>& blocks, const std::vector<PageLink>& links);

}  // namespace parser
