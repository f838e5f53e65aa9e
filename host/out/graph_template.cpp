// Graph template parser; see graph_template.h for the language.
#include "host/out/graph_template.h"

#include <charconv>

#include "host/out/template_lexer.h"

namespace host::out {
namespace {

// Turns template text into a GraphTemplate in one pass over its lines, where the first word of a
// line decides how its settings are read. Graph and lattice lines fill the template itself, a cell
// line opens a new cell, and other keywords are looked up in a rule table that says which settings
// a primitive needs and allows. A primitive joins the cell opened last, so line order matters. The
// first error ends the parse with a message naming the source and, for a faulty line, its number;
// the output then keeps whatever was read up to there.
struct PrimitiveRule {
    PrimitiveKind kind;
    const char* name;
    std::vector<const char*> required;
    std::vector<const char*> optional;
};

// The table is built on the first call and lives until the program ends, so the parser may hold a
// pointer to a row and primitive_name may hand out its name. A new primitive needs a row here
// before the parser accepts its keyword.
const std::vector<PrimitiveRule>& rules() {
    static const std::vector<PrimitiveRule> r = {
        {PrimitiveKind::kScatter, "scatter", {"x", "y"}, {"group", "label", "color", "datalabel", "xtext", "tips"}},
        {PrimitiveKind::kSeries, "series", {"x", "y"}, {"group", "label", "color", "break", "xtext"}},
        {PrimitiveKind::kRefLine, "refline", {}, {"x", "y", "label", "color"}},
        {PrimitiveKind::kBand, "band", {"x", "lower", "upper"}, {"label", "color", "group"}},
        {PrimitiveKind::kHistogram, "histogram", {"x"}, {"normal", "color"}},
        {PrimitiveKind::kQQ, "qq", {"y"}, {"color"}},
        {PrimitiveKind::kBox, "box", {"y"}, {"category", "color", "fill", "datalabel"}},
        {PrimitiveKind::kBar, "bar", {"category"}, {"response", "color"}},
        {PrimitiveKind::kInset, "inset", {}, {"position"}},
        {PrimitiveKind::kBars, "bars", {"lower", "upper"},
         {"x", "y", "group", "color", "serif", "display", "size", "clipcap"}},
        {PrimitiveKind::kStep, "step", {"x", "y"}, {"group", "color"}},
        {PrimitiveKind::kLineParm, "lineparm", {"x", "y", "slope"}, {"color"}},
        {PrimitiveKind::kNeedle, "needle", {"x", "y"}, {"base", "color", "tips", "markers"}},
        {PrimitiveKind::kLegend, "legend", {}, {"title", "position"}},
        {PrimitiveKind::kContour, "contour", {"x", "y", "z"}, {"levels", "color"}},
    };
    return r;
}

bool contains(const std::vector<const char*>& v, std::string_view k) {
    for (const char* s : v)
        if (iequals(s, k)) return true;
    return false;
}

// A setting given through a dynamic variable ($NAME, unquoted).
bool is_variable(const TemplateToken& t) { return !t.quoted && !t.value.empty() && t.value[0] == '$'; }

// The whole text must be one number: for "640px" from_chars stops at the "p", short of the end,
// and the text is refused. Overflow is refused too, and *out changes only on success, so a default
// stored there survives a failure.
bool parse_int(std::string_view s, int lo, int hi, int* out) {
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

const char* primitive_name(PrimitiveKind k) {
    for (const auto& r : rules())
        if (r.kind == k) return r.name;
    return "?";
}

bool parse_graph_template(std::string_view text, std::string_view where, GraphTemplate* out,
                          std::string* error) {
    *out = GraphTemplate{};
    bool lattice_seen = false;
    bool graph_seen = false;
    auto lines = split_lines(text);
    std::vector<TemplateToken> toks;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string why;
        // Returns false so that callers can write "return fail(...)"; n counts from 0, while the
        // message counts lines from 1.
        auto fail = [&](const std::string& msg) {
            *error = std::string(where) + ":" + std::to_string(n + 1) + ": " + msg;
            return false;
        };
        if (!tokenize_template_line(lines[n], &toks, &why)) return fail(why);
        if (toks.empty()) continue;
        // A token with a key, such as title="A", or a quoted text cannot be the keyword.
        if (!toks[0].key.empty() || toks[0].quoted) return fail("a line must start with a keyword");
        const std::string& kw = toks[0].value;
        if (iequals(kw, "graph")) {
            if (graph_seen || !out->cells.empty()) return fail("'graph' must come first and once");
            graph_seen = true;
            for (std::size_t k = 1; k < toks.size(); ++k) {
                const TemplateToken& t = toks[k];
                if (iequals(t.key, "title")) {
                    out->title = t.value;
                } else if (iequals(t.key, "subtitle")) {
                    out->subtitle = t.value;
                } else if (iequals(t.key, "footnote")) {
                    out->footnote = t.value;
                } else if (iequals(t.key, "width") && is_variable(t)) {
                    // The variable forms are tested before the numeric ones, since parse_int would
                    // refuse "$W". The number in out->width stays as it is and serves as the
                    // fallback.
                    out->width_var = t.value;
                } else if (iequals(t.key, "height") && is_variable(t)) {
                    out->height_var = t.value;
                } else if (iequals(t.key, "width")) {
                    if (!parse_int(t.value, 100, kMaxGraphSize, &out->width))
                        return fail("width must be 100 to 4000");
                } else if (iequals(t.key, "height")) {
                    if (!parse_int(t.value, 100, kMaxGraphSize, &out->height))
                        return fail("height must be 100 to 4000");
                } else {
                    return fail("unknown graph setting '" + (t.key.empty() ? t.value : t.key) +
                                "'");
                }
            }
        } else if (iequals(kw, "lattice")) {
            if (lattice_seen || !out->cells.empty())
                return fail("'lattice' must come before the cells, once");
            lattice_seen = true;
            for (std::size_t k = 1; k < toks.size(); ++k) {
                const TemplateToken& t = toks[k];
                int* dst = iequals(t.key, "rows")      ? &out->rows
                           : iequals(t.key, "columns") ? &out->columns
                                                       : nullptr;
                if (dst == nullptr) return fail("'lattice' takes rows= and columns=");
                // The real side is unknown until the graph is drawn, so the largest one stands in
                // for the checks below: rows=$R columns=2 admits up to 12 cells.
                if (is_variable(t)) {
                    (dst == &out->rows ? out->rows_var : out->columns_var) = t.value;
                    *dst = kMaxLatticeSide;
                    continue;
                }
                if (!parse_int(t.value, 1, kMaxLatticeSide, dst))
                    return fail("lattice rows and columns must be 1 to 6");
            }
        } else if (iequals(kw, "cell")) {
            // Tested before the cell is added, so a 2 by 2 lattice takes four cells and refuses
            // the fifth.
            if (static_cast<int>(out->cells.size()) >= out->rows * out->columns)
                return fail("more cells than the lattice holds (" +
                            std::to_string(out->rows * out->columns) + ")");
            // A setting repeated on a cell line overwrites the earlier one, whereas a primitive
            // refuses repeats.
            GraphCell cell;
            for (std::size_t k = 1; k < toks.size(); ++k) {
                const TemplateToken& t = toks[k];
                if (iequals(t.key, "title"))
                    cell.title = t.value;
                else if (iequals(t.key, "xlabel"))
                    cell.xlabel = t.value;
                else if (iequals(t.key, "ylabel"))
                    cell.ylabel = t.value;
                else if (iequals(t.key, "when"))
                    cell.when = t.value;
                else if (iequals(t.key, "frame"))
                    cell.frame = t.value;
                else if (iequals(t.key, "swap"))
                    cell.swap = t.value;
                else if (iequals(t.key, "xmin") || iequals(t.key, "xmax") ||
                         iequals(t.key, "ymin") || iequals(t.key, "ymax") ||
                         iequals(t.key, "equal") || iequals(t.key, "xinteger") ||
                         iequals(t.key, "ylog") || iequals(t.key, "offsetmin") ||
                         iequals(t.key, "offsetmax"))
                    cell.axes[t.key] = t.value;
                else
                    return fail("unknown cell setting '" + (t.key.empty() ? t.value : t.key) + "'");
            }
            out->cells.push_back(std::move(cell));
        } else {
            const PrimitiveRule* rule = nullptr;
            for (const auto& r : rules())
                if (iequals(r.name, kw)) rule = &r;
            if (rule == nullptr) return fail("unknown keyword '" + kw + "'");
            // A template for a single plot may leave out its cell line: the first primitive then
            // creates an unnamed cell. That cell fills the 1 by 1 lattice, so a cell line after it
            // is refused, as is a later lattice or graph line.
            if (out->cells.empty()) {
                if (out->rows * out->columns > 1)
                    return fail("'" + kw + "' before the first 'cell' of a lattice");
                out->cells.emplace_back();
            }
            GraphPrimitive p;
            p.kind = rule->kind;
            p.line = static_cast<int>(n + 1);
            for (std::size_t k = 1; k < toks.size(); ++k) {
                const TemplateToken& t = toks[k];
                // Only an inset takes texts without a key, and only quoted ones; they are kept in
                // the order written.
                if (t.key.empty()) {
                    if (p.kind != PrimitiveKind::kInset || !t.quoted)
                        return fail("unexpected '" + t.value + "' in '" + kw + "'");
                    p.texts.push_back(t.value);
                    continue;
                }
                // "when" is accepted here for each kind of primitive, which is why the rule table
                // does not list it.
                if (!contains(rule->required, t.key) && !contains(rule->optional, t.key) &&
                    !iequals(t.key, "when"))
                    return fail("'" + kw + "' has no setting '" + t.key + "'");
                if (p.args.count(t.key)) return fail("'" + t.key + "' given twice");
                p.args[t.key] = t.value;
            }
            // Checked once the whole line has been read, so the settings may come in any order.
            for (const char* req : rule->required)
                if (!p.args.count(req)) return fail("'" + kw + "' needs " + req + "=");
            // Each count is 0 or 1, so equal counts mean either that both were given (1 and 1) or
            // that neither was (0 and 0).
            if (p.kind == PrimitiveKind::kRefLine && p.args.count("x") == p.args.count("y"))
                return fail("'refline' needs exactly one of x= and y=");
            if (p.kind == PrimitiveKind::kBars && p.args.count("x") == p.args.count("y"))
                return fail("'bars' needs exactly one of x= and y=");
            if (p.kind == PrimitiveKind::kInset && p.texts.empty())
                return fail("'inset' needs at least one quoted text");
            // The primitive is added only after its checks have passed, so a refused line leaves
            // no half-filled primitive in the cell.
            out->cells.back().primitives.push_back(std::move(p));
        }
    }
    // Reached by an empty text or one with only graph and lattice lines; no single line is at
    // fault, so the message has no line number.
    if (out->cells.empty()) {
        *error = std::string(where) + ": the template draws nothing (no cell and no primitive)";
        return false;
    }
    return true;
}

}  // namespace host::out
