#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "extract.h"

namespace parser {

namespace {

// Words are first put into rows (one baseline across the whole page), rows
// are cut into chunks at wide gaps, and the chunks are what columns and cells
// are made of: a chunk never spans a gutter, while a row may.
struct Chunk {
    std::vector<std::size_t> words;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::size_t row = 0;
    double yc() const { return (y0 + y1) / 2; }
};

struct Gutter {
    double x = 0;
    double top = 0, bottom = 0;  // the white run, in page coordinates
};

class PageLayout {
public:
    PageLayout(std::vector<PageWord> words, int page) : _words(std::move(words)), _page(page) {
        build_rows();
    }

    std::vector<Block> blocks() {
        std::vector<std::size_t> all(_chunks.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        std::vector<Block> out;
        segment(all, BlockKind::body, 0, out);
        return out;
    }

private:
    void build_rows() {
        // A damaged or hostile file may hold boxes that are empty, inverted
        // or not finite; they would break the ordering below.
        std::erase_if(_words, [](const PageWord& w) {
            bool finite = std::isfinite(w.x0) && std::isfinite(w.x1) && std::isfinite(w.y0) &&
                          std::isfinite(w.y1) && std::isfinite(w.font_size);
            return !finite || w.text.find_first_not_of(" \t\r\n") == std::string::npos ||
                   w.x1 <= w.x0 || w.y1 <= w.y0 || std::abs(w.x0) > 1e5 || std::abs(w.y0) > 1e5 ||
                   std::abs(w.x1) > 1e5 || std::abs(w.y1) > 1e5;
        });
        std::vector<std::size_t> order(_words.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return center(a) < center(b); });

        // Rows: a word joins the current row when most of its height overlaps
        // the row's running extent and it stands on the row's baseline: a
        // name set large beside a stack of small contact lines spans several
        // of them, but shares its baseline with one at most.
        std::vector<std::vector<std::size_t>> rows;
        double row_y0 = 0, row_y1 = 0;
        for (std::size_t i : order) {
            const PageWord& w = _words[i];
            if (!rows.empty()) {
                double overlap = std::min(w.y1, row_y1) - std::max(w.y0, row_y0);
                double h = std::min(w.y1 - w.y0, row_y1 - row_y0);
                double tall = std::max(w.y1 - w.y0, row_y1 - row_y0);
                bool level =
                    tall < 1.5 * h || std::abs(w.y1 - row_y1) <= 0.25 * (tall - h) + 0.3 * h;
                if (overlap >= 0.5 * h && level) {
                    std::size_t n = rows.back().size();
                    rows.back().push_back(i);
                    row_y0 = (row_y0 * static_cast<double>(n) + w.y0) / static_cast<double>(n + 1);
                    row_y1 = (row_y1 * static_cast<double>(n) + w.y1) / static_cast<double>(n + 1);
                    continue;
                }
            }
            rows.push_back({i});
            row_y0 = w.y0;
            row_y1 = w.y1;
        }

        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::vector<std::size_t>& row = rows[r];
            std::sort(row.begin(), row.end(),
                      [&](std::size_t a, std::size_t b) { return _words[a].x0 < _words[b].x0; });
            // Producers that fake bold print a word twice, a fraction of a
            // point apart: read it once.
            std::vector<std::size_t> kept;
            for (std::size_t i : row) {
                if (!kept.empty()) {
                    const PageWord& p = _words[kept.back()];
                    const PageWord& w = _words[i];
                    if (p.text == w.text && std::abs(p.x0 - w.x0) < 1.5 &&
                        std::abs(p.y0 - w.y0) < 1.5) {
                        continue;
                    }
                }
                kept.push_back(i);
            }
            Chunk chunk;
            for (std::size_t i : kept) {
                const PageWord& w = _words[i];
                if (!chunk.words.empty()) {
                    double size =
                        std::max(3.0, std::min(w.font_size, _words[chunk.words.back()].font_size));
                    if (w.x0 - chunk.x1 > size) {
                        _chunks.push_back(chunk);
                        chunk = Chunk{};
                    }
                }
                if (chunk.words.empty()) {
                    chunk.x0 = w.x0;
                    chunk.y0 = w.y0;
                    chunk.x1 = w.x1;
                    chunk.y1 = w.y1;
                    chunk.row = r;
                }
                chunk.words.push_back(i);
                chunk.x0 = std::min(chunk.x0, w.x0);
                chunk.x1 = std::max(chunk.x1, w.x1);
                chunk.y0 = std::min(chunk.y0, w.y0);
                chunk.y1 = std::max(chunk.y1, w.y1);
            }
            if (!chunk.words.empty()) {
                _chunks.push_back(chunk);
            }
        }
    }

