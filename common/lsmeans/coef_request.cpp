/*
 * Turns effect entries with their values into rows of coefficients over the model's columns, and
 * compares such rows with their image under a matrix. build_coef_rows needs effect_index filled
 * beforehand, for which resolve_effect_terms serves, and walks through the rows entry by entry.
 * Plain positional values are copied straight in; brackets and constructed effects go through
 * fill_effect_coefs, which sets variable values and levels in the DesignContext and has the
 * effect's columns computed from them. When asked, fill_containing then spreads a finished row's
 * coefficients to the effects containing those given. The context's values and levels and the
 * model's effect_work are scratch state that gets overwritten on the way.
 */
#include "common/lsmeans/coef_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/effects/column_layout.h"
#include "common/effects/containment.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_lookup.h"
#include "common/numeric/blas_wrappers.h"

namespace ovr::lsmeans {

namespace {

using effects::ConstructedVar;
using effects::MessageArg;
using effects::message_args;
namespace blas = numeric::blas;

// The reference points into the model, so it lasts only as long as the model's effect and
// constructed variable tables are left unchanged.
const std::string& display_name(const ModelDesc& md, const EffectEntry& e) {
    for (int32_t k : e.construct_refs) {
        const ConstructedVar& cv = md.constructs[std::size_t(k)];
        if (cv.group_size > 0 && !cv.effect_name.empty()) return cv.effect_name;
    }
    return e.name;
}

bool has_variables(const EffectEntry& e) {
    return !e.cont_vars.empty() || !e.class_vars.empty() || !e.construct_refs.empty();
}

// The member count of the split group that starts at constructed variable k
// (1 when it is not the first member of a split group).
int32_t split_members(const ConstructedVar& cv) {
    if (cv.is_member != 0 && cv.not_first_member == 0 && cv.member_count > 1)
        return cv.member_count;
    return 1;
}

bool is_split_smooth(const ModelDesc& md, const EffectEntry& e) {
    if (e.construct_ref_count() != 1) return false;
    const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[0])];
    return (cv.kind == effects::kKindSpline || cv.kind == effects::kKindPolynomial) &&
           split_members(cv) > 1;
}

std::string number_text(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return buf;
}

// Reads one level number into a level index; 0 and a message on failure.
bool read_level(const ModelDesc& md, int32_t class_var, double value, int32_t* level,
                const MessageSink& messages) {
    // The negated test also refuses NaN, and the upper bound keeps the conversion to an integer
    // defined. 2.5 is refused here; 0 passes and is caught by the range check below.
    if (!(value >= 0) || value > 2147483647.0 || value != std::floor(value)) {
        messages(kCatalogueEffects, kMsgLevelNotWhole,
                 message_args({MessageArg::of(number_text(value))}));
        return false;
    }
    const effects::ModelVarEntry& v = md.class_vars[std::size_t(class_var)];
    const int64_t number = int64_t(value);
    // Level numbers start at 1 and indices at 0, so level 3 becomes index 2. On failure *level
    // keeps its old value.
    if (number < 1 || number > v.level_count) {
        messages(kCatalogueEffects, kMsgLevelOutOfRange,
                 message_args({MessageArg::of(number), MessageArg::of(v.name), MessageArg::of(v.level_count)}));
        return false;
    }
    *level = int32_t(number - 1);
    return true;
}

}  // namespace

void resolve_effect_terms(CoefRequest& request, const std::vector<const EffectTerm*>& terms) {
    // An entry whose term is null or not found, or that has no term at all, keeps -1, and
    // build_coef_rows refuses the whole request for it.
    request.effect_index.assign(std::size_t(std::max(request.nentries, 0)), -1);
    for (int32_t s = 0; s < request.nentries && std::size_t(s) < terms.size(); ++s) {
        int32_t index = -1, count = 0;
        if (terms[std::size_t(s)] != nullptr && request.model != nullptr &&
            effects::find_effect(*terms[std::size_t(s)], *request.model, nullptr, &index,
                                 &count) == 1)
            request.effect_index[std::size_t(s)] = index;
    }
}

