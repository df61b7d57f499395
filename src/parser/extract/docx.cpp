/*
 * Turns a DOCX archive into a Document by walking its XML parts in reading order. extract_docx
 * opens the zip and hands it to read_docx, which checks the caps, follows the relationship parts
 * to the main part, loads the styles, then lets one Reader walk headers, body and footers into the
 * same Document before finish_document completes it. Two things are shared along the way: the byte
 * budget in Archive, and the Reader's running state (line order, current cell, margin lines
 * already seen). Styles must be loaded before the Reader walks, and a part's link table must be
 * set before that part is read. A refusal inside Archive::read is thrown and becomes a Failure in
 * extract_docx.
 */
#include <zip.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <vector>

#include "extract.h"

namespace parser {

namespace {

// ---- the archive, with the size and entry caps ------------------------------

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which suits an archive opened
    // read-only.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Thrown by Archive::read from any depth of the reading, so that its ordinary return value has to
// tell apart just "here is the data" and "there is no such entry".
struct Refusal {
    Failure failure;
    std::string detail;
};

// One Archive serves the whole document. Copying is forbidden because a copy would carry its own
// budget, and the two together could inflate more than the limit.
class Archive {
public:
    Archive(zip_t* z, std::uint64_t budget) : _zip(z), _budget(budget) {}
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool has(const std::string& name) const { return locate(name) >= 0; }

    // The entry inflated, counting against the budget shared by every entry
    // read: the sizes in the directory may lie, so the count is of the bytes
    // that really come out.
    std::optional<std::string> read(const std::string& name) {
        // A missing entry is an ordinary answer, not a failure: relationship parts and
        // docProps/app.xml may be absent. The caller decides whether it can go on without the
        // part.
        zip_int64_t index = locate(name);
        if (index < 0) {
            return std::nullopt;
        }
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(_zip, static_cast<zip_uint64_t>(index), 0));
        if (!file) {
            int code = zip_error_code_zip(zip_get_error(_zip));
            if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD ||
                code == ZIP_ER_ENCRNOTSUPP) {
                throw Refusal{Failure::encrypted, "the document is password-protected"};
            }
            throw Refusal{Failure::damaged, "the archive entry " + name + " cannot be opened"};
        }
        std::string data;
        char buffer[64 * 1024];
        for (;;) {
            zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
            if (n < 0) {
                throw Refusal{Failure::damaged, "the archive entry " + name + " is damaged"};
            }
            if (n == 0) {
                break;
            }
            // Tested before the subtraction because the budget is unsigned and would wrap round to
            // a huge allowance. With 100 bytes left, a piece of 60 leaves 40, and a second piece
            // of 60 is refused before it is appended. Data that ends exactly on the limit passes.
            if (static_cast<std::uint64_t>(n) > _budget) {
                throw Refusal{Failure::too_large, "the document inflates past its size limit"};
            }
            _budget -= static_cast<std::uint64_t>(n);
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

private:
    // The exact name is tried first and wins when two entries differ only in case. The second
    // search finds parts whose relationship target is spelled in another case than the entry.
    zip_int64_t locate(const std::string& name) const {
        zip_int64_t index = zip_name_locate(_zip, name.c_str(), 0);
        if (index < 0) {
            index = zip_name_locate(_zip, name.c_str(), ZIP_FL_NOCASE);
        }
        return index;
    }

    zip_t* _zip;  // owned by the caller
    // Bytes that may still be inflated. It only falls: an entry read twice is charged twice.
    std::uint64_t _budget;
};

// ---- XML by local names (documents differ in their namespace prefixes) ------

std::string_view local_name(const char* name) {
    // "w:p" gives "p", and a name without a prefix is returned whole. The view points into the XML
    // tree, so it is valid only as long as the document it came from.
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The type test keeps out text, comments and the empty node, so a failed lookup can be passed in
// without a check.
bool is(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

// Looks at direct children only and takes the first match. The empty node returned otherwise has
// no children or attributes, which is why calls can be nested, as in child(child(tc, "tcPr"),
// "gridSpan"), without testing each step.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node c : node.children()) {
        if (is(c, name)) {
            return c;
        }
    }
    return {};
}

// Null means the attribute is absent, while a present but empty one gives "". Because the prefix
// is ignored, "id" matches r:id and "val" matches w:val. The pointer belongs to the XML tree and
// must not outlive it.
const char* attr(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == name) {
            return a.value();
        }
    }
    return nullptr;
}

