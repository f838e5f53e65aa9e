/*
 * Builds a readable label and a short name for each design column, joining the effect name, the
 * labels of constructed columns and the class level parts. build_all_column_names drives the work:
 * it resets the text arrays and widths, fills in missing variable labels and then visits the
 * effects in order. build_effect_column_names turns the model's records into an EffectLabelSpec,
 * so that label_effect_columns needs no ModelDesc. The rows of each effect's combination table
 * choose the parts, so those tables have to be laid out first.
 */
#include "common/effects/column_labels.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ovr::effects {

namespace {

// Applies to names derived from labels; numbered names are not cut.
inline constexpr int32_t kNameLimit = 32;

// A null result means that the level is shown by its own text. reserved_width and level_part both
// rely on this, so a new code needs its prefix only here.
const char* level_prefix(int32_t code) {
    switch (code) {
        case 1:
            return "OEFF";
        case 3:
            return "OREF";
        case 4:
            return "POLY";
        case 5:
            return "OPOLY";
        case 8:
            return "OORD";
        case 10:
            return "OBATH";
        default:
            return nullptr;
    }
}

int32_t reserved_width(const LabelVar& v) {
    if (const char* p = level_prefix(v.code)) {
        // Truncation gives prefix length plus digit count: for 12 levels log10(12.5) + 5 = 6.09,
        // or 6, the length of "OEFF12". Five-letter prefixes take 6 instead. The added 0.5 keeps
        // powers of ten clear of rounding just below a whole number.
        const int32_t extra = std::char_traits<char>::length(p) == 5 ? 6 : 5;
        return int32_t(std::log10(v.level_count + 0.5) + extra);
    }
    int32_t w = 0;
    if (v.texts != nullptr) {
        for (std::size_t k = 0; k < v.texts->size(); ++k)
            w = std::max(w, int32_t(level_part(v.code, *v.texts, int32_t(k)).size()));
    }
    return w;
}

// The host's name rules: letters, digits and underscores.
std::string to_name(const std::string& label) {
    // The cut comes before the replacement, and neither keeps names unique: "A:1" and "A 1" both
    // become "A_1".
    std::string n = label.substr(0, std::min<std::size_t>(label.size(), kNameLimit));
    for (char& c : n) {
        // The cast is needed because std::isalnum is undefined for negative char values other than
        // EOF.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    }
    return n;
}

}  // namespace

std::string level_part(int32_t code, const std::vector<std::string>& texts, int32_t k) {
    // `k` counts from 0 and the printed number from 1, so k = 2 gives "OEFF3". This branch does
    // not check the range of `k`.
    if (const char* p = level_prefix(code)) return p + std::to_string(k + 1);
    if (k < 0 || std::size_t(k) >= texts.size()) return std::string();
    std::string t = texts[std::size_t(k)];
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

std::string level_part(const ModelVarEntry& v, int32_t k) {
    return level_part(v.level_mode, v.level_texts, k);
}

void build_variable_labels(ModelDesc& md) {
    for (ConstructedVar& cv : md.constructs) {
        // Existing labels are kept, so calling this again does not rebuild them.
        if (!cv.labels.empty()) continue;
        std::vector<std::string> labels;
        if (cv.kind == kKindCollection) {
            for (int32_t c : cv.cont_vars) labels.push_back(md.cont_vars[std::size_t(c)].name);
            for (int32_t c : cv.class_vars) {
                const ModelVarEntry& v = md.class_vars[std::size_t(c)];
                // The reduced parameterization has one column fewer than levels: 4 levels give 3
                // labels.
                const int32_t n = md.reduced() ? v.level_count - 1 : v.level_count;
                for (int32_t k = 0; k < n; ++k) labels.push_back(v.name + ":" + level_part(v, k));
            }
        } else if (cv.kind == kKindSpline && cv.spline.split == 0) {
            for (int32_t c : cv.cont_vars) {
                for (int32_t m = 1; m <= cv.spline.columns_per_var; ++m) {
                    const std::string num = std::to_string(m);
                    // The variable's name is put in front only when several variables share the
                    // spline; a single one gives plain "1", "2" and so on.
                    labels.push_back(cv.cont_vars.size() > 1
                                         ? md.cont_vars[std::size_t(c)].name + ":" + num
                                         : num);
                }
            }
        } else {
            continue;
        }
        cv.labels = labels;
        cv.label_width_max = 0;
        for (const std::string& l : cv.labels)
            cv.label_width_max = std::max(cv.label_width_max, int32_t(l.size()));
    }
}

void label_effect_columns(const EffectLabelSpec& spec, std::vector<std::string>& labels,
                          std::vector<std::string>& names, int32_t* label_width,
                          int32_t* name_width) {
    int32_t cvw = 0, clw = 0;
    for (const LabelConstruct& c : spec.constructs) cvw += c.width_max + 1;
    for (const LabelVar& v : spec.vars) {
        if (!v.keep_out) clw += reserved_width(v) + 1;
    }
    // The longest label allowed: the name width plus, for each part, its width and one separator.
    // W = 6 and one variable of width 6 give 13.
    const int32_t T = spec.W + std::max(cvw, 0) + std::max(clw, 0);
    const int32_t ncv = int32_t(spec.constructs.size());
    static const std::vector<std::string> kNoTexts;
    for (int32_t c = 0; c < spec.columns; ++c) {
        // Without a table the label is the effect name alone.
        const int32_t* row = spec.table == nullptr
                                 ? nullptr
                                 : spec.table + std::size_t(c) * std::size_t(spec.table_width);
        std::string label = spec.name;
        // Pads shorter names to W, so that the parts start at the same position for all effects.
        if (spec.parts_at_W && int32_t(label.size()) < spec.W)
            label.resize(std::size_t(spec.W), ' ');
        for (int32_t k = 0; k < ncv && row != nullptr; ++k) {
            const LabelConstruct& cv = spec.constructs[std::size_t(k)];
            if (cv.width_max == 0 || cv.labels == nullptr) continue;
            // The blank is added even when the index has no label, so the part is still marked.
            label += ' ';
            if (std::size_t(row[k]) < cv.labels->size()) label += (*cv.labels)[std::size_t(row[k])];
        }
        for (std::size_t j = 0; j < spec.vars.size() && row != nullptr; ++j) {
            const LabelVar& v = spec.vars[j];
            if (v.keep_out) continue;
            label += j == 0 ? ' ' : spec.separator;
            label += level_part(v.code, v.texts != nullptr ? *v.texts : kNoTexts,
                                row[std::size_t(ncv) + j]);
        }
        if (int32_t(label.size()) > T) label.resize(std::size_t(T));
        const std::size_t col = std::size_t(spec.first_column + c);
        *label_width = std::max(*label_width, int32_t(label.size()));
        std::string name;
        if (spec.numbered) {
            // Numbered by design column, so that names differ across effects.
            const std::string number = std::to_string(col + 1);
            name = spec.prefix.empty() ? "_X" + number : spec.prefix + number;
        } else {
            name = to_name(label);
        }
        *name_width = std::max(*name_width, int32_t(name.size()));
        labels[col] = std::move(label);
        names[col] = std::move(name);
    }
}

void build_effect_column_names(ModelDesc& md, int32_t e, int32_t W) {
    const EffectEntry& ef = md.effects[std::size_t(e)];
    EffectLabelSpec spec;
    spec.name = ef.name;
    spec.W = W;
    spec.parts_at_W = md.column_name_mode == 1;
    spec.separator = md.model_char;
    // Constructs go in before class variables because a table row holds its indices in that order.
    // The spec points into the model's vectors, which must not be resized while it is in use.
    for (int32_t k : ef.construct_refs) {
        const ConstructedVar& cv = md.constructs[std::size_t(k)];
        spec.constructs.push_back({&cv.labels, cv.label_width_max});
    }
    for (int32_t v : ef.class_vars) {
        const ModelVarEntry& var = md.class_vars[std::size_t(v)];
        spec.vars.push_back(
            {var.level_mode, &var.level_texts, var.level_count, var.keep_out_of_labels});
    }
    spec.table = ef.combination_table.empty() ? nullptr : ef.combination_table.data();
    spec.table_width = ef.combination_width;
    spec.first_column = ef.first_column;
    spec.columns = ef.combination_count;
    spec.numbered = md.numbered_names != 0;
    spec.prefix = md.name_prefix;
    label_effect_columns(spec, md.column_labels, md.column_names, &md.column_label_width,
                         &md.column_name_width);
}

void build_all_column_names(ModelDesc& md) {
    md.column_names.assign(std::size_t(md.column_count), std::string());
    md.column_labels.assign(std::size_t(md.column_count), std::string());
    // The widths are reset because labelling only ever raises them.
    md.column_name_width = md.column_label_width = 0;
    int32_t W = 0;
    for (const EffectEntry& e : md.effects) W = std::max(W, int32_t(e.name.size()));
    // Has to come before the effects, which read the constructs' labels and widths.
    build_variable_labels(md);
    for (int32_t e = 0; e < int32_t(md.effects.size()); ++e) build_effect_column_names(md, e, W);
}

}  // namespace ovr::effects
