/*
 * Turns the levels of CLASS and constructed variables into names and labels of the design columns
 * and stores both in the model. build_class_info gathers one record per variable, constructed ones
 * first. make_level_names then rewrites the records into name pieces and full labels, and
 * build_column_names joins them column by column. Columns refer to levels by pointer, so the
 * records must stay in place until the strings are copied out. build_constructed_labels has to run
 * earlier for constructed levels to have texts, and make_names_unique works afterwards on the
 * stored names and their recorded width.
 */
#include "common/levelize/column_names.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "common/host/abi/service_stubs.h"
#include "common/levelize/level_tables.h"

namespace ovr::levelize {

namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kNumericChars[] = "1234567890.-+E";
constexpr char kValidVarName[] = "VALIDVARNAME";

std::string pad(std::string s, size_t width) {
    if (s.size() > width) s.resize(width);
    s.resize(width, ' ');
    return s;
}

std::string trim(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

// Trailing blanks survive, but the text ends at the first NUL: two blanks, "12", a NUL and more
// bytes give "12".
std::string left(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string r = s.substr(i);
    size_t nul = r.find('\0');
    if (nul != std::string::npos) r.resize(nul);
    return r;
}

std::string host_name(const HostVarDescriptor* v) {
    return v && v->name ? std::string(v->name, size_t(std::max<int16_t>(v->name_length, 0)))
                        : std::string();
}

// The host works in the string's own buffer and receives its size, so the length stays the same
// whatever the host changes.
void convert_name(std::string* text) {
    if (text->empty()) return;
    hostExt39Slot193(0, text->data(), int32_t(text->size()));
}

const char* coded_prefix(int32_t code) {
    switch (code) {
        case kCodeOEff:
            return "OEFF";
        case kCodeORef:
            return "OREF";
        case kCodePoly:
            return "POLY";
        case kCodeOPoly:
            return "OPOLY";
        case kCodeOOrd:
            return "OORD";
        case kCodeOBath:
            return "OBATH";
        default:
            return nullptr;
    }
}

// Number of characters of the variable name put before a level text. A cprefix of 0 or more is
// taken as given; a negative one reserves room for nfl characters, at least 2, so B = 32 gives 24
// for nfl = 8 and 30 for nfl = 0. The result is then bounded by the trimmed name, so "AGE" yields
// 3.
int32_t prefix_length(const ClassInfo& r, int32_t B) {
    int32_t h = r.cprefix >= 0 ? r.cprefix : B - std::min(std::max(r.nfl, 2), B);
    if (h != 0) h = std::min<int32_t>(h, int32_t(trim(r.name.substr(0, size_t(B))).size()));
    return h;
}

// Fits variable label, separator and level label into the label field.
std::string fit_label(const ClassInfo& r, const std::string& levelLabel) {
    std::string vl = trim(r.label);
    int32_t V = int32_t(vl.size());
    if (r.lprefix >= 0) V = std::min(V, r.lprefix);
    std::string sep = r.sepnv.empty() ? " " : r.sepnv;
    // Without a variable part there is nothing to separate, so lprefix = 0 or a blank label leaves
    // the level text alone.
    int32_t S = V == 0 ? 0 : int32_t(sep.size());
    std::string ll = trim(levelLabel);
    if (!ll.empty() && ll[0] == '\0') ll.clear();
    int32_t L = int32_t(ll.size());
    // Only the automatic case is split around the middle of the 256 characters. With a separator
    // of 1, lengths 200 and 150 become 128 and 127, since both are long; 200 and 100 become 155
    // and 100, because the short level text is kept whole and the variable label gives way.
    if (r.lprefix == -1 && V + S + L >= kLabelField + 1) {
        if (128 - S < L) {
            if (V < 129)
                L = kLabelField - S - V;
            else {
                L = 128 - S;
                V = 128;
            }
        } else if (V >= 129) {
            V = kLabelField - S - L;
        }
    }
    // Covers what the split above did not, such as an explicit lprefix. The longer part loses one
    // character a round, and both do on a tie, so 130 + 1 + 130 ends at 127 + 1 + 127. No part is
    // shortened below 8 here; when nothing can shrink further the loop stops and pad cuts the
    // rest.
    while (L + S + V >= kLabelField + 1) {
        bool changed = false;
        if (V >= L) {
            if (V > 8) {
                --V;
                changed = true;
            }
            if (L >= V && L > 8) {
                --L;
                changed = true;
            }
        } else if (L > 8) {
            --L;
            changed = true;
        }
        if (V < S && L < S && S > 8) {
            --S;
            changed = true;
        }
        if (!changed) break;
    }
    V = std::max(V, 0);
    L = std::max(L, 0);
    std::string out = vl.substr(0, size_t(V)) + sep.substr(0, size_t(S)) + ll.substr(0, size_t(L));
    return pad(out, kLabelField);
}

}  // namespace

int32_t name_limit() {
    int32_t b = hostMaxNameLength();
    // Name fields hold kNameField characters: a larger host limit is bounded here.
    if (b < 1 || b > kNameField) b = kNameField;
    return b;
}

bool validvarname_any() {
    const char* value = nullptr;
    int32_t length = 0;
    hostGetOptionText(kValidVarName, int32_t(sizeof(kValidVarName) - 1), 0, 0, 0, &value, &length,
                      0, nullptr);
    // Only the first three characters are compared, ignoring case. A missing or shorter value
    // counts as not ANY, which leaves the numeric-text rule switched on.
    if (!value || length < 3) return false;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(value[i])) != "ANY"[i]) return false;
    return true;
}

