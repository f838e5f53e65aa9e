/*
 * Builds small models in memory and gives them the levels, columns and per-observation cells that
 * design code reads. A model from make_model has no effects yet; once its effects are filled in,
 * levelize derives their level tables and column ranges from a set of observations. classify then
 * loads one observation at a time into a DesignContext. It writes into md.effect_work, which
 * levelize sizes, so levelize must run first and again after the effects change.
 */
#include "common/effects/tests/fake_levels.h"

#include <algorithm>
#include <set>

#include "common/effects/column_layout.h"

namespace ovr::effects::testkit {

// Level k gets the text name plus k + 1 and the value k + 1, so A with 2 levels has A1 and A2. The
// reference is the last level, index L - 1.
ModelDesc make_model(const std::vector<std::pair<std::string, int32_t>>& class_vars,
                     const std::vector<std::string>& cont_vars) {
    ModelDesc md;
    for (const auto& [name, L] : class_vars) {
        ModelVarEntry v;
        v.name = name;
        v.level_count = L;
        v.ref_level = L - 1;
        for (int32_t k = 0; k < L; ++k) {
            v.level_texts.push_back(name + std::to_string(k + 1));
            v.level_values.push_back(double(k + 1));
        }
        for (const std::string& t : v.level_texts)
            v.level_width = std::max(v.level_width, int32_t(t.size()));
        md.class_vars.push_back(v);
    }
    for (const std::string& name : cont_vars) {
        ModelVarEntry v;
        v.name = name;
        md.cont_vars.push_back(v);
    }
    return md;
}

// The term is allocated with new and returned as a raw pointer, so the caller takes charge of its
// lifetime. In cross, codes at or below kEffectNameFirst go in as effect names rather than CLASS
// positions.
EffectTerm* make_term(std::vector<int32_t> cross, std::vector<int32_t> nest,
                      std::vector<int32_t> cont) {
    auto* t = new EffectTerm;
    for (int32_t c : cont) add_term_variable(c, t, kListContinuous, nullptr);
    for (int32_t c : cross)
        add_term_variable(c, t, c <= kEffectNameFirst ? kListEffectName : kListCrossed, nullptr);
    for (int32_t c : nest) add_term_variable(c, t, kListNesting, nullptr);
    return t;
}

void levelize(ModelDesc& md, const std::vector<Observation>& data) {
    int32_t col = 0;
    for (int32_t i = 0; i < int32_t(md.effects.size()); ++i) {
        EffectEntry& e = md.effects[std::size_t(i)];
        const std::size_t w = e.class_vars.size();
        // Sort key: nested part first, then crossed.
        std::set<std::vector<int32_t>> keys;
        // The set drops duplicates and sorts the combinations. A negative level marks a missing
        // value and keeps the whole observation out of this effect's table only.
        for (const Observation& o : data) {
            std::vector<int32_t> key;
            bool missing = false;
            for (int32_t v : e.nest_vars) key.push_back(o.levels[std::size_t(v)]);
            for (int32_t v : e.cross_vars) key.push_back(o.levels[std::size_t(v)]);
            for (int32_t l : key) missing |= l < 0;
            if (!missing && w > 0) keys.insert(key);
        }
        e.level_table.clear();
        const std::size_t nn = e.nest_vars.size();
        // Rows are stored crossed part first, though they were sorted with the nested part first.
        for (const auto& key : keys) {
            for (std::size_t k = nn; k < key.size(); ++k) e.level_table.push_back(key[k]);
            for (std::size_t k = 0; k < nn; ++k) e.level_table.push_back(key[k]);
        }
        e.level_table_rows = int32_t(keys.size());
        e.class_radix.clear();
        // Complete tables get radix multipliers (nested part slowest).
        int64_t full = 1;
        for (int32_t v : e.class_vars) full *= md.class_vars[std::size_t(v)].level_count;
        // Radix multipliers can stand in for a table search only when every combination occurs;
        // otherwise class_radix stays empty.
        if (w > 0 && full == e.level_table_rows) {
            std::vector<int32_t> order = e.nest_vars;
            order.insert(order.end(), e.cross_vars.begin(), e.cross_vars.end());
            std::vector<int32_t> stride(order.size());
            int64_t s = 1;
            // The last variable in sort order varies fastest. For A (2 levels) nested in B (3
            // levels), A gets stride 1 and B stride 2, so A=1, B=2 lands on row 5, the last of
            // six.
            for (std::size_t k = order.size(); k-- > 0;) {
                stride[k] = int32_t(s);
                s *= md.class_vars[std::size_t(order[k])].level_count;
            }
            e.class_radix.assign(w, 0);
            for (std::size_t k = 0; k < w; ++k) {
                const int32_t v = e.class_vars[k];
                const std::size_t pos =
                    std::size_t(std::find(order.begin(), order.end(), v) - order.begin());
                e.class_radix[k] = stride[pos];
            }
        }
        if (md.reduced()) {
            e.class_combinations = w > 0 ? reduced_class_width(md, e, i) : 1;
        } else {
            e.class_combinations = w > 0 ? e.level_table_rows : 1;
        }
        // Three class combinations and a construct of 4 columns give 12 columns.
        int64_t cols = e.class_combinations;
        for (int32_t k : e.construct_refs) cols *= md.constructs[std::size_t(k)].column_count;
        e.combination_count = int32_t(cols);
        e.first_column = col;
        col += e.combination_count;
    }
    md.column_count = col;
    md.effect_work.assign(md.effects.size(), {});
    build_effect_layouts(md);
}

void classify(DesignContext& ctx, const Observation& obs) {
    ModelDesc& md = *ctx.md;
    std::copy(obs.values.begin(), obs.values.end(), ctx.values.begin());
    std::copy(obs.levels.begin(), obs.levels.end(), ctx.levels.begin());
    for (std::size_t i = 0; i < md.effects.size(); ++i) {
        const EffectEntry& e = md.effects[i];
        // An effect without continuous variables keeps the value 1.
        double v = 1.0;
        for (int32_t c : e.cont_vars) v *= ctx.values[std::size_t(c)];
        md.effect_work[i].value = v;
        md.effect_work[i].position = level_combination_index(e, ctx.levels.data());
    }
}

}  // namespace ovr::effects::testkit