// A toggle property such as <w:b/> or <w:b w:val="false"/>.
std::optional<bool> toggle(const pugi::xml_node& props, std::string_view name) {
    // Absent and switched off are different answers: nullopt lets an inherited value through,
    // while false stops it. A run with <w:b w:val="0"/> in a bold style is therefore not bold.
    pugi::xml_node n = child(props, name);
    if (!n) {
        return std::nullopt;
    }
    const char* v = attr(n, "val");
    if (!v) {
        return true;
    }
    std::string_view s(v);
    return !(s == "0" || s == "false" || s == "off" || s == "none");
}

std::optional<double> half_points(const pugi::xml_node& props) {
    pugi::xml_node n = child(props, "sz");
    const char* v = n ? attr(n, "val") : nullptr;
    if (!v) {
        return std::nullopt;
    }
    char* end = nullptr;
    double hp = std::strtod(v, &end);
    // The value counts half points, so "21" gives 10.5. Text that is no number, zero, negative
    // values and anything above 4000 count as unset, and the size is then inherited.
    if (end == v || hp <= 0 || hp > 4000) {
        return std::nullopt;
    }
    return hp / 2;
}

std::string lower(std::string s) {
    // Works byte by byte, enough for the ASCII style names it is compared with. The lambda takes
    // unsigned char because std::tolower is undefined for negative values, which the bytes of
    // UTF-8 text can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool parse_xml(pugi::xml_document& xml, const std::string& data) {
    // parse_ws_pcdata keeps text nodes made of white space alone. Without it a run holding just
    // the blank between two words would vanish and the words would join. load_buffer copies the
    // data, so the string may be freed while the tree is in use.
    return xml.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                           pugi::encoding_auto);
}

// ---- styles -------------------------------------------------------------------

struct RunLook {
    // An empty optional means "not said at this level". merge() relies on that to fill gaps from
    // the next level without overriding what a nearer one has set.
    std::optional<bool> bold;
    std::optional<double> size;
    std::optional<bool> caps;
};

// Holds what the style itself says. Inheritance is worked out at lookup, so a style may stand in
// the file before the one it is based on.
struct Style {
    std::string based_on;
    RunLook look;
    bool heading = false;
};

class Styles {
public:
    void load(const pugi::xml_document& xml) {
        pugi::xml_node root = xml.document_element();
        if (pugi::xml_node defaults =
                child(child(child(root, "docDefaults"), "rPrDefault"), "rPr")) {
            _defaults = read_look(defaults);
        }
        for (pugi::xml_node s : root.children()) {
            if (!is(s, "style")) {
                continue;
            }
            const char* id = attr(s, "styleId");
            if (!id) {
                continue;
            }
            Style style;
            if (pugi::xml_node b = child(s, "basedOn"); b && attr(b, "val")) {
                style.based_on = attr(b, "val");
            }
            style.look = read_look(child(s, "rPr"));
            std::string name;
            if (pugi::xml_node n = child(s, "name"); n && attr(n, "val")) {
                name = lower(attr(n, "val"));
            }
            pugi::xml_node outline = child(child(s, "pPr"), "outlineLvl");
            // A style is a heading by its name ("Heading 2", "Title", compared in lower case) or
            // by an outline level below 9. Levels 0 to 8 are heading levels and 9 stands for body
            // text.
            style.heading =
                name.rfind("heading", 0) == 0 || name == "title" ||
                (outline && attr(outline, "val") && std::atoi(attr(outline, "val")) < 9);
            // Character and table styles can be marked as default too, so the type is checked.
            // This id is used for paragraphs that name no style.
            const char* type = attr(s, "type");
            const char* is_default = attr(s, "default");
            if (type && std::string_view(type) == "paragraph" && is_default &&
                (std::string_view(is_default) == "1" || std::string_view(is_default) == "true")) {
                _default_paragraph = id;
            }
            _styles[id] = std::move(style);
        }
    }

    static RunLook read_look(const pugi::xml_node& rpr) {
        RunLook look;
        if (rpr) {
            look.bold = toggle(rpr, "b");
            look.size = half_points(rpr);
            look.caps = toggle(rpr, "caps");
        }
        return look;
    }