// Rewrites a text only if it consists entirely of numeric characters: "-1.5" becomes "N1D5" and
// "1E+3" becomes "1EP3". One other character, such as an inner blank, leaves the whole text
// unchanged, as does a leading E. The length never changes, so padding stays valid.
void numeric_text_rule(std::string* text, bool validAny) {
    if (validAny) return;
    size_t n = trim(*text).size();
    if (n == 0 || (*text)[0] == 'E') return;
    for (size_t i = 0; i < n; ++i)
        if (!std::strchr(kNumericChars, (*text)[i])) return;
    for (size_t i = 0; i < n; ++i) {
        char& c = (*text)[i];
        if (std::strchr(kNameChars, c)) continue;
        c = c == '+' ? 'P' : (c == '-' ? 'N' : (c == '.' ? 'D' : '_'));
    }
}

// The number is 1-based although k is 0-based: level 0 under kCodePoly gives "POLY1".
std::string level_label_text(int32_t code, int32_t k, const std::string& levelText) {
    const char* prefix = coded_prefix(code);
    if (prefix) return prefix + std::to_string(k + 1);
    return trim(levelText);
}

// Works in place and must run once per set of records, since a second run would put the variable
// label in front of the level labels again. It has to precede build_column_names, which reads
// piece, label, codedClass and codedLabel in their rewritten form.
void make_level_names(std::vector<ClassInfo>* infos, int32_t B, bool validAny) {
    for (ClassInfo& r : *infos) {
        int32_t H = prefix_length(r, B);
        std::string namePart = trim(r.name.substr(0, size_t(std::min<int32_t>(H, B))));
        for (ClassLevel& p : r.levels) {
            std::string coded = p.codedLabel;
            p.label = fit_label(r, p.label);
            p.codedLabel = fit_label(r, coded);
            if (!p.codedClass.empty() && p.codedClass[0] != '\0') {
                std::string c = left(p.codedClass);
                numeric_text_rule(&c, validAny);
                p.codedClass = pad(c, size_t(B));
            }
            std::string work = left(p.cls.substr(0, size_t(B)));
            numeric_text_rule(&work, validAny);
            // The level text is what gets cut when the two together exceed B, because the name
            // part comes first. For AGE and "-1.5" the piece is "AGEN1D5" before the host
            // conversion.
            std::string piece = namePart + trim(work);
            if (piece.size() > size_t(B)) piece.resize(size_t(B));
            piece = pad(piece, size_t(B));
            convert_name(&piece);
            p.piece = piece;
        }
    }
}

