// Tables of three or more columns that the layout reads as columns side by
// side: a column of periods, one of roles and employers, one of highlights,
// each a block of its own, one after the other. Where the lines of the first
// block each stand level with a line of the blocks right of it, the blocks
// are one table, and its rows are the bands that the first block's lines
// start: each band is read across, so that a period comes with its role and
// its highlights again.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace parser::fields {

namespace {

struct Span {
    std::size_t begin = 0, end = 0;  // lines [begin, end) of one block
    double x0 = 1e9, x1 = -1e9;
};

bool level(const Line& a, const Line& b) {
    return a.page == b.page && std::abs(a.y0 - b.y0) < std::max(2.0, 0.3 * a.font_size);
}

// A line that opens with a range, or with a date and a dash whose end the
// narrow column wrapped onto the next line ("febrero 2024 – actu-").
bool opens_period(std::string_view text) {
    if (const auto r = find_date_range(text); r && r->begin == 0) return true;
    const auto dates = find_dates(text, true);
    if (dates.empty() || dates.front().begin != 0) return false;
    std::size_t at = dates.front().end;
    while (at < text.size() && text[at] == ' ') ++at;
    for (const std::string_view dash : {"–", "—", "-"})
        if (text.substr(at, dash.size()) == dash) return true;
    return false;
}

}  // namespace

void apply_side_columns(std::vector<TextLine>& all) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < all.size();) {
        Span s;
        s.begin = i;
        while (i < all.size() && all[i].block == all[s.begin].block) {
            s.x0 = std::min(s.x0, all[i].line->x0);
            s.x1 = std::max(s.x1, all[i].line->x1);
            ++i;
        }
        s.end = i;
        spans.push_back(s);
    }
    std::vector<TextLine> out;
    out.reserve(all.size());
    for (std::size_t k = 0; k < spans.size();) {
        const Span& a = spans[k];
        const Line& first = *all[a.begin].line;
        const bool laid_out = first.x1 > 0 && first.table_row < 0 &&
                              all[a.begin].kind != BlockKind::page_header &&
                              all[a.begin].kind != BlockKind::page_footer;
        // The blocks right of the first, each level with it at two rows at
        // least: its columns.
        // The first block's lines stand apart, a row's height or more
        // between them (a sidebar's lines follow each other at line pitch).
        bool sparse = a.end - a.begin >= 2;
        if (sparse) {
            int apart = 0;
            for (std::size_t i = a.begin + 1; i < a.end; ++i) {
                const Line& p = *all[i - 1].line;
                const Line& q = *all[i].line;
                if (q.page != p.page || q.y0 - p.y1 > 1.2 * std::max(p.y1 - p.y0, 1.0)) ++apart;
            }
            sparse = apart * 10 >= static_cast<int>(a.end - a.begin - 1) * 6;
        }
        // A first block of periods may hold more than one line per row (a
        // range wrapped in a narrow column, a title under it): its lines
        // that open with a range start the rows then.
        std::vector<std::size_t> periods;
        if (laid_out)
            for (std::size_t i = a.begin; i < a.end; ++i)
                if (opens_period(all[i].text)) periods.push_back(i);
        if (periods.size() < 2) periods.clear();
        // The blocks right of the first, each level with it at two rows at
        // least: its columns. Blocks between them that are not (a line
        // under the table) are read after it.
        std::vector<std::size_t> columns, skipped;
        if (laid_out && (sparse || !periods.empty())) {
            double right_edge = a.x1;
            for (std::size_t m = k + 1; m < spans.size() && m <= k + 6; ++m) {
                const Span& b = spans[m];
                if (all[b.begin].line->page != first.page) break;
                int levelled = 0;
                for (std::size_t i = a.begin; i < a.end; ++i)
                    for (std::size_t j = b.begin; j < b.end; ++j)
                        if (level(*all[i].line, *all[j].line)) {
                            ++levelled;
                            break;
                        }
                const bool column = b.x0 >= right_edge - 1 && all[b.begin].line->table_row < 0 &&
                                    levelled >= 2 &&
                                    levelled * 10 >= static_cast<int>(a.end - a.begin) * 6;
                if (column) {
                    columns.push_back(m);
                    right_edge = b.x1;
                } else {
                    skipped.push_back(m);
                }
            }
        }
        if (columns.empty()) {
            for (std::size_t i = a.begin; i < a.end; ++i) out.push_back(std::move(all[i]));
            ++k;
            continue;
        }
        while (!skipped.empty() && skipped.back() > columns.back()) skipped.pop_back();
        // The table's lines read as one block of the columns' kind.
        const int block = all[spans[columns.front()].begin].block;
        const BlockKind kind = all[spans[columns.front()].begin].kind;
        // Bands start at the first block's lines; a line of another block
        // belongs to the last band that starts at or above it.
        std::vector<double> tops;
        if (!periods.empty())
            for (const std::size_t i : periods) tops.push_back(all[i].line->y0);
        else
            for (std::size_t i = a.begin; i < a.end; ++i) tops.push_back(all[i].line->y0);
        const auto band_of = [&](double y) {
            std::size_t band = 0;
            while (band + 1 < tops.size() && y >= tops[band + 1] - 2) ++band;
            return band;
        };
        std::vector<std::vector<std::size_t>> bands(tops.size());
        std::vector<std::size_t> before;  // lines above the first band
        for (std::size_t i = a.begin; i < a.end; ++i) {
            if (all[i].line->y0 < tops.front() - 2)
                before.push_back(i);
            else
                bands[band_of(all[i].line->y0)].push_back(i);
        }
        for (const std::size_t m : columns)
            for (std::size_t j = spans[m].begin; j < spans[m].end; ++j) {
                if (all[j].line->y0 < tops.front() - 2)
                    before.push_back(j);
                else
                    bands[band_of(all[j].line->y0)].push_back(j);
            }
        const auto put = [&](std::size_t j) {
            all[j].block = block;
            all[j].kind = kind;
            out.push_back(std::move(all[j]));
        };
        for (const std::size_t j : before) put(j);
        for (const auto& band : bands)
            for (const std::size_t j : band) put(j);
        for (const std::size_t m : skipped)
            for (std::size_t j = spans[m].begin; j < spans[m].end; ++j)
                out.push_back(std::move(all[j]));
        k = columns.back() + 1;
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k].order = static_cast<int>(k);
    all = std::move(out);
}

}  // namespace parser::fields