    // The look a style gives, with what it inherits filled in.
    RunLook resolve(const std::string& id) const {
        RunLook look;
        std::string at = id;
        // Goes from the style to its ancestors, so the nearest setting wins: a style with size 14
        // based on one with size 10 and bold resolves to 14 and bold. The limit of 32 steps ends
        // chains that loop back on themselves, and an unknown id ends the walk with what was
        // gathered so far.
        for (int depth = 0; depth < 32 && !at.empty(); ++depth) {
            auto it = _styles.find(at);
            if (it == _styles.end()) {
                break;
            }
            merge(look, it->second.look);
            at = it->second.based_on;
        }
        return look;
    }

    bool heading(const std::string& id) const {
        // Follows the same chain as resolve(), so a custom style based on "Heading 1" counts as a
        // heading though neither its name nor its own outline level says so.
        std::string at = id;
        for (int depth = 0; depth < 32 && !at.empty(); ++depth) {
            auto it = _styles.find(at);
            if (it == _styles.end()) {
                return false;
            }
            if (it->second.heading) {
                return true;
            }
            at = it->second.based_on;
        }
        return false;
    }

    const RunLook& defaults() const { return _defaults; }
    const std::string& default_paragraph() const { return _default_paragraph; }

    // Fills the look's unset parts from `from`.
    static void merge(RunLook& look, const RunLook& from) {
        if (!look.bold) look.bold = from.bold;
        if (!look.size) look.size = from.size;
        if (!look.caps) look.caps = from.caps;
    }

private:
    std::map<std::string, Style> _styles;
    RunLook _defaults;
    std::string _default_paragraph;
};

// ---- the text --------------------------------------------------------------

enum class Context { body, header, footer };

// One line of a paragraph as it is gathered: its text and how many of its
// bytes are bold, at which size.
struct PendingLine {
    std::string text;
    // Counted in the bytes of `text` as gathered, before normalisation, so that it can be compared
    // with text.size().
    std::size_t bold_bytes = 0;
    std::map<double, std::size_t> bytes_by_size;
    std::vector<std::string> links;  // targets of the hyperlinks on the line
};

// A paragraph's line with its tabs: a tab stands between two fields ("Jane
// Doe⇥+1 613 555 0170", "Engineer⇥Acme"), so the pieces are kept apart by
// " | "; a tab after a label ("Phone:⇥...") or a bullet is only a blank.
std::string line_with_tabs(const std::string& raw) {
    if (raw.find('\t') == std::string::npos) return normalise_text(raw);
    std::string out;
    std::size_t start = 0;
    // The test is <= so that the piece after the last tab is handled even when it is empty; start
    // then passes the end and the loop stops. "Phone:⇥555⇥Ottawa" becomes "Phone:", then "Phone:
    // 555", then "Phone: 555 | Ottawa". Empty pieces are skipped, so two tabs in a row leave a
    // single separator.
    while (start <= raw.size()) {
        std::size_t end = raw.find('\t', start);
        if (end == std::string::npos) end = raw.size();
        std::string piece = normalise_text(std::string_view(raw).substr(start, end - start));
        if (!piece.empty()) {
            if (out.empty() || out.back() == ':' || out == "\u2022") {
                if (!out.empty()) out += ' ';
            } else {
                out += " | ";
            }
            out += piece;
        }
        start = end + 1;
    }
    return out;
}

// The target of a HYPERLINK field's code: HYPERLINK "https://..." \o "tip".
std::string field_link_target(std::string_view code) {
    // Takes the first quoted text after the keyword. Other field codes, and codes without a closed
    // pair of quotes, give an empty string, which the callers take as no link.
    const auto at = code.find("HYPERLINK");
    if (at == std::string_view::npos) return {};
    const auto open = code.find('"', at);
    if (open == std::string_view::npos) return {};
    const auto close = code.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(code.substr(open + 1, close - open - 1));
}

// One Reader goes through all the parts, so line order and the set of margin lines carry over from
// headers to body to footers. It keeps references to the styles and the document, and both must
// outlive it.
class Reader {
public:
    Reader(const Styles& styles, Document& doc) : _styles(styles), _doc(doc) {}