void build_column_names(std::vector<ColumnNameRecord>* columns, int32_t B) {
    for (ColumnNameRecord& c : *columns) {
        std::string sep = c.sepint.empty() ? " * " : c.sepint;
        std::string N, NC, T1, T2;
        for (size_t k = 0; k < c.levels.size(); ++k) {
            const ClassLevel* p = c.levels[k];
            std::string piece, labelPart;
            // The first c.leading levels use the coded texts, whose codedClass carries no variable
            // name, so the name is put in front here. Later levels are the nesting ones and use
            // piece, which already contains it.
            if (int32_t(k) < c.leading) {
                const ClassInfo& r = *p->owner;
                int32_t H = prefix_length(r, B);
                piece =
                    trim(r.name.substr(0, size_t(std::min<int32_t>(H, B)))) + trim(p->codedClass);
                labelPart = trim(p->codedLabel);
            } else {
                piece = trim(p->piece);
                labelPart = trim(p->label);
            }
            N += piece;
            if (N.size() > size_t(B)) N.resize(size_t(B));
            if (!T1.empty() && !labelPart.empty()) T1 += sep;
            T1 += labelPart;
            if (T1.size() > size_t(kLabelField)) T1.resize(size_t(kLabelField));
        }
        int32_t cc = int32_t(c.continuous.size());
        for (int32_t j = 0; j < cc; ++j) {
            const auto& [name, label] = *c.continuous[size_t(j)];
            // Each later continuous name keeps one character in reserve. With B = 32, 20
            // characters in N and two names of 15, the first gets 32 - 20 - 1 = 11 characters and
            // the second the remaining 1. Once room reaches 0 a name is left out instead of
            // cutting N.
            int32_t room = B - int32_t(trim(N).size() + trim(NC).size()) - (cc - j - 1);
            if (room > 0) NC += trim(name).substr(0, size_t(room));
            std::string tl = trim(label);
            std::string part = (!tl.empty() || (cc == 1 && c.levels.empty())) ? tl : trim(name);
            if (part.empty()) part = trim(name);
            if (!T2.empty() && !part.empty()) T2 += sep;
            T2 += part;
        }
        std::string name = trim(N) + trim(NC);
        if (name.size() > size_t(B)) name.resize(size_t(B));
        c.name = name;
        std::string label = T1;
        if (!T1.empty() && !T2.empty()) label += sep;
        label += T2;
        if (label.size() > size_t(kLabelField)) label.resize(size_t(kLabelField));
        c.label = label;
    }
}

void build_constructed_labels(LevelContext* ctx, ConstructedVar* cv) {
    if (cv->has_labels) return;
    ModelDesc* m = ctx->model;
    bool dropLevel = (m->model_flags & kModelDropLevel) != 0;
    cv->labels.clear();
    cv->label_width_max = 0;
    switch (cv->kind) {
        case kKindCollection:
            for (int32_t j : cv->cont_vars)
                cv->labels.push_back(host_name(m->cont_vars[size_t(j)].var));
            for (int32_t j : cv->class_vars) {
                const ModelVarEntry& e = m->class_vars[size_t(j)];
                // Under kModelDropLevel the last level gets no label, because it has no column.
                int32_t n = e.level_count - (dropLevel ? 1 : 0);
                for (int32_t k = 0; k < n; ++k)
                    cv->labels.push_back(
                        host_name(e.var) + ":" +
                        level_label_text(e.level_mode, k, e.level_texts_padded[size_t(k)]));
            }
            break;
        case kKindSpline:
            // With more than one variable the number is qualified, as in "x:1", "x:2", "y:1"; a
            // single variable gives plain "1", "2". A split spline adds no texts and ends up with
            // blank labels from the resize below.
            if (!cv->spline.split) {
                int32_t per = cv->spline.columns_per_var;
                for (int32_t j : cv->cont_vars)
                    for (int32_t k = 1; k <= per; ++k)
                        cv->labels.push_back(cv->cont_vars.size() > 1
                                                 ? host_name(m->cont_vars[size_t(j)].var) + ":" +
                                                       std::to_string(k)
                                                 : std::to_string(k));
            }
            break;
        case kKindLag:
            if (cv->kind == kKindLag) {
                const ModelVarEntry& e = m->class_vars[size_t(cv->lag.lag_var)];
                int32_t n = e.level_count - (dropLevel ? 1 : 0);
                for (int32_t k = 0; k < n; ++k)
                    cv->labels.push_back(
                        level_label_text(e.level_mode, k, e.level_texts_padded[size_t(k)]));
            }
            break;
        default:
            // Other kinds leave has_labels unset, so a later call comes through here again.
            return;
    }
    // The width is taken before the resize, so it also counts labels that the resize cuts off;
    // those it appends are empty.
    for (const std::string& l : cv->labels)
        cv->label_width_max = std::max(cv->label_width_max, int32_t(l.size()));
    cv->labels.resize(size_t(std::max(cv->column_count, 0)));
    cv->has_labels = true;
}