    double center(std::size_t i) const { return (_words[i].y0 + _words[i].y1) / 2; }

    std::size_t row_count(const std::vector<std::size_t>& chunks) const {
        std::set<std::size_t> rows;
        for (std::size_t c : chunks) rows.insert(_chunks[c].row);
        return rows.size();
    }

    double typical_height(const std::vector<std::size_t>& chunks) const {
        std::vector<double> h;
        for (std::size_t c : chunks) h.push_back(_chunks[c].y1 - _chunks[c].y0);
        if (h.empty()) return 10;
        std::nth_element(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() / 2), h.end());
        return h[h.size() / 2];
    }

    // Candidate gutters of a region, longest white run first: x positions
    // that no chunk crosses over a long stretch, with at least three rows of
    // text on either side within that stretch.
    std::vector<Gutter> gutters(const std::vector<std::size_t>& region) const {
        std::vector<Gutter> found;
        // The search costs chunks x positions x runs; a page of thousands of
        // chunks (a dense table, a hostile file) is read in rows instead.
        if (region.size() < 6 || region.size() > 2500) return found;
        double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
        for (std::size_t c : region) {
            left = std::min(left, _chunks[c].x0);
            right = std::max(right, _chunks[c].x1);
            top = std::min(top, _chunks[c].y0);
            bottom = std::max(bottom, _chunks[c].y1);
        }
        double min_run = 4 * typical_height(region);
        // Every 2 points across a page; a region wider than a page (a poster,
        // an odd file) is searched at most 1000 times.
        const double step = std::max(2.0, (right - left) / 1000);
        for (double x = left + 4; x < right - 4; x += step) {
            std::vector<std::pair<double, double>> crossing;
            for (std::size_t c : region) {
                if (_chunks[c].x0 - 2 < x && x < _chunks[c].x1 + 2) {
                    crossing.emplace_back(_chunks[c].y0, _chunks[c].y1);
                }
            }
            std::sort(crossing.begin(), crossing.end());
            double at = top;
            auto consider = [&](double a, double b) {
                if (b - a < min_run) return;
                std::set<std::size_t> left_rows, right_rows;
                for (std::size_t c : region) {
                    const Chunk& ch = _chunks[c];
                    if (ch.yc() <= a || ch.yc() >= b) continue;
                    if (ch.x1 <= x) left_rows.insert(ch.row);
                    if (ch.x0 >= x) right_rows.insert(ch.row);
                }
                if (left_rows.size() >= 3 && right_rows.size() >= 3) {
                    found.push_back({x, a, b});
                }
            };
            for (const auto& [y0, y1] : crossing) {
                if (y0 > at) consider(at, y0);
                at = std::max(at, y1);
            }
            if (bottom > at) consider(at, bottom);
        }
        // Neighbouring x positions see the same white run: keep the middle
        // one of each such stretch.
        std::vector<Gutter> merged;
        for (std::size_t i = 0; i < found.size();) {
            std::size_t j = i;
            while (j + 1 < found.size() && found[j + 1].x - found[j].x <= step + 0.5 &&
                   std::abs(found[j + 1].top - found[i].top) < 1 &&
                   std::abs(found[j + 1].bottom - found[i].bottom) < 1) {
                ++j;
            }
            Gutter g = found[i];
            g.x = (found[i].x + found[j].x) / 2;
            merged.push_back(g);
            i = j + 1;
        }
        std::stable_sort(merged.begin(), merged.end(), [](const Gutter& a, const Gutter& b) {
            return a.bottom - a.top > b.bottom - b.top;
        });
        return merged;
    }