    // The point every nested structure comes back to: cells, content controls, text boxes and
    // whole parts. An empty node has no children and so reads as nothing.
    void read_container(const pugi::xml_node& container, Context context) {
        Nesting nesting(_depth);
        if (!nesting.ok()) return;
        for (pugi::xml_node n : container.children()) {
            read_block_item(n, context);
        }
    }

    // Ends the current block: the next line starts a new one.
    void seal() { _sealed = true; }

    // The part's external hyperlink targets by relationship id; the part
    // being read is the one whose w:hyperlink r:id name them.
    void set_links(const std::map<std::string, std::string>* links) { _links = links; }

private:
    // A position in the innermost table being read; -1 means outside any table. read_paragraph
    // uses the row to choose the block kind.
    struct Cell {
        int row = -1;
        int column = -1;
    };

    // Tables in cells in text boxes in tables...: Word nests a few levels, a
    // hostile file thousands, which would run the stack out. Past this depth
    // the content is not read.
    static constexpr int MAX_DEPTH = 64;
    // Counts a level for as long as the object lives, so early returns give it back too.
    // read_container and read_inline share the counter, which bounds any mixture of the two; level
    // 64 is still read and level 65 is not.
    class Nesting {
    public:
        explicit Nesting(int& depth) : _d(depth) { ++_d; }
        ~Nesting() { --_d; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        bool ok() const { return _d <= MAX_DEPTH; }

    private:
        int& _d;
    };

    void read_block_item(const pugi::xml_node& n, Context context) {
        if (is(n, "p")) {
            read_paragraph(n, context);
        } else if (is(n, "tbl")) {
            read_table(n, context);
        } else if (is(n, "sdt")) {
            read_container(child(n, "sdtContent"), context);
        } else if (is(n, "customXml") || is(n, "ins") || is(n, "moveTo")) {
            // Tracked insertions and moved-in text are read, while deletions and moved-away text
            // match no branch and drop out. The result is the text as it stands with the changes
            // accepted.
            read_container(n, context);
        } else if (is(n, "AlternateContent")) {
            read_container(child(n, "Choice"), context);
        }
    }

    void read_table(const pugi::xml_node& table, Context context) {
        // Kept because a table nested in a cell overwrites _cell. Once restored, text that follows
        // the inner table in the same cell gets the outer row and column again.
        Cell outer = _cell;
        int row = 0;
        for (pugi::xml_node tr : table.children()) {
            if (!is(tr, "tr")) {
                continue;
            }
            int column = 0;
            for (pugi::xml_node tc : tr.children()) {
                if (is(tc, "sdt")) {
                    // tc is the loop's own copy of the node handle, so swapping in the cell
                    // wrapped by a content control does not disturb the iteration. If there is no
                    // such cell, the next test skips the empty node.
                    tc = child(child(tc, "sdtContent"), "tc");
                }
                if (!is(tc, "tc")) {
                    continue;
                }
                int span = 1;
                if (pugi::xml_node gs = child(child(tc, "tcPr"), "gridSpan");
                    gs && attr(gs, "val")) {
                    // Columns follow the table grid rather than the number of cells: after a first
                    // cell spanning 3, the next is column 3, which keeps it in line with the rows
                    // above and below. The lower bound makes the column advance even when the
                    // attribute is 0 or no number.
                    span = std::clamp(std::atoi(attr(gs, "val")), 1, 64);
                }
                // Sealing on both sides makes each cell a block of its own. Neighbouring cells
                // have the same kind, so add_line would otherwise run them together.
                seal();
                _cell = {row, column};
                read_container(tc, context);
                seal();
                column += span;
            }
            ++row;
        }
        _cell = outer;
    }