int32_t build_class_info(LevelContext* ctx) {
    ModelDesc* m = ctx->model;
    int32_t B = name_limit();
    bool validAny = validvarname_any();
    size_t nk = m->constructs.size(), nc = m->class_vars.size();
    // Sized once: constructed variable i sits at i and CLASS variable j at nk + j. Level owners
    // and column records point into this vector, so it must not grow later.
    std::vector<ClassInfo> infos(nk + nc);
    for (size_t i = 0; i < nk; ++i) {
        const ConstructedVar& cv = m->constructs[i];
        ClassInfo& r = infos[i];
        r.name = pad(cv.name, kNameField);
        r.label = pad(cv.name, kLabelField);
        r.levels.resize(size_t(std::max(cv.column_count, 0)));
        for (size_t k = 0; k < r.levels.size(); ++k) {
            std::string text = k < cv.labels.size() ? cv.labels[k] : std::string();
            ClassLevel& p = r.levels[k];
            p.cls = p.codedClass = pad(text, kNameField);
            p.label = p.codedLabel = pad(text, kLabelField);
        }
    }
    for (size_t j = 0; j < nc; ++j) {
        const ModelVarEntry& e = m->class_vars[j];
        ClassInfo& r = infos[nk + j];
        r.name = pad(std::string(), kNameField);
        r.label = pad(std::string(), kLabelField);
        // A variable without levels or descriptor keeps a blank name and an empty level list, so
        // level_of finds nothing for it and it adds nothing to a column.
        if (e.level_count <= 0 || !e.var) continue;
        std::string name = host_name(e.var);
        std::string label = e.var->label && e.var->label_length > 0
                                ? std::string(e.var->label, size_t(e.var->label_length))
                                : name;
        r.name = pad(name, kNameField);
        r.label = pad(label, kLabelField);
        r.nfl = e.var->explicit_format_width;
        r.cprefix = e.cprefix;
        r.lprefix = e.lprefix;
        r.levels.resize(size_t(e.level_count));
        const char* prefix = coded_prefix(e.level_mode);
        for (int32_t k = 0; k < e.level_count; ++k) {
            ClassLevel& p = r.levels[size_t(k)];
            p.cls = pad(e.level_texts_padded[size_t(k)], kNameField);
            p.label = pad(e.level_texts_padded[size_t(k)], kLabelField);
            int32_t code = e.level_mode;
            if (prefix) {
                p.codedClass = pad(prefix + std::to_string(k + 1), kNameField);
                p.codedLabel = pad(std::string(prefix) + " " + std::to_string(k + 1), kLabelField);
            } else if (code == 6 || code > kCodeOBath) {
                // Blank coded texts make a leading term contribute just the variable's name and
                // label, with no level behind them.
                p.codedClass = pad("", kNameField);
                p.codedLabel = pad("", kLabelField);
            } else {
                p.codedClass = p.cls;
                p.codedLabel = p.label;
            }
        }
    }
    // Owners are set only after every levels vector has its final size; make_level_names changes
    // strings but moves no record.
    for (ClassInfo& r : infos)
        for (ClassLevel& p : r.levels) p.owner = &r;
    std::vector<std::pair<std::string, std::string>> cont(m->cont_vars.size());
    for (size_t j = 0; j < cont.size(); ++j) {
        const HostVarDescriptor* v = m->cont_vars[j].var;
        cont[j].first = host_name(v);
        cont[j].second = v && v->label ? std::string(v->label, size_t(v->label_length)) : "";
    }
    make_level_names(&infos, B, validAny);
    std::vector<ColumnNameRecord> cols(static_cast<size_t>(m->column_count));
    for (const EffectEntry& e : m->effects) {
        int32_t width = e.combination_width;
        for (int32_t c = 0; c < e.combination_count; ++c) {
            ColumnNameRecord& col = cols[size_t(e.first_column + c)];
            col.sepint = m->interaction_separator;
            col.leading = int32_t(e.construct_refs.size() + e.cross_vars.size());
            // A row holds one level index per variable, in the order constructed, crossed, nested.
            // When the table is too short or the width is 0, row is null and every index is read
            // as 0.
            const int32_t* row =
                width > 0 && e.combination_table.size() >= size_t(c + 1) * size_t(width)
                    ? &e.combination_table[size_t(c) * size_t(width)]
                    : nullptr;
            size_t at = 0;
            auto level_of = [&](const ClassInfo& r) -> const ClassLevel* {
                int32_t idx = row ? row[at] : 0;
                // The position advances even when the index is out of range and the level is
                // skipped, which keeps the following variables aligned with their entries.
                ++at;
                return idx >= 0 && size_t(idx) < r.levels.size() ? &r.levels[size_t(idx)] : nullptr;
            };
            for (int32_t k : e.construct_refs)
                if (const ClassLevel* p = level_of(infos[size_t(k)])) col.levels.push_back(p);
            for (int32_t j : e.cross_vars)
                if (const ClassLevel* p = level_of(infos[nk + size_t(j)])) col.levels.push_back(p);
            for (int32_t j : e.nest_vars)
                if (const ClassLevel* p = level_of(infos[nk + size_t(j)])) col.levels.push_back(p);
            for (int32_t j : e.cont_vars) col.continuous.push_back(&cont[size_t(j)]);
        }
    }
    build_column_names(&cols, B);
    m->column_names.assign(cols.size(), std::string());
    m->column_labels.assign(cols.size(), std::string());
    for (size_t c = 0; c < cols.size(); ++c) {
        // Column 0 belongs to the intercept unless the model has none, whatever the effects wrote
        // there. Its label is the name after the host conversion.
        std::string name = c == 0 && !(m->model_flags & kModelNoIntercept)
                               ? std::string("Intercept")
                               : trim(cols[c].name);
        convert_name(&name);
        std::string label =
            c == 0 && !(m->model_flags & kModelNoIntercept) ? name : trim(cols[c].label);
        m->column_name_width = std::max(m->column_name_width, int32_t(name.size()));
        m->column_label_width = std::max(m->column_label_width, int32_t(label.size()));
        m->column_names[c] = std::move(name);
        m->column_labels[c] = std::move(label);
    }
    return 0;
}