// Counts the values one bracket takes, without the bracket's own coefficient. It has to agree with
// the order and number of reads in fill_effect_coefs. One continuous variable, one CLASS variable
// and a lag effect with one CLASS variable give 1 + 1 + 1 + 2 = 5.
int32_t effect_coef_count(const ModelDesc& md, const EffectEntry& e) {
    int32_t n = int32_t(e.cont_vars.size() + e.class_vars.size());
    for (int32_t k : e.construct_refs) {
        const ConstructedVar& cv = md.constructs[std::size_t(k)];
        switch (cv.kind) {
            case effects::kKindMultimember: n += int32_t(cv.class_vars.size()); break;
            case effects::kKindCollection:
                n += int32_t(cv.class_vars.size() + cv.cont_vars.size());
                break;
            case effects::kKindSpline: n += int32_t(cv.cont_vars.size()); break;
            case effects::kKindPolynomial:
                n += cv.poly.var_count > 0 ? cv.poly.var_count : int32_t(cv.cont_vars.size());
                break;
            case effects::kKindLag: n += int32_t(cv.class_vars.size()) + 2; break;
            default: break;
        }
    }
    return n;
}

// Each split group multiplies the count by its members, since each member has its own columns: 4
// combinations with a group of 5 members take 20 positional values. The 64-bit product is cut to
// the int32_t range at the end.
int32_t effect_positional_count(const ModelDesc& md, const EffectEntry& e) {
    int64_t n = e.combination_count;
    for (int32_t k : e.construct_refs) n *= split_members(md.constructs[std::size_t(k)]);
    return int32_t(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

// Writes the coefficients of one effect, either from positional values or as the weighted sum of
// the design rows of bracketed points. Returns 1 on success and 0 on failure, when out may already
// hold the sum of earlier brackets. ctx and the model's effect_work must be ready, because the
// bracket path overwrites both.
int fill_effect_coefs(DesignContext& ctx, const EffectEntry& e, const double* values,
                      int32_t nvalues, const double* bracket_coefs, const int32_t* bracket_counts,
                      int32_t nbrackets, int32_t per_bracket, int32_t effect_index, double* out,
                      int32_t in_row, const MessageSink& messages) {
    ModelDesc& md = *ctx.md;
    // out is either a whole model row, where the effect starts at its first column, or a block for
    // this effect alone, which starts at 0.
    const int32_t base = in_row != 0 ? e.first_column : 0;
    const int32_t positional = effect_positional_count(md, e);
    const int32_t b = per_bracket >= 1 ? per_bracket : effect_coef_count(md, e);
    static const double kOne = 1.0;
    if (bracket_coefs == nullptr || nbrackets <= 0) {
        // A single-input constructed effect takes one value as its point.
        bool point = false;
        if (e.construct_ref_count() == 1) {
            const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[0])];
            if ((cv.cont_vars.size() == 1 || e.is_copy) && cv.class_vars.empty() && b == 1) {
                // One value is the point at which the effect is evaluated, so 3.5 means the
                // effect's columns at 3.5. Two or more bring a message and are then taken as
                // positional coefficients.
                if (nvalues < 2)
                    point = nvalues == 1;
                else
                    messages(kCatalogueEffects, kMsgPositionalPoint,
                             message_args({MessageArg::of(display_name(md, e))}));
            }
        }
        if (!point) {
            // Values beyond the effect's columns are dropped, and the rest are added to what out
            // already holds.
            const int32_t n = std::min(nvalues, positional);
            for (int32_t i = 0; i < n; ++i) out[base + i] += values[i];
            return 1;
        }
        // The single point is treated as one bracket with coefficient 1, so the loop below handles
        // both cases. kOne is static, so the pointer stays valid after this block.
        bracket_coefs = &kOne;
        nbrackets = 1;
        bracket_counts = nullptr;
    }

    const double missing = effects::missing_value();
    // As wide as a whole model row, because the effect's block is read back from it at
    // first_column.
    std::vector<double> temp(std::size_t(md.column_count), 0.0);
    const int32_t width = positional;
    const double* v = values;
    int32_t left = nvalues;
    for (int32_t j = 0; j < nbrackets; ++j) {
        // Each bracket starts with nothing set, so a value from the bracket before cannot stand in
        // for one that was not given.
        std::fill(ctx.values.begin(), ctx.values.end(), missing);
        std::fill(ctx.levels.begin(), ctx.levels.end(), -1);
        const int32_t take = std::min(b, std::max(left, 0));
        int32_t r = 0;
        // r moves on even when the values have run out, and the target is then left as it was.
        // Later variables therefore keep their positions and stay missing.
        auto next = [&](double* dst) {
            if (r < take) *dst = v[r];
            ++r;
        };
        for (int32_t c : e.cont_vars) next(&ctx.values[std::size_t(c)]);
        // A CLASS variable without a value keeps level -1 and brings no message; only a value that
        // was given and is not a valid level ends the call.
        for (int32_t c : e.class_vars) {
            double lv = missing;
            const bool have = r < take;
            next(&lv);
            if (have && !read_level(md, c, lv, &ctx.levels[std::size_t(c)], messages)) return 0;
        }
        // Continuous variables of all constructed effects are read before their CLASS variables.
        // For an effect of CLASS variable A with a spline of x, the values 2, 3.5 set A to level
        // index 1 and x to 3.5.
        for (int32_t k : e.construct_refs) {
            const int32_t members = split_members(md.constructs[std::size_t(k)]);
            for (int32_t m = 0; m < members; ++m) {
                const ConstructedVar& cv = md.constructs[std::size_t(k + m)];
                if (cv.kind == effects::kKindLag) continue;
                for (int32_t c : cv.cont_vars) {
                    // Members of a split group follow each other in the table. A variable the
                    // first member already has was read there, so it must not use up a second
                    // value.
                    if (m > 0 && std::find(md.constructs[std::size_t(k)].cont_vars.begin(),
                                           md.constructs[std::size_t(k)].cont_vars.end(),
                                           c) != md.constructs[std::size_t(k)].cont_vars.end())
                        continue;
                    next(&ctx.values[std::size_t(c)]);
                }
            }
        }
        for (int32_t k : e.construct_refs) {
            const ConstructedVar& cv = md.constructs[std::size_t(k)];
            for (int32_t c : cv.class_vars) {
                double lv = missing;
                const bool have = r < take;
                next(&lv);
                if (have && !read_level(md, c, lv, &ctx.levels[std::size_t(c)], messages))
                    return 0;
            }
            // A lag effect's two extra values are counted by effect_coef_count but not read here.
            // Stepping over them keeps the reads of a following constructed effect in place.
            if (cv.kind == effects::kKindLag) r += 2;
        }
        if (!e.cont_vars.empty() || !e.class_vars.empty()) {
            // Continuous variables enter as a product, so 2 and 3 give 6, and an effect with CLASS
            // variables only keeps 1. One missing value makes the point unusable, and the call
            // fails without a message.
            double product = 1.0;
            for (int32_t c : e.cont_vars) {
                const double x = ctx.values[std::size_t(c)];
                if (effects::is_missing(x) || std::isnan(x)) return 0;
                product *= x;
            }
            md.effect_work[std::size_t(effect_index)].value = product;
            // The level combination selects the column that receives the product. A combination
            // that is not in the effect's level table ends the call.
            if (!md.reduced()) {
                const int32_t pos = effects::level_combination_index(e, ctx.levels.data());
                if (pos < 0 || (!e.class_vars.empty() && pos >= e.level_table_rows)) return 0;
                md.effect_work[std::size_t(effect_index)].position = pos;
            }
        }
        const bool group = !e.construct_refs.empty() &&
                           split_members(md.constructs[std::size_t(e.construct_refs[0])]) > 1;
        if (group)
            effects::effect_group_row_block(ctx, effect_index, 0, temp.data());
        else
            effects::effect_row_block(ctx, effect_index, temp.data());
        const double a = bracket_coefs[j];
        const double* cols = temp.data() + e.first_column;
        // Several brackets add up in out, as does a block of its own. A sole bracket in a model
        // row is stored instead, and replaces what the row held in these columns.
        if (nbrackets > 1 || in_row == 0) {
            blas::daxpy(width, a, cols, 1, out + base, 1);
        } else {
            for (int32_t i = 0; i < width; ++i) out[base + i] = a == 1.0 ? cols[i] : a * cols[i];
        }
        // Without counts per bracket each one uses b values, and the last may use fewer if the
        // values run out.
        const int32_t advance = bracket_counts != nullptr ? bracket_counts[j] : take;
        v += advance;
        left -= advance;
    }
    return 1;
}