    // Share of `side`'s rows that stand level with a chunk of `other`: near
    // 1 for a table's rows or for dates beside their lines, lower for two
    // columns, whose lines keep their own pitch.
    double alignment(const std::vector<std::size_t>& side,
                     const std::vector<std::size_t>& other) const {
        std::map<std::size_t, bool> rows;
        for (std::size_t c : side) {
            bool level = false;
            for (std::size_t o : other) {
                double overlap =
                    std::min(_chunks[c].y1, _chunks[o].y1) - std::max(_chunks[c].y0, _chunks[o].y0);
                double h = std::min(_chunks[c].y1 - _chunks[c].y0, _chunks[o].y1 - _chunks[o].y0);
                if (overlap >= 0.5 * h) {
                    level = true;
                    break;
                }
            }
            rows[_chunks[c].row] = rows[_chunks[c].row] || level;
        }
        if (rows.empty()) return 0;
        std::size_t level = 0;
        for (const auto& [row, is_level] : rows) level += is_level ? 1 : 0;
        return static_cast<double>(level) / static_cast<double>(rows.size());
    }

    // The chunks' rows, top to bottom, as (top, bottom) spans.
    std::vector<std::pair<double, double>> row_spans(const std::vector<std::size_t>& chunks) const {
        std::map<std::size_t, std::pair<double, double>> rows;
        for (std::size_t c : chunks) {
            auto [it, inserted] = rows.try_emplace(_chunks[c].row, _chunks[c].y0, _chunks[c].y1);
            if (!inserted) {
                it->second.first = std::min(it->second.first, _chunks[c].y0);
                it->second.second = std::max(it->second.second, _chunks[c].y1);
            }
        }
        std::vector<std::pair<double, double>> spans;
        for (const auto& [row, span] : rows) spans.push_back(span);
        std::sort(spans.begin(), spans.end());
        return spans;
    }