    void read_paragraph(const pugi::xml_node& p, Context context) {
        pugi::xml_node ppr = child(p, "pPr");
        std::string style_id = _styles.default_paragraph();
        if (pugi::xml_node ps = child(ppr, "pStyle"); ps && attr(ps, "val")) {
            style_id = attr(ps, "val");
        }
        RunLook paragraph_look = _styles.resolve(style_id);
        Styles::merge(paragraph_look, _styles.defaults());
        bool heading = _styles.heading(style_id);
        // The paragraph's own outline level overrides its style in both directions: 9 turns a
        // heading style back into ordinary text, and 0 makes a heading of a plain style.
        if (pugi::xml_node ol = child(ppr, "outlineLvl"); ol && attr(ol, "val")) {
            heading = std::atoi(attr(ol, "val")) < 9;
        }
        bool list_item = child(ppr, "numPr");

        // Starts with one line so that lines.back() is valid from the first run on. Breaks append
        // further lines.
        std::vector<PendingLine> lines(1);
        std::vector<pugi::xml_node> boxes;
        read_inline(p, paragraph_look, lines, boxes);

        bool first = true;
        for (PendingLine& pending : lines) {
            // The bullet goes to the paragraph's first line alone; lines after a break continue
            // the same item. It is added to `raw` and not to pending.text, so it does not weigh in
            // the bold count below.
            std::string raw = (first && list_item) ? "\u2022 " + pending.text : pending.text;
            first = false;
            Line line;
            line.text = line_with_tabs(raw);
            if (line.text.empty()) {
                continue;
            }
            for (std::string& link : pending.links) {
                if (link.size() <= 2048 &&
                    std::find(line.links.begin(), line.links.end(), link) == line.links.end())
                    line.links.push_back(std::move(link));
            }
            // More than half the bytes must be bold: 11 of 20 make the line bold, 10 do not.
            line.bold = pending.bold_bytes * 2 > pending.text.size();
            std::size_t best = 0;
            for (const auto& [size, bytes] : pending.bytes_by_size) {
                // The size covering the most bytes wins. The map runs from small to large and the
                // comparison is strict, so a tie goes to the smaller size: 12 bytes each at 10 and
                // 14 points give 10.
                if (bytes > best) {
                    best = bytes;
                    line.font_size = size;
                }
            }
            line.heading_style = heading && !list_item;
            add_line(std::move(line), context,
                     _cell.row >= 0 ? BlockKind::table_cell : BlockKind::body);
        }

        // Text boxes anchored in the paragraph follow it, each its own block.
        for (const pugi::xml_node& box : boxes) {
            seal();
            Cell outer = _cell;
            // Text in a box is not part of the grid around its anchor, so the cell is cleared
            // while the box is read and restored afterwards. _in_box is saved rather than simply
            // reset because boxes can nest.
            _cell = {};
            bool outer_box = _in_box;
            _in_box = true;
            read_container(box, context);
            _in_box = outer_box;
            _cell = outer;
            seal();
        }
    }

    void read_inline(const pugi::xml_node& node, const RunLook& paragraph_look,
                     std::vector<PendingLine>& lines, std::vector<pugi::xml_node>& boxes) {
        Nesting nesting(_depth);
        if (!nesting.ok()) return;
        for (pugi::xml_node n : node.children()) {
            if (is(n, "r")) {
                read_run(n, paragraph_look, lines, boxes);
            } else if (is(n, "hyperlink")) {
                // The link's text is read first, so the target goes to the line on which that text
                // ends. An id that is not in the table costs the target and keeps the text.
                read_inline(n, paragraph_look, lines, boxes);
                const char* id = attr(n, "id");
                if (id && _links) {
                    if (const auto it = _links->find(id); it != _links->end())
                        lines.back().links.push_back(it->second);
                }
            } else if (is(n, "fldSimple")) {
                read_inline(n, paragraph_look, lines, boxes);
                if (const char* code = attr(n, "instr")) {
                    std::string target = field_link_target(code);
                    if (!target.empty()) lines.back().links.push_back(std::move(target));
                }
            } else if (is(n, "smartTag") || is(n, "ins") || is(n, "moveTo") || is(n, "customXml") ||
                       is(n, "dir") || is(n, "bdo")) {
                read_inline(n, paragraph_look, lines, boxes);
            } else if (is(n, "sdt")) {
                read_inline(child(n, "sdtContent"), paragraph_look, lines, boxes);
            } else if (is(n, "AlternateContent")) {
                find_boxes(child(n, "Choice"), boxes);
            }
        }
    }