namespace {

// Fills the effects containing the row's specified effects. Returns false when
// some target could not be filled.
bool fill_containing(const ModelDesc& md, const std::vector<int32_t>& specified,
                     std::vector<uint8_t>& marked, double* row) {
    // Gets the row after all its entries are in. marked holds the effects that were given
    // directly, which keep their values, and is extended below for spline and polynomial sources.
    bool all_filled = true;
    // A split spline or polynomial entry stands for its group when the
    // groups' members outnumber the row's entries.
    std::vector<int32_t> sources;
    int32_t members = 0;
    for (int32_t s : specified)
        if (is_split_smooth(md, md.effects[std::size_t(s)]))
            members += split_members(
                md.constructs[std::size_t(md.effects[std::size_t(s)].construct_refs[0])]);
    // One entry for a group of 3 members gives 3 > 1, so the entry's effect and the two after it
    // all become sources. If the three members were entered separately, 3 > 3 is false and the
    // list is used as it stands.
    if (members > int32_t(specified.size())) {
        for (int32_t s : specified) {
            if (!is_split_smooth(md, md.effects[std::size_t(s)])) continue;
            const int32_t m = split_members(
                md.constructs[std::size_t(md.effects[std::size_t(s)].construct_refs[0])]);
            for (int32_t i = 0; i < m && std::size_t(s + i) < md.effects.size(); ++i)
                sources.push_back(s + i);
        }
    } else {
        sources = specified;
    }
    // Puts variables of different kinds into one list of integers without clashes: constructed
    // variable 2 becomes -1000002, continuous variable 0 becomes -1, and CLASS variable 4 stays 4.
    // This holds while there are fewer than 999999 continuous variables.
    auto class_list = [&](const EffectEntry& e, bool full) {
        std::vector<int32_t> list;
        if (full) {
            for (int32_t k : e.construct_refs) list.push_back(-1000000 - k);
            for (int32_t c : e.cont_vars) list.push_back(-1 - c);
        }
        list.insert(list.end(), e.class_vars.begin(), e.class_vars.end());
        return list;
    };
    auto shared = [](const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
        int32_t n = 0;
        for (int32_t x : a) n += std::find(b.begin(), b.end(), x) != b.end() ? 1 : 0;
        return n;
    };
    const int32_t ne = int32_t(md.effects.size());
    for (int32_t s : sources) {
        const EffectEntry& S = md.effects[std::size_t(s)];
        for (int32_t t = 0; t < ne; ++t) {
            // Effects given in the row are skipped, so that spreading does not add to coefficients
            // set by the caller.
            if (marked[std::size_t(t)] != 0 || t == s) continue;
            const EffectEntry& T = md.effects[std::size_t(t)];
            if (effects::effect_containment(md, S, T) != -1) continue;
            if (!has_variables(S) && !T.cont_vars.empty()) continue;
            bool skip = false;
            // T is left to another source U when U lies between S and T. With S = A, U = A*B and T
            // = A*B*C, T and U share 2 variables and S has 1, so S leaves T to U. For T = A*C only
            // 1 is shared, and S fills it.
            for (int32_t u : sources) {
                if (u == s) continue;
                const EffectEntry& U = md.effects[std::size_t(u)];
                if (effects::effect_containment(md, S, U) != -1) continue;
                // If one of the three effects has a constructed part, T and U are compared with
                // their constructed and continuous variables included; otherwise CLASS variables
                // alone decide.
                const bool full = !S.construct_refs.empty() || !T.construct_refs.empty() ||
                                  !U.construct_refs.empty();
                if (shared(class_list(T, full), class_list(U, full)) >
                    int32_t(class_list(S, !S.construct_refs.empty()).size())) {
                    skip = true;
                    break;
                }
            }
            if (skip) continue;
            const double* V = row + S.first_column;
            double* W = row + T.first_column;
            if (S.combination_count > 0 && T.combination_count > 0) {
                if (!S.class_vars.empty() || !S.construct_refs.empty()) {
                    // Pair the combined variable lists (constructed, then CLASS).
                    std::vector<int32_t> ls, lt;
                    for (int32_t k : S.construct_refs) ls.push_back(-1 - k);
                    ls.insert(ls.end(), S.class_vars.begin(), S.class_vars.end());
                    for (int32_t k : T.construct_refs) lt.push_back(-1 - k);
                    lt.insert(lt.end(), T.class_vars.begin(), T.class_vars.end());
                    std::vector<std::pair<int32_t, int32_t>> pairs;
                    for (std::size_t i = 0; i < ls.size(); ++i) {
                        auto it = std::find(lt.begin(), lt.end(), ls[i]);
                        if (it != lt.end()) pairs.emplace_back(int32_t(i), int32_t(it - lt.begin()));
                    }
                    // The combination tables are read by list position, so their width must equal
                    // the list's length. If it does not, or if nothing is shared, T cannot be
                    // filled and the caller is told.
                    if (pairs.empty() || S.combination_width != int32_t(ls.size()) ||
                        T.combination_width != int32_t(lt.size())) {
                        all_filled = false;
                    } else {
                        std::vector<int32_t> match;
                        for (int32_t i = 0; i < S.combination_count; ++i) {
                            if (V[i] == 0) continue;
                            const int32_t* rs = S.combination_table.data() +
                                                std::size_t(i) * std::size_t(S.combination_width);
                            match.clear();
                            for (int32_t j = 0; j < T.combination_count; ++j) {
                                const int32_t* rt =
                                    T.combination_table.data() +
                                    std::size_t(j) * std::size_t(T.combination_width);
                                // A combination of T matches when it has the same levels as S in
                                // each shared variable; the other variables of T are free.
                                bool agree = true;
                                for (auto [ps, pt] : pairs) agree = agree && rs[ps] == rt[pt];
                                if (agree) match.push_back(j);
                            }
                            // The coefficient is divided equally: 1 for a level of A gives 1/3 to
                            // each of three matching cells of A*B. Shares from several
                            // combinations or sources add up. With no match the loop does not run,
                            // so there is no division by zero.
                            for (int32_t j : match) W[j] += V[i] / double(match.size());
                        }
                    }
                } else {
                    bool ok;
                    // S has no levels to pair here. With continuous variables, T must have the
                    // same set of them, and its constructed parts may only be collections without
                    // continuous variables. Without any variables, T must be free of continuous
                    // variables altogether.
                    if (!S.cont_vars.empty()) {
                        ok = effects::compare_int_sets(S.cont_vars, T.cont_vars) == 0;
                        for (int32_t k : T.construct_refs) {
                            const ConstructedVar& cv = md.constructs[std::size_t(k)];
                            ok = ok && cv.kind == effects::kKindCollection && cv.cont_vars.empty();
                        }
                    } else {
                        ok = T.cont_vars.empty();
                        for (int32_t k : T.construct_refs)
                            ok = ok && md.constructs[std::size_t(k)].cont_vars.empty();
                    }
                    if (ok) {
                        // An intercept laid out once per cut-point of an
                        // ordinal response fills with their total.
                        double total = V[0];
                        for (int32_t i = 1; !has_variables(S) && i < S.combination_count; ++i) total += V[i];
                        // Each combination of T gets the same share, so a total of 1 over 4
                        // combinations gives 0.25 each.
                        for (int32_t j = 0; j < T.combination_count; ++j)
                            W[j] += total / double(T.combination_count);
                    } else {
                        all_filled = false;
                    }
                }
            }
            // Once a spline or polynomial source has handled T, later sources pass it by, the
            // other members of its group included. Sources of other kinds leave T open for further
            // shares.
            if (S.construct_ref_count() == 1) {
                const int32_t kind = md.constructs[std::size_t(S.construct_refs[0])].kind;
                if (kind == effects::kKindSpline || kind == effects::kKindPolynomial)
                    marked[std::size_t(t)] = 1;
            }
        }
    }
    return all_filled;
}

}  // namespace