void make_names_unique(ModelDesc* m) {
    int32_t cap = name_limit();
    // Enough digits for a counter up to the column count: 120 columns give int(log10(121)) + 1 =
    // 3. Names may grow by that much beyond the widest one, but not past the host limit.
    int32_t digits = int32_t(std::log10(double(m->column_count) + 1)) + 1;
    int32_t width = std::min(cap, m->column_name_width + digits);
    std::map<std::string, int32_t> taken;  // text -> counter
    for (std::string& name : m->column_names) {
        std::string base = name.substr(0, std::min(name.size(), size_t(width)));
        std::string text = base;
        int32_t counter = 1;
        // The first holder of a text keeps it. The counter belongs to the text that collided, and
        // the loop repeats until the candidate is free: A, A, A2 become A, A2, A23, since the
        // second A has already taken A2. When the number does not fit, the end of the base gives
        // way to it.
        for (auto it = taken.find(text); it != taken.end(); it = taken.find(text)) {
            counter = ++it->second;
            std::string number = std::to_string(counter);
            if (base.size() + number.size() <= size_t(width))
                text = base + number;
            else
                text =
                    base.substr(0, size_t(std::max<int32_t>(width - int32_t(number.size()), 0))) +
                    number;
        }
        // A name merely cut to width also counts as changed and sets the flag.
        if (text != name) {
            m->model_flags2 |= kModelNamesMadeUnique;
            name = text;
        }
        taken.emplace(text, counter);
    }
}

}  // namespace ovr::levelize