    void read_run(const pugi::xml_node& r, const RunLook& paragraph_look,
                  std::vector<PendingLine>& lines, std::vector<pugi::xml_node>& boxes) {
        pugi::xml_node rpr = child(r, "rPr");
        // The merges run from nearest to farthest: the run itself, its character style, then the
        // paragraph's look, which already includes the document defaults. A run with size 12 in a
        // bold 10-point paragraph comes out as bold 12. If no level gives a size, 10 points are
        // used.
        RunLook look = Styles::read_look(rpr);
        if (pugi::xml_node rs = child(rpr, "rStyle"); rs && attr(rs, "val")) {
            Styles::merge(look, _styles.resolve(attr(rs, "val")));
        }
        Styles::merge(look, paragraph_look);
        bool bold = look.bold.value_or(false);
        double size = look.size.value_or(10.0);
        bool caps = look.caps.value_or(false);

        auto put = [&](std::string text) {
            if (caps) {
                // Capitals are made before the bytes are counted, since the change can alter their
                // number: "ı" takes two bytes and "I" one. `text` is cleared first because
                // toUTF8String appends.
                icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
                text.clear();
                u.toUpper().toUTF8String(text);
            }
            // Looked up on every call, because a break may have added a line and moved the
            // vector's storage.
            PendingLine& line = lines.back();
            line.text += text;
            if (bold) {
                line.bold_bytes += text.size();
            }
            line.bytes_by_size[size] += text.size();
        };

        for (pugi::xml_node n : r.children()) {
            if (is(n, "t")) {
                put(n.text().get());
            } else if (is(n, "tab") || is(n, "ptab")) {
                put("\t");
            } else if (is(n, "instrText")) {
                // The field's code is not shown, but a link's target is worth
                // knowing: a handle printed after an icon is all the page says.
                std::string target = field_link_target(n.text().get());
                if (!target.empty()) lines.back().links.push_back(std::move(target));
            } else if (is(n, "noBreakHyphen")) {
                put("-");
            } else if (is(n, "sym")) {
                if (const char* code = attr(n, "char")) {
                    long cp = std::strtol(code, nullptr, 16);
                    // The code is hexadecimal, so "2022" gives a bullet. Text that is no number
                    // parses as 0 and is skipped, and the upper bound is the end of the Unicode
                    // range.
                    if (cp > 0 && cp < 0x110000) {
                        std::string s;
                        icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(s);
                        put(s);
                    }
                }
            } else if (is(n, "br") || is(n, "cr")) {
                const char* type = attr(n, "type");
                if (type && std::string_view(type) == "page") {
                    // A page break becomes a blank, so the words around it stay apart on one line.
                    // Other breaks start a new line within the paragraph.
                    put(" ");
                } else {
                    lines.emplace_back();
                }
            } else if (is(n, "AlternateContent")) {
                // Word writes each drawing twice: the Choice and, for old
                // readers, a Fallback copy of the same text.
                find_boxes(child(n, "Choice"), boxes);
            } else if (is(n, "drawing") || is(n, "pict") || is(n, "object")) {
                find_boxes(n, boxes);
            }
        }
    }

    // Collects the boxes without reading them, so that their text does not cut into the paragraph.
    // It does not descend into a box it has found: boxes inside it turn up when read_container
    // reads that box, and each is read once.
    static void find_boxes(const pugi::xml_node& node, std::vector<pugi::xml_node>& boxes,
                           int depth = 0) {
        if (depth > MAX_DEPTH) return;
        for (pugi::xml_node n : node.children()) {
            if (n.type() != pugi::node_element || is(n, "Fallback")) {
                continue;
            }
            if (is(n, "txbxContent")) {
                boxes.push_back(n);
            } else if (is(n, "AlternateContent")) {
                find_boxes(child(n, "Choice"), boxes, depth + 1);
            } else {
                find_boxes(n, boxes, depth + 1);
            }
        }
    }

    void add_line(Line line, Context context, BlockKind body_kind) {
        // The order of the tests sets the precedence: a text box in a page header counts as
        // header, and a box anchored in a table cell counts as a box.
        BlockKind kind = context == Context::header   ? BlockKind::page_header
                         : context == Context::footer ? BlockKind::page_footer
                         : _in_box                    ? BlockKind::text_box
                                                      : body_kind;
        if (context != Context::body) {
            // A document has one header per section and page kind, mostly
            // all alike: each line once.
            if (!_seen_margin_lines.insert(line.text).second) {
                return;
            }
        }
        line.table_row = _cell.row;
        line.table_column = _cell.column;
        line.x0 = 0;
        // The file gives no page positions, so the running number stands in for the height: the
        // first line runs from 0 to 1, the next from 1 to 2, across all parts.
        line.y0 = static_cast<double>(_order);
        line.y1 = line.y0 + 1;
        line.x1 = 0;
        ++_order;
        // A block is opened when a line arrives, not when seal() is called, so several seals in a
        // row, or an empty cell, produce no empty block.
        if (_sealed || _doc.blocks.empty() || _doc.blocks.back().kind != kind) {
            _doc.blocks.push_back(Block{kind, {}});
            _sealed = false;
        }
        _doc.blocks.back().lines.push_back(std::move(line));
    }