// A malformed request gives nullopt without a message, before any row is built. After that nullopt
// means that an entry failed, and rows already done are discarded with it.
std::optional<CoefRows> build_coef_rows(CoefRequest& rq, const MessageSink& messages) {
    if (rq.model == nullptr || rq.nrows < 0 || rq.nentries < 0) return std::nullopt;
    ModelDesc& md = *rq.model;
    const int32_t ne = int32_t(md.effects.size());
    const bool brackets = rq.has_brackets;
    if (rq.effect_index.size() < std::size_t(rq.nentries) ||
        rq.value_ends.size() < std::size_t(rq.nentries) ||
        (brackets && rq.bracket_ends.size() < std::size_t(rq.nentries)))
        return std::nullopt;
    // Checked for all entries first, because the code below uses these indices on the effect table
    // without testing them again.
    for (int32_t s = 0; s < rq.nentries; ++s) {
        const int32_t e = rq.effect_index[std::size_t(s)];
        if (e < 0 || e >= ne || md.effects[std::size_t(e)].combination_count < 1)
            return std::nullopt;
    }
    // Per-entry value and bracket counts, per-bracket value counts.
    std::vector<int32_t> nvals(std::size_t(rq.nentries)), nbr(std::size_t(rq.nentries), 0);
    for (int32_t s = 0; s < rq.nentries; ++s) {
        // The ends are running totals, so ends of 3 and 5 mean 3 and 2 values. A decreasing end
        // shows up as a negative count and refuses the request.
        nvals[std::size_t(s)] =
            rq.value_ends[std::size_t(s)] - (s > 0 ? rq.value_ends[std::size_t(s - 1)] : 0);
        if (brackets)
            nbr[std::size_t(s)] =
                rq.bracket_ends[std::size_t(s)] - (s > 0 ? rq.bracket_ends[std::size_t(s - 1)] : 0);
        if (nvals[std::size_t(s)] < 0 || nbr[std::size_t(s)] < 0) return std::nullopt;
    }
    // With no negative counts the last end is the total, so comparing it with the array sizes
    // covers all the reads made per entry.
    const int64_t total_values = rq.nentries > 0 ? rq.value_ends[std::size_t(rq.nentries - 1)] : 0;
    const int64_t total_brackets =
        brackets && rq.nentries > 0 ? rq.bracket_ends[std::size_t(rq.nentries - 1)] : 0;
    if (int64_t(rq.values.size()) < total_values ||
        int64_t(rq.bracket_coefs.size()) < total_brackets ||
        (!rq.bracket_value_ends.empty() && int64_t(rq.bracket_value_ends.size()) < total_brackets))
        return std::nullopt;

    CoefRows rows(&md, rq.nrows, md.column_count);
    std::optional<DesignContext> own;
    DesignContext* ctx = rq.design;
    const bool constructed = !md.constructs.empty();
    // A context is made only when fill_effect_coefs can be called, that is, for brackets or
    // constructed effects. Plain positional entries do without one, and ctx may then stay null.
    if (ctx == nullptr && (constructed || brackets)) {
        own.emplace(&md);
        ctx = &*own;
    }
    if (md.effect_work.size() < md.effects.size()) md.effect_work.resize(md.effects.size());

    // Per-row entry counts (the request's row_ends stay as given).
    std::vector<int32_t> counts(std::size_t(rq.nrows), 0);
    // Without row ends all entries belong to the first row, and further rows get no entries.
    if (rq.row_ends.empty()) {
        if (rq.nrows > 0) counts[0] = rq.nentries;
    } else {
        int32_t prev = 0;
        for (int32_t r = 0; r < rq.nrows && std::size_t(r) < rq.row_ends.size(); ++r) {
            // Ends of 2, 2 and 5 give 2, 0 and 3 entries. An end lower than an earlier one gives 0
            // and does not lower the running total.
            counts[std::size_t(r)] = std::max(rq.row_ends[std::size_t(r)] - prev, 0);
            prev = std::max(prev, rq.row_ends[std::size_t(r)]);
        }
    }

    std::vector<uint8_t> marked(std::size_t(ne), 0);
    std::vector<int32_t> specified;
    bool unfilled = false;
    int32_t entry = 0;
    int64_t voff = 0, boff = 0;
    bool failed = false;
    for (int32_t r = 0; r < rq.nrows && !failed && entry < rq.nentries; ++r) {
        const int32_t count = std::min(counts[std::size_t(r)], rq.nentries - entry);
        if (count == 0) continue;
        std::fill(marked.begin(), marked.end(), 0);
        specified.clear();
        double* row = rows.row(r);
        for (int32_t q = 0; q < count && !failed; ++q, ++entry) {
            const int32_t e = rq.effect_index[std::size_t(entry)];
            const EffectEntry& E = md.effects[std::size_t(e)];
            const int32_t n = nvals[std::size_t(entry)];
            const int32_t k = nbr[std::size_t(entry)];
            const std::string& name = display_name(md, E);
            const int32_t p =
                E.construct_refs.empty() ? E.combination_count : effect_positional_count(md, E);
            if (k == 0) {
                // Only a message: the row is still built from the first p values.
                if (n > p)
                    messages(brackets ? kCatalogueEffects : kCatalogueChecks,
                             brackets ? kMsgExtraValues : kMsgTooManyPositional,
                             message_args({MessageArg::of(name)}));
            } else {
                const int32_t b = effect_coef_count(md, E);
                // Surplus values bring a message and the entry goes on, while too few end the
                // request. With 2 brackets of 3 values, 7 values continue and 5 fail. The product
                // is formed in 64 bits so that it cannot overflow.
                if (int64_t(k) * b < n) {
                    messages(kCatalogueEffects, kMsgExtraValues, message_args({MessageArg::of(name)}));
                } else if (int64_t(k) * b > n) {
                    int32_t lags = 0, lag = -1;
                    for (int32_t c : E.construct_refs)
                        if (md.constructs[std::size_t(c)].kind == effects::kKindLag) {
                            ++lags;
                            lag = c;
                        }
                    if (lags == 1) {
                        const effects::LagOpts& lo = md.constructs[std::size_t(lag)].lag;
                        auto cname = [&](int32_t v) {
                            return v >= 0 && std::size_t(v) < md.class_vars.size()
                                       ? md.class_vars[std::size_t(v)].name
                                       : std::string();
                        };
                        messages(kCatalogueEffects, kMsgLagBracketValues,
                                 message_args({MessageArg::of(E.name), MessageArg::of(cname(lo.lag_var)),
                                               MessageArg::of(cname(lo.period_var))}));
                    } else {
                        // The number reported is one above b, because b leaves out the bracket's
                        // own coefficient.
                        messages(kCatalogueEffects, kMsgTooFewBracketValues,
                                 message_args({MessageArg::of(name), MessageArg::of(int64_t(b) + 1)}));
                    }
                    failed = true;
                    break;
                }
            }
            marked[std::size_t(e)] = 1;
            specified.push_back(e);
            // The further members of a split spline follow e in the effect table. They are filled
            // through this entry, so they must count as given as well.
            if (E.cont_vars.empty() && E.class_vars.empty()) {
                for (int32_t c : E.construct_refs) {
                    const ConstructedVar& cv = md.constructs[std::size_t(c)];
                    if (cv.kind != effects::kKindSpline) continue;
                    for (int32_t m = 1; m < split_members(cv) && e + m < ne; ++m)
                        marked[std::size_t(e + m)] = 1;
                }
            }
            const double* v = rq.values.data() + voff;
            if (k > 0 || !E.construct_refs.empty()) {
                std::vector<int32_t> per;
                const int32_t* per_ptr = nullptr;
                if (k > 0 && !rq.bracket_value_ends.empty()) {
                    per.resize(std::size_t(k));
                    // These ends run over the whole request, so the first bracket of an entry
                    // needs the end before it. With ends 2, 4, 7 and boff = 1, two brackets get 2
                    // and 3 values.
                    int64_t prev = boff > 0 ? rq.bracket_value_ends[std::size_t(boff - 1)] : 0;
                    for (int32_t j = 0; j < k; ++j) {
                        const int64_t end = rq.bracket_value_ends[std::size_t(boff + j)];
                        per[std::size_t(j)] = int32_t(end - prev);
                        prev = end;
                    }
                    per_ptr = per.data();
                }
                if (fill_effect_coefs(*ctx, E, v, n, k > 0 ? rq.bracket_coefs.data() + boff : nullptr,
                                      per_ptr, k, 0, e, row, 1, messages) == 0) {
                    failed = true;
                    break;
                }
            } else {
                const int32_t m = std::min(n, p);
                for (int32_t i = 0; i < m; ++i) row[E.first_column + i] = v[i];
            }
            // Moves by the counts given and not by the values used, so dropped surplus values do
            // not shift the next entry.
            voff += n;
            boff += k;
        }
        // Runs after the row's last entry, since it needs the full set of given effects. The call
        // stands before || so that it is still made for later rows once one row was not filled.
        if (!failed && rq.fill_containing != 0 && !specified.empty())
            unfilled = !fill_containing(md, specified, marked, row) || unfilled;
    }
    // One message covers all rows, and the rows are still returned.
    if (unfilled) messages(kCatalogueLsmeans, kMsgContainingNotFilled);
    if (failed) return std::nullopt;
    return rows;
}