    // Tops of the cells on one side: rows that follow each other at line
    // pitch belong to one cell.
    std::vector<double> cell_tops(const std::vector<std::size_t>& side) const {
        std::vector<std::pair<double, double>> spans = row_spans(side);
        std::vector<double> tops;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            double h = spans[i].second - spans[i].first;
            if (i == 0 || spans[i].first - spans[i - 1].second > 0.6 * h) {
                tops.push_back(spans[i].first);
            }
        }
        return tops;
    }

    void segment(const std::vector<std::size_t>& region, BlockKind kind, int depth,
                 std::vector<Block>& out) {
        if (region.empty()) return;
        if (depth < 8) {
            for (const Gutter& g : gutters(region)) {
                if (split(region, g, kind, depth, out)) return;
            }
        }
        Block block;
        block.kind = kind;
        block.lines = lines_of(region);
        if (!block.lines.empty()) out.push_back(std::move(block));
    }

    bool split(const std::vector<std::size_t>& region, const Gutter& g, BlockKind kind, int depth,
               std::vector<Block>& out) {
        std::vector<std::size_t> above, left, right, below;
        for (std::size_t c : region) {
            const Chunk& ch = _chunks[c];
            if (ch.yc() <= g.top) {
                above.push_back(c);
            } else if (ch.yc() >= g.bottom) {
                below.push_back(c);
            } else if (ch.x1 <= g.x) {
                left.push_back(c);
            } else {
                right.push_back(c);
            }
        }
        // A header that stops short of the gutter (a name, a short contact
        // line) stands over both columns, not at the head of one.
        double h = typical_height(region);
        lift_header(left, top_of(right), h, above);
        lift_header(right, top_of(left), h, above);
        // So does a heading under one side that the other side's lines
        // never reach down to: the next section's, after a table.
        lower_footer(left, bottom_of(right), h, below);
        lower_footer(right, bottom_of(left), h, below);
        if (row_count(left) < 3 || row_count(right) < 3) return false;

        bool left_smaller = row_count(left) <= row_count(right);
        const std::vector<std::size_t>& anchor = left_smaller ? left : right;
        const std::vector<std::size_t>& other = left_smaller ? right : left;
        bool rows_level = alignment(anchor, other) >= 0.85;
        std::vector<double> tops = cell_tops(anchor);
        if (rows_level && tops.size() == row_count(anchor)) {
            // One line per row on the lesser side beside the other's rows:
            // dates or labels that belong to the line they stand level with.
            return false;
        }
        if (rows_level && !left_smaller && width(anchor) < 0.35 * width(region) &&
            flush_right_or_dates(anchor, right_of(region))) {
            // Short pieces on the right, level with lines on the left: dates
            // and places set flush right on a job or degree line. Listed
            // one under the other they look like a table's cell, yet each
            // belongs to its own line.
            return false;
        }
        // Two columns set in one font keep level rows too; what tells a table
        // is that its cells start together on both sides, while a column's
        // paragraphs start wherever its own text ends.
        bool table = rows_level && shared_tops(tops, cell_tops(other), h) >= 0.7;

        segment(above, kind, depth + 1, out);
        if (table) {
            // Rows start where the lesser side's cells start. A heading that
            // stands over one column alone before the first full row is not
            // a row of the table.
            // Lines of the other side above the lesser side's first cell (a
            // section's heading over the entries beside a column of dates)
            // come before the table, not in its first row.
            std::vector<std::vector<std::size_t>> cells(tops.size() * 2);
            std::vector<std::size_t> lead;
            const auto place = [&](std::size_t c, std::size_t column) {
                if (_chunks[c].y1 < tops.front() - 0.25 * h) {
                    lead.push_back(c);
                    return;
                }
                cells[band(tops, _chunks[c].yc()) * 2 + column].push_back(c);
            };
            for (std::size_t c : left) place(c, 0);
            for (std::size_t c : right) place(c, 1);
            segment(lead, kind, depth + 1, out);
            std::size_t first = 0, last = tops.size();
            while (first < last && (cells[2 * first].empty() || cells[2 * first + 1].empty())) {
                ++first;
            }
            while (last > first && (cells[2 * last - 2].empty() || cells[2 * last - 1].empty())) {
                --last;
            }
            auto plain = [&](std::size_t from, std::size_t to) {
                std::vector<std::size_t> rest;
                for (std::size_t i = 2 * from; i < 2 * to; ++i) {
                    rest.insert(rest.end(), cells[i].begin(), cells[i].end());
                }
                segment(rest, kind, depth + 1, out);
            };
            plain(0, first);
            for (std::size_t i = 2 * first; i < 2 * last; ++i) {
                Block block;
                block.kind = BlockKind::table_cell;
                block.lines = lines_of(cells[i]);
                for (Line& line : block.lines) {
                    line.table_row = static_cast<int>(i / 2 - first);
                    line.table_column = static_cast<int>(i % 2);
                }
                if (!block.lines.empty()) out.push_back(std::move(block));
            }
            plain(std::max(first, last), tops.size());
        } else {
            double left_width = width(left), right_width = width(right);
            BlockKind left_kind = kind, right_kind = kind;
            if (left_width < 0.62 * right_width) left_kind = BlockKind::sidebar;
            if (right_width < 0.62 * left_width) right_kind = BlockKind::sidebar;
            segment(left, left_kind, depth + 1, out);
            segment(right, right_kind, depth + 1, out);
        }
        segment(below, kind, depth + 1, out);
        return true;
    }

    // Short pieces, each either a date or set flush against the region's
    // right edge (a place, a date).
    bool flush_right_or_dates(const std::vector<std::size_t>& side, double right_edge) const {
        for (std::size_t c : side) {
            if (chunk_chars(c) > 28) return false;
            if (_chunks[c].x1 >= right_edge - 3) continue;
            std::string text;
            for (std::size_t w : _chunks[c].words) text += _words[w].text + " ";
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            bool digit = std::any_of(text.begin(), text.end(),
                                     [](char ch) { return ch >= '0' && ch <= '9'; });
            if (!digit && text.find("present") == std::string::npos &&
                text.find("current") == std::string::npos &&
                text.find("now") == std::string::npos && text.find("today") == std::string::npos) {
                return false;
            }
        }
        return true;
    }

    std::size_t chunk_chars(std::size_t c) const {
        std::size_t n = 0;
        for (std::size_t w : _chunks[c].words) n += _words[w].text.size() + 1;
        return n;
    }

    double right_of(const std::vector<std::size_t>& chunks) const {
        double right = -1e9;
        for (std::size_t c : chunks) right = std::max(right, _chunks[c].x1);
        return right;
    }

    double top_of(const std::vector<std::size_t>& chunks) const {
        double top = 1e9;
        for (std::size_t c : chunks) top = std::min(top, _chunks[c].y0);
        return top;
    }

    double bottom_of(const std::vector<std::size_t>& chunks) const {
        double bottom = -1e9;
        for (std::size_t c : chunks) bottom = std::max(bottom, _chunks[c].y1);
        return bottom;
    }

    // Moves the last rows of `side`, a few at most, that start below
    // `other_bottom` to `below` when a blank line parts them from the rest of
    // their side.
    void lower_footer(std::vector<std::size_t>& side, double other_bottom, double h,
                      std::vector<std::size_t>& below) const {
        std::vector<std::pair<double, double>> spans = row_spans(side);
        double cut = 1e9;
        for (std::size_t i = spans.size(); i-- > 1;) {
            if (spans.size() - i > 3) break;
            if (spans[i].first > other_bottom && spans[i].first - spans[i - 1].second >= h) {
                cut = spans[i].first;
            }
        }
        if (cut == 1e9) return;
        std::vector<std::size_t> kept;
        for (std::size_t c : side) {
            (_chunks[c].y0 >= cut - 0.01 ? below : kept).push_back(c);
        }
        side = std::move(kept);
    }

    // Moves the rows of `side` that end above `other_top`, the first row of
    // the other side, to `above` when a blank line parts them from the rest
    // of their side.
    void lift_header(std::vector<std::size_t>& side, double other_top, double h,
                     std::vector<std::size_t>& above) const {
        std::vector<std::pair<double, double>> spans = row_spans(side);
        double cut = -1e9;
        for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
            if (spans[i].second < other_top && spans[i + 1].first - spans[i].second >= h) {
                cut = spans[i].second;
            }
        }
        if (cut == -1e9) return;
        std::vector<std::size_t> kept;
        for (std::size_t c : side) {
            (_chunks[c].y1 <= cut + 0.01 ? above : kept).push_back(c);
        }
        side = std::move(kept);
    }

    // Share of the cells after the first on one side whose top has a cell
    // top of the other side level with it.
    static double shared_tops(const std::vector<double>& tops, const std::vector<double>& other,
                              double row_height) {
        if (tops.size() < 2) return 0;
        std::size_t shared = 0;
        for (std::size_t i = 1; i < tops.size(); ++i) {
            for (double t : other) {
                if (std::abs(t - tops[i]) < 0.5 * row_height) {
                    ++shared;
                    break;
                }
            }
        }
        return static_cast<double>(shared) / static_cast<double>(tops.size() - 1);
    }

    static std::size_t band(const std::vector<double>& tops, double y) {
        std::size_t b = 0;
        while (b + 1 < tops.size() && y >= tops[b + 1]) ++b;
        return b;
    }

    double width(const std::vector<std::size_t>& chunks) const {
        double x0 = 1e9, x1 = -1e9;
        for (std::size_t c : chunks) {
            x0 = std::min(x0, _chunks[c].x0);
            x1 = std::max(x1, _chunks[c].x1);
        }
        return chunks.empty() ? 0 : x1 - x0;
    }

    // Headings set with wide letter spacing ("E X P E R I E N C E") come out
    // one word per letter. For a line made mostly of such letters, the gap
    // above which a blank stands (wider than the letters' own spacing); 0
    // for ordinary lines.
    double letter_spacing(const std::vector<std::size_t>& order) const {
        if (order.size() < 4) return 0;
        std::size_t single = 0;
        for (std::size_t i : order) {
            const std::string& t = _words[i].text;
            int32_t at = 0, n = static_cast<int32_t>(t.size());
            UChar32 c;
            U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), at, n, c);
            if (at == n && c > 0 && u_isalnum(c)) ++single;
        }
        if (single * 10 < order.size() * 8) return 0;
        std::vector<double> gaps;
        for (std::size_t k = 1; k < order.size(); ++k) {
            gaps.push_back(_words[order[k]].x0 - _words[order[k - 1]].x1);
        }
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                         gaps.end());
        double median = std::max(0.0, gaps[gaps.size() / 2]);
        return median * 1.8 + 0.1 * std::max(_words[order.front()].font_size, 1.0);
    }

    std::vector<Line> lines_of(const std::vector<std::size_t>& chunks) const {
        std::map<std::size_t, std::vector<std::size_t>> by_row;
        for (std::size_t c : chunks) by_row[_chunks[c].row].push_back(c);
        std::vector<Line> lines;
        for (auto& [row, members] : by_row) {
            std::sort(members.begin(), members.end(),
                      [&](std::size_t a, std::size_t b) { return _chunks[a].x0 < _chunks[b].x0; });
            std::string text;
            std::size_t bold_bytes = 0, bytes = 0;
            std::map<double, std::size_t> by_size;
            Line line;
            line.page = _page;
            line.x0 = line.y0 = 1e9;
            line.x1 = line.y1 = -1e9;
            std::vector<std::size_t> order;
            std::set<std::size_t> chunk_starts;  // words that open a chunk: a wide gap before
            for (std::size_t c : members) {
                chunk_starts.insert(_chunks[c].words.front());
                order.insert(order.end(), _chunks[c].words.begin(), _chunks[c].words.end());
            }
            double letter_gap = letter_spacing(order);
            const PageWord* previous = nullptr;
            for (std::size_t i : order) {
                const PageWord& w = _words[i];
                if (previous) {
                    double gap = w.x0 - previous->x1;
                    if (letter_gap > 0) {
                        if (gap > letter_gap) text += ' ';
                    } else if (previous->space_after || chunk_starts.count(i) ||
                               (!w.spacing_known && gap > 0.2 * std::max(w.font_size, 1.0))) {
                        text += ' ';
                    }
                }
                text += w.text;
                bytes += w.text.size();
                if (w.bold) bold_bytes += w.text.size();
                by_size[std::round(w.font_size * 2) / 2] += w.text.size();
                line.x0 = std::min(line.x0, w.x0);
                line.y0 = std::min(line.y0, w.y0);
                line.x1 = std::max(line.x1, w.x1);
                line.y1 = std::max(line.y1, w.y1);
                previous = &w;
            }
            line.text = normalise_text(text);
            if (line.text.empty()) continue;
            line.bold = bold_bytes * 2 > bytes;
            std::size_t best = 0;
            for (const auto& [size, n] : by_size) {
                if (n > best) {
                    best = n;
                    line.font_size = size;
                }
            }
            lines.push_back(std::move(line));
        }
        std::stable_sort(lines.begin(), lines.end(),
                         [](const Line& a, const Line& b) { return a.y0 + a.y1 < b.y0 + b.y1; });
        return lines;
    }

    std::vector<PageWord> _words;
    int _page;
    std::vector<Chunk> _chunks;
};

}  // namespace

std::vector<Block> layout_page(std::vector<PageWord> words, int page) {
    PageLayout layout(std::move(words), page);
    return layout.blocks();
}

}  // namespace parser