    const Styles& _styles;
    Document& _doc;
    const std::map<std::string, std::string>* _links = nullptr;
    Cell _cell;
    bool _in_box = false;
    bool _sealed = true;
    int _order = 0;
    int _depth = 0;
    std::set<std::string> _seen_margin_lines;
};

// ---- relationships -----------------------------------------------------------

struct Relation {
    std::string type;  // the last part of the type URI: officeDocument, header, ...
    std::string target;
};

// A part's hyperlinks to the outside (TargetMode="External") by their ids.
using Links = std::map<std::string, std::string>;

std::string folder_of(const std::string& part) {
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves "../x", "/x" and "x" targets relative to the part's folder.
std::string resolve_target(const std::string& base_folder, const std::string& target) {
    // A leading slash means the archive root and drops the base folder. From "word/",
    // "../docs/a.xml" gives "docs/a.xml" and "styles.xml" gives "word/styles.xml". A ".." at the
    // root is ignored, so the result has no leading slash or dots, as entry names are written.
    std::string path = target.rfind('/', 0) == 0 ? target.substr(1) : base_folder + target;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

std::vector<Relation> read_relations(Archive& archive, const std::string& rels_part,
                                     const std::string& base_folder, Links* links = nullptr) {
    std::vector<Relation> out;
    // A part without relationships has no such entry, so a missing or unparsable one gives an
    // empty list and no failure.
    std::optional<std::string> data = archive.read(rels_part);
    pugi::xml_document xml;
    if (!data || !parse_xml(xml, *data)) {
        return out;
    }
    for (pugi::xml_node r : xml.document_element().children()) {
        const char* type = attr(r, "Type");
        const char* target = attr(r, "Target");
        const char* mode = attr(r, "TargetMode");
        if (!is(r, "Relationship") || !type || !target) {
            continue;
        }
        std::string t(type);
        // Keeps what follows the last slash of the type URI, such as "styles", so the differing
        // URI prefixes of the format's variants do not matter. Without a slash, npos + 1 is 0 and
        // the whole text is kept.
        t = t.substr(t.rfind('/') + 1);
        if (mode && std::string_view(mode) == "External") {
            const char* id = attr(r, "Id");
            // External targets lie outside the archive, so they stay out of the returned list and
            // are neither resolved nor opened. If an id occurs twice, emplace keeps the first.
            if (links && id && t == "hyperlink") links->emplace(id, target);
            continue;
        }
        out.push_back({std::move(t), resolve_target(base_folder, target)});
    }
    return out;
}

std::string rels_part_of(const std::string& part) {
    std::string folder = folder_of(part);
    // "word/document.xml" gives "word/_rels/document.xml.rels".
    return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

void read_part(Archive& archive, Reader& reader, const std::string& part, Context context) {
    std::optional<std::string> data = archive.read(part);
    pugi::xml_document xml;
    if (!data || !parse_xml(xml, *data)) {
        return;  // a damaged header or footer costs its lines, not the document
    }
    Links links;
    // Relationship ids belong to one part: the same id in a header and in the body can name
    // different targets. Each part is therefore read with its own table.
    read_relations(archive, rels_part_of(part), folder_of(part), &links);
    reader.set_links(&links);
    pugi::xml_node root = xml.document_element();
    reader.read_container(context == Context::body ? child(root, "body") : root, context);
    reader.seal();
    // `links` is local to this function, so the Reader must not keep the pointer after it returns.
    reader.set_links(nullptr);
}

Failure read_docx(zip_t* z, const ExtractOptions& options, Document& out, std::string& detail) {
    zip_int64_t entries = zip_get_num_entries(z, 0);
    if (entries < 0 || entries > options.docx_max_entries) {
        detail = "the document has more than " + std::to_string(options.docx_max_entries) +
                 " archive entries";
        return Failure::too_large;
    }
    // An early refusal on the sizes the directory declares, before anything is inflated: under the
    // default limit of 64 MiB, entries of 40 and 30 MiB are turned away here. It counts all
    // entries, including images that would not be read; the budget in Archive then counts what
    // really comes out.
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE)) {
            declared += st.size;
        }
    }
    if (declared > options.docx_max_uncompressed) {
        detail = "the document inflates past its size limit";
        return Failure::too_large;
    }

    Archive archive(z, options.docx_max_uncompressed);
    std::string main_part;
    for (const Relation& r : read_relations(archive, "_rels/.rels", "")) {
        // Checking that the target exists lets the conventional name below take over when the
        // relationship points at nothing.
        if (r.type == "officeDocument" && archive.has(r.target)) {
            main_part = r.target;
        }
    }
    if (main_part.empty() && archive.has("word/document.xml")) {
        main_part = "word/document.xml";
    }
    if (main_part.empty()) {
        // Reached by zip files of other kinds too, since the caller's sniffing sees just the zip
        // signature.
        detail = "the archive holds no Word document";
        return Failure::unsupported_format;
    }

    std::string folder = folder_of(main_part);
    Links body_links;
    std::vector<Relation> relations =
        read_relations(archive, rels_part_of(main_part), folder, &body_links);

    Styles styles;
    for (const Relation& r : relations) {
        if (r.type == "styles") {
            std::optional<std::string> data = archive.read(r.target);
            pugi::xml_document xml;
            // Styles that are missing or do not parse cost bold, sizes and style headings, not the
            // text.
            if (data && parse_xml(xml, *data)) {
                styles.load(xml);
            }
        }
    }

    std::optional<std::string> body = archive.read(main_part);
    pugi::xml_document body_xml;
    // The body is the one part the document cannot do without, so unlike headers and footers its
    // absence fails the whole reading.
    if (!body || !parse_xml(body_xml, *body) || !child(body_xml.document_element(), "body")) {
        detail = "the Word document's body cannot be read";
        return Failure::damaged;
    }

    // Built locally and moved to `out` at the very end, so a failure or a thrown Refusal on the
    // way leaves `out` untouched.
    Document doc;
    doc.source = TextSource::docx;
    Reader reader(styles, doc);
    std::vector<std::string> headers, footers;
    for (const Relation& r : relations) {
        if (r.type == "header") headers.push_back(r.target);
        if (r.type == "footer") footers.push_back(r.target);
    }
    // Sorting by name makes the order independent of how the relationships are listed. It is plain
    // text order, so "header10.xml" comes before "header2.xml".
    std::sort(headers.begin(), headers.end());
    std::sort(footers.begin(), footers.end());
    for (const std::string& h : headers) {
        read_part(archive, reader, h, Context::header);
    }
    reader.set_links(&body_links);
    reader.read_container(child(body_xml.document_element(), "body"), Context::body);
    reader.seal();
    reader.set_links(nullptr);
    for (const std::string& f : footers) {
        read_part(archive, reader, f, Context::footer);
    }

    // A DOCX has no fixed pages. The count is what the writing program stored in its properties,
    // and 1 when that is missing or not positive.
    doc.page_count = 1;
    if (std::optional<std::string> app = archive.read("docProps/app.xml")) {
        pugi::xml_document xml;
        if (parse_xml(xml, *app)) {
            int pages = child(xml.document_element(), "Pages").text().as_int(0);
            if (pages > 0) {
                doc.page_count = pages;
            }
        }
    }
    // Runs once all the parts are in, because the body font size is weighed over the whole text.
    finish_document(doc);
    out = std::move(doc);
    return Failure::none;
}

}  // namespace

Failure extract_docx(const std::filesystem::path& file, const ExtractOptions& options,
                     Document& out, std::string& detail) {
    int error = 0;
    // The error code comes back through `error`, since a failed open leaves no archive handle to
    // ask.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(file.c_str(), ZIP_RDONLY, &error));
    if (!z) {
        detail = error == ZIP_ER_NOENT || error == ZIP_ER_OPEN ? "the file cannot be opened"
                                                               : "the archive is damaged";
        return Failure::damaged;
    }
    // When a Refusal passes through, the open entry is closed during unwinding, before `z`
    // discards the archive it belongs to.
    try {
        return read_docx(z.get(), options, out, detail);
    } catch (const Refusal& refusal) {
        detail = refusal.detail;
        return refusal.failure;
    }
}

}  // namespace parser