// Sets a flag of 1 for each row that differs from its image under H and returns how many there
// are. Without H nothing can be confirmed, so all rows are flagged; with no columns there is
// nothing to differ, so none are.
int32_t check_estimable(const CoefRows& rows, const double* H, double tolerance,
                        int32_t* flags) {
    const int32_t n = rows.rows;
    const int32_t p = rows.columns;
    if (H == nullptr) {
        for (int32_t i = 0; i < n; ++i) flags[i] = 1;
        return n;
    }
    int32_t flagged = 0;
    if (p == 0) {
        for (int32_t i = 0; i < n; ++i) flags[i] = 0;
        return 0;
    }
    // C = L * triu(H) for a block of rows at a time, then each row compared
    // with its image.
    constexpr int32_t kBlock = 256;
    std::vector<double> C;
    // Blocks bound the size of the copy: 600 rows are handled as 256, 256 and 88. The block is
    // read from its first row's pointer, so the rows must lie one after another in memory.
    for (int32_t r0 = 0; r0 < n; r0 += kBlock) {
        const int32_t m = std::min(kBlock, n - r0);
        const double* L = rows.row(r0);
        // dtrmm overwrites its input, so it works on a copy and the original rows remain for the
        // comparison.
        C.assign(L, L + std::size_t(m) * std::size_t(p));
        blas::dtrmm(blas::Layout::RowMajor, blas::Side::Right, blas::Uplo::Upper, blas::Trans::No,
                    blas::Diag::NonUnit, m, p, 1.0, H, p, C.data(), p);
        for (int32_t i = 0; i < m; ++i) {
            const double* l = L + std::size_t(i) * std::size_t(p);
            const double* c = C.data() + std::size_t(i) * std::size_t(p);
            int32_t flag = 0;
            double big = 0;
            for (int32_t j = 0; j < p; ++j) {
                if (std::isnan(l[j])) {
                    flag = 1;
                    break;
                }
                big = std::max(big, std::fabs(l[j]));
            }
            if (flag == 0) {
                // The limit follows the row's largest coefficient: a tolerance of 0.0001 and a
                // largest value of 2 allow 0.0002. A row of zeros uses the tolerance as it is.
                const double limit = tolerance * (big == 0 ? 1.0 : big);
                // The test is negated so that a NaN in the product flags the row instead of
                // passing as equal.
                for (int32_t j = 0; j < p; ++j)
                    if (!(std::fabs(l[j] - c[j]) <= limit)) {
                        flag = 1;
                        break;
                    }
            }
            flags[r0 + i] = flag;
            flagged += flag;
        }
    }
    return flagged;
}

}  // namespace ovr::lsmeans
