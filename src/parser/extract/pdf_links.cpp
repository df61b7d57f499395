// The PDF's link annotations, read through poppler's GLib interface (its C++
// interface does not show annotations). A profile is often printed as a
// handle after an icon ("in/anne-dubois") while the full address lives only
// in the link over it; the line under a link carries the link's target.
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "pdf_links.h"

namespace parser {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

}  // namespace

std::vector<std::vector<PageLink>> read_pdf_links(const std::filesystem::path& file,
                                                  int max_pages) {
    std::vector<std::vector<PageLink>> out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new(data.data(), data.size()));
    GError* error = nullptr;
    std::unique_ptr<PopplerDocument, GObjectUnref> doc(
        poppler_document_new_from_bytes(bytes.get(), nullptr, &error));
    if (error) g_error_free(error);
    if (!doc) return out;
    const int pages = std::min(poppler_document_get_n_pages(doc.get()), max_pages);
    out.resize(static_cast<std::size_t>(std::max(pages, 0)));
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<PopplerPage, GObjectUnref> page(poppler_document_get_page(doc.get(), i));
        if (!page) continue;
        double width = 0, height = 0;
        poppler_page_get_size(page.get(), &width, &height);
        GList* mapping = poppler_page_get_link_mapping(page.get());
        for (GList* l = mapping; l; l = l->next) {
            const auto* m = static_cast<const PopplerLinkMapping*>(l->data);
            if (!m->action || m->action->type != POPPLER_ACTION_URI || !m->action->uri.uri)
                continue;
            std::string uri = m->action->uri.uri;
            if (uri.empty() || uri.size() > 2048) continue;
            // Annotation rectangles count from the page's bottom edge.
            PageLink link;
            link.x0 = std::min(m->area.x1, m->area.x2);
            link.x1 = std::max(m->area.x1, m->area.x2);
            link.y0 = height - std::max(m->area.y1, m->area.y2);
            link.y1 = height - std::min(m->area.y1, m->area.y2);
            link.uri = std::move(uri);
            out[static_cast<std::size_t>(i)].push_back(std::move(link));
        }
        poppler_page_free_link_mapping(mapping);
    }
    return out;
}

void attach_links(std::vector<Block>& blocks, const std::vector<PageLink>& links) {
    if (links.empty()) return;
    for (Block& block : blocks) {
        for (Line& line : block.lines) {
            for (const PageLink& link : links) {
                // The link's box and the line's overlap across and hold the
                // line's middle height.
                const double middle = (line.y0 + line.y1) / 2;
                const bool across = link.x0 < line.x1 && link.x1 > line.x0;
                const bool level = middle >= link.y0 - 1 && middle <= link.y1 + 1;
                if (across && level &&
                    std::find(line.links.begin(), line.links.end(), link.uri) == line.links.end())
                    line.links.push_back(link.uri);
            }
        }
    }
}

}  // namespace parser
