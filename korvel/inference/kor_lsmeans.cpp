// LSMEANS statements after a KORVEL fit: the LS-means of every effect named,
// the differences of their pairs (or against a control) with multiplicity
// adjustments from the shared adjustment routine, and the tests within the
// levels of SLICE= effects. The LSMeans, Diffs and Slices tables are shared
// by every statement of the BY group and stay open across them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/effect_lookup.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/observed_margins.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "common/lsmeans/coef_request.h"
#include "common/lsmeans/level_lookup.h"
#include "common/lsmeans/lsm_plot_set.h"
#include "common/lsmeans/sim_adjust.h"
#include "common/lsmeans/statement_options.h"
#include "common/numeric/distributions.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_coef_table.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_lcomb_rows.h"
#include "korvel/inference/kor_lcomb_setup.h"
#include "korvel/inference/kor_lcomb_statements.h"
#include "korvel/inference/kor_lsmeans_shared.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_subject_rows.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
namespace ls = ovr::lsmeans;

namespace {

// Where LSMEANS keeps the sub-options of ADJUST=SIMULATE( ), and THREADS.
constexpr ls::options::SimOptionSlots kSimSlots{16, 19, 20, 21, 53, 54, -1};
// kor_lsm_adjust reads this flag from whichever statement node it is given.
constexpr int kLsmFlagThreads = 15;

// Numbers in the Korvel message catalogue. Some go to the log through kor_lcomb_message, others
// give the titles and headings of the tables and their columns.
constexpr int32_t kMsgMarginsNotUsed = 200;
constexpr int32_t kMsgAtNoCovariates = 201;
constexpr int32_t kMsgAtCounts = 202;
constexpr int32_t kMsgAtNotCovariate = 203;
constexpr int32_t kMsgMargins = 209;
constexpr int32_t kMsgByLevel = 221;
constexpr int32_t kMsgMarginsTitle = 213;
constexpr int32_t kMsgByLevelTitle = 214;
constexpr int32_t kMsgCov = 222;
constexpr int32_t kMsgCorr = 249;
constexpr int32_t kMsgDunnettAllPairs = 205;
constexpr int32_t kMsgTukeyControl = 204;
constexpr int32_t kMsgControlLevels = 206;
constexpr int32_t kMsgSliceNotContained = 207;
constexpr int32_t kMsgLsmeans = 208;
constexpr int32_t kMsgDiffs = 210;
constexpr int32_t kMsgCoefTitle = 212;
constexpr int32_t kMsgAdjustment = 216;
constexpr int32_t kMsgSlices = 217;
constexpr int32_t kMsgAdjp = 218;
constexpr int32_t kMsgAdjLower = 219;
constexpr int32_t kMsgAdjUpper = 220;
constexpr int32_t kMsgEffect = 246;
constexpr int32_t kMsgEstimate = 228;
constexpr int32_t kMsgStdErr = 229;
constexpr int32_t kMsgAlpha = 233;
constexpr int32_t kMsgLower = 234;
constexpr int32_t kMsgUpper = 235;
constexpr int32_t kMsgDenDf = 256;
constexpr int32_t kMsgTValue = 257;
constexpr int32_t kMsgProbt = 258;
// The heading of the p-value column depends on the tails its rows use; KorLsmSides::probt_message
// picks one of these three or kMsgProbt.
constexpr int32_t kMsgProbtTails = 28;
constexpr int32_t kMsgProbtLower = 29;
constexpr int32_t kMsgProbtUpper = 30;
constexpr int32_t kMsgTails = 215;
constexpr int32_t kMsgDf = 262;
constexpr int32_t kMsgNumDf = 362;
constexpr int32_t kMsgFValue = 364;
constexpr int32_t kMsgProbF = 367;
constexpr int32_t kMsgOrdt = 259;
constexpr int32_t kMsgOrdF = 368;
constexpr int32_t kMsgSliceDiffs = 1922;
constexpr int32_t kMsgSlice = 1924;

// Grammar codes of ADJUST=.
// Nelson (8) takes the exact adjustment like Tukey and Dunnett.
constexpr int32_t kAdjTukey = 1, kAdjBon = 2, kAdjScheffe = 3, kAdjSidak = 4, kAdjSimulate = 5,
                  kAdjDunnett = 6, kAdjSmm = 7, kAdjT = 9;

// Index into a symmetric matrix stored as its lower triangle by rows. The order of the arguments
// does not matter: pk(2, 1) and pk(1, 2) are both 4.
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// The cell keeps its size: shorter text is padded with blanks and longer text is cut. Table
// columns are bound to the cell's memory, so it must not be resized.
void put_text(std::vector<char>& cell, const std::string& text) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size()));
}

// The CLASS columns of the tables: one cell per CLASS variable that an
// LSMEANS effect uses (and, in Diffs, a second cell for the other member).
struct ClassCells {
    // The cells run parallel to this list: first[k] and second[k] show the level of vars[k].
    std::vector<int32_t> vars;  // CLASS variable numbers shown
    std::vector<std::vector<char>> first, second;
};

// An index outside the variables or levels gives empty text, which put_text turns into a blank
// cell.
std::string level_text(const fx::ModelDesc& md, int32_t var, int32_t level) {
    if (var < 0 || size_t(var) >= md.class_vars.size()) return std::string();
    const auto& texts = md.class_vars[size_t(var)].level_texts;
    return level >= 0 && size_t(level) < texts.size() ? texts[size_t(level)] : std::string();
}

// Fills the cells with combination c of effect e (blank for other variables).
void set_levels(const fx::ModelDesc& md, const fx::EffectEntry& e, int32_t c, const std::vector<int32_t>& vars,
                std::vector<std::vector<char>>* cells) {
    // The level table holds the combinations by rows, one entry per CLASS variable of the effect.
    // For A*B with two variables, combination 3 is found in entries 6 and 7.
    for (size_t k = 0; k < vars.size(); ++k) {
        // The text starts empty for each column, so a variable that this effect lacks shows blank
        // and not the level of an earlier row.
        std::string text;
        const int32_t nc = e.class_count();
        for (int32_t v = 0; v < nc; ++v)
            if (e.class_vars[size_t(v)] == vars[k] && int64_t(c) * nc + v < int64_t(e.level_table.size()))
                text = level_text(md, vars[k], e.level_table[size_t(c) * nc + v]);
        put_text((*cells)[k], text);
    }
}

// The width must hold the variable's name as well as its longest level text. It is at least 1, so
// that the column never has zero width.
int32_t variable_width(const fx::ModelDesc& md, int32_t var) {
    int32_t w = int32_t(md.class_vars[size_t(var)].name.size());
    for (const std::string& t : md.class_vars[size_t(var)].level_texts) w = std::max(w, int32_t(t.size()));
    return std::max(w, 1);
}

using Row = KorLsmRow;
using Sides = KorLsmSides;
using AdjustCells = KorLsmAdjustCells;

// The sidedness of a statement's differences: above for the one-sided
// control types (CONTROLU, and CONTROLL with control minus level), ALT='s
// for DIFF=CONTROL; differences of all pairs stay two-sided, as their
// adjustments are.
int32_t difference_sidedness(const KorLsmeansStatement& x) {
    // Kinds 4 and 5 both test the upper tail, because the pairs of CONTROLL are built the other
    // way round, control minus level. Kinds 1 and 2 give 0.
    return x.diff_kind >= 4 ? 1 : x.diff_kind == 3 ? x.sidedness : 0;
}

// The texts are exactly five characters long, padded where needed, because callers copy five bytes
// of them without looking for an end.
const char* tails_text(int32_t sidedness) { return sidedness == 0 ? "Both " : sidedness < 0 ? "Lower" : "Upper"; }

void add_row_columns(KorTableWriter* w, KorTable* t, Row* row, bool limits, const Sides& sides, char* tails,
                     bool ordinates, const AdjustCells* adjust = nullptr) {
    // Passes on to the exported builder, so the tables of this file get the same columns in the
    // same order as its other users.
    kor_lsm_add_row_columns(w, t, row, limits, sides, tails, ordinates, adjust);
}
void fill_row(Row* row, const KorLComb& r) { kor_lsm_fill_row(row, r); }
void missing_row(Row* row) { kor_lsm_missing_row(row); }

// One effect of one statement, as the counting pass finds it.
struct EffectItem {
    // An index into the statement list of run_lsmeans, by which the second pass finds the options,
    // the skip mark and the covariate values.
    size_t statement = 0;
    int32_t effect = -1;  // in the MODEL effects
};

// The single-row statistics of a row of L.
void row_statistics(KorLCombSetup& su, const double* l, double ddf, bool method, bool limits, double alpha,
                    int32_t sidedness, KorLComb* r) {
    *r = su.base;
    // The record starts as a copy of the set-up's base, which supplies the covariance and the
    // other common inputs; the fields set here turn it into a t test of one row. The row is
    // borrowed through r->l, so l must outlive the use of the record.
    r->rows = 1;
    r->ndf = 1;
    r->single_row = 1;
    r->columns = su.tests.p;
    r->l = l;
    r->ddf = ddf;
    // With 0 the given ddf stands; otherwise the statistics work out a df for this row, and the
    // result is read back from r->ddf.
    r->df_method = method ? su.base.df_method : 0;
    r->limits_wanted = limits;
    r->alpha = alpha;
    r->sidedness = sidedness;
    // One row needs no arrays for its results: callers read the estimate and its standard error
    // from the record's own fields.
    r->estimates = nullptr;
    r->lcl = nullptr;
    kor_lcomb_statistics(r);
}

// Calls f(x, p, w) for each observation row of the fit that takes part in
// the estimation (x: its fixed design row; w: its WEIGHT value, 1 without
// one). False when a subject's rows cannot be loaded.
template <typename F>
bool for_each_used_row(KorFitContext* ctx, F&& f) {
    // Two sources feed the same callback: the observation list of the set-up under the sparse
    // route, and the subject loader of the estimation otherwise. The row passed to f may be
    // overwritten by the next one, so f must use it at once and not keep the pointer.
    KorEstimationState* s = ctx->estimation;
    if (!s) return false;
    const int32_t p = s->fixed_count;
    if (s->sparse_route != nullptr) {
        // The sparse equations hold no rows by subject: the set-up's rows
        // of the observations the fit used.
        KorSetupState* st = ctx->setup;
        if (!st) return false;
        // The buffer has room for the random columns and one more value beside the p fixed ones,
        // while f is told of the first p only.
        std::vector<double> row(size_t(p + std::max(ctx->n_z_columns_per_subject, 0) + 1));
        for (const int32_t o : st->order) {
            const double w = st->obs[size_t(o)].w;
            // Written as a negated comparison so that a NaN weight is dropped together with zero
            // and negative ones.
            if (!(w > 0)) continue;
            kor_subject_design_row(ctx, o, row.data());
            f(row.data(), p, w);
        }
        return true;
    }
    if (!s->entries.load_subject_rows) return false;
    // At least one pass is made, so a fit that counts no subjects is read as one block.
    for (int32_t i = 0; i < std::max(s->subject_count, 1); ++i) {
        // The loader is told the subject through the shared state, and its rows are then read from
        // s->rows. A pass therefore leaves the state at the last subject visited.
        s->subject_index = i;
        // Rows of earlier subjects have already gone to f when a later one fails, so callers must
        // check the result before they use their sums.
        if (s->entries.load_subject_rows(s) != 0) return false;
        for (int32_t r = 0; r < s->rows.n; ++r) {
            // Without a weight array each row counts as 1.
            const double w = s->rows.weights ? s->rows.weights[r] : 1.0;
            if (!(w > 0)) continue;
            // The row offset is formed in 64 bits, since rows times columns can exceed the range
            // of int32_t.
            f(s->rows.x + int64_t(r) * p, p, w);
        }
    }
    return true;
}

// The LS-means factor of each effect: 1, or for an effect with continuous
// variables the mean over the used observations of the sum of its columns
// (the covariate's mean for x and for A*x).
std::vector<double> effect_factors(KorFitContext* ctx, const fx::ModelDesc& md) {
    std::vector<double> f(md.effects.size(), 1.0);
    bool any = false;
    for (const auto& e : md.effects) any = any || !e.cont_vars.empty();
    // Without continuous variables each factor is 1, and the pass over the data is spared.
    if (!any) return f;
    std::vector<double> sum(md.effects.size(), 0.0);
    double n = 0;
    const bool read = for_each_used_row(ctx, [&](const double* x, int32_t p, double) {
        // Each used row counts once: the weight decides only whether a row takes part, and the
        // mean itself is not weighted.
        n += 1;
        for (size_t e = 0; e < md.effects.size(); ++e) {
            if (md.effects[e].cont_vars.empty()) continue;
            // An observation sets one column of A*x at most, the one of its own level of A, so the
            // sum over the columns is the value of x. Two observations with x = 2 and x = 4 give
            // the factor 3 for both x and A*x.
            for (int32_t c = 0; c < md.effects[e].combination_count; ++c) {
                const int32_t col = md.effects[e].first_column + c;
                if (col >= 0 && col < p) sum[e] += x[col];
            }
        }
    });
    // When the pass fails or finds no row, the factors stay at 1 and the partial sums are dropped.
    if (read && n > 0)
        for (size_t e = 0; e < md.effects.size(); ++e)
            if (!md.effects[e].cont_vars.empty()) f[e] = sum[e] / n;
    return f;
}

// The mean of each continuous variable of the model, read from the factor of
// an effect made of that variable alone (with or without CLASS variables);
// missing for a variable that only enters products.
std::vector<double> covariate_means(const fx::ModelDesc& md, const std::vector<double>& factors) {
    // Starts as missing so that a variable without an effect of its own can be told from one whose
    // mean is 0.
    std::vector<double> m(md.cont_vars.size(), kor_missing());
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const auto& cv = md.effects[e].cont_vars;
        // A product such as x*z has a factor that is the mean of the product, from which the mean
        // of neither variable can be read.
        if (cv.size() != 1 || cv[0] < 0 || size_t(cv[0]) >= m.size()) continue;
        // The first effect that gives a mean decides; later ones such as A*x do not replace it.
        if (kor_is_missing(m[size_t(cv[0])])) m[size_t(cv[0])] = factors[e];
    }
    return m;
}

bool same_name(const std::string& a, const std::string& b) {
    // Lengths are compared first, which also keeps the three-iterator std::equal from reading past
    // the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// The covariate values of a statement with AT: the AT value of each variable
// named, the mean of the others. An AT variable that is no covariate of the
// model gives 337/203 and false (the statement is skipped).
bool at_values(const KorLCombSetup& su, const fx::ModelDesc& md, const KorLsmeansStatement& x,
               const std::vector<double>& means, std::vector<double>* values) {
    *values = means;
    // The caller has already checked that there are as many values as names, so at_values[k]
    // exists. A variable named twice takes the later value.
    for (size_t k = 0; k < x.at_names.size(); ++k) {
        int32_t v = -1;
        for (size_t j = 0; j < md.cont_vars.size(); ++j)
            if (same_name(md.cont_vars[j].name, x.at_names[k])) v = int32_t(j);
        if (v < 0) {
            // The length goes before the text in the message arguments, as for the other names
            // reported here.
            kor_lcomb_message(su, kMsgAtNotCovariate, int32_t(x.at_names[k].size()),
                             x.at_names[k].c_str());
            return false;
        }
        (*values)[size_t(v)] = x.at_values[k];
    }
    return true;
}

// The effect factors at the given covariate values: the product of the
// values of an effect's continuous variables (its own mean-based factor when
// one of them has no value).
std::vector<double> factors_at(const fx::ModelDesc& md, const std::vector<double>& base,
                               const std::vector<double>& values) {
    // Starts from the mean-based factors, so effects without continuous variables keep their 1.
    std::vector<double> f = base;
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const auto& cv = md.effects[e].cont_vars;
        if (cv.empty()) continue;
        // With x = 3 from AT and a mean of 2 for z, the effect x*z gets 6. That is the product of
        // the two values, and not the mean of x*z that the base factor holds.
        double prod = 1;
        bool known = true;
        for (int32_t v : cv) {
            // Once one value is unknown the flag stays false, and the partial product is not used.
            known = known && v >= 0 && size_t(v) < values.size() && !kor_is_missing(values[size_t(v)]);
            if (known) prod *= values[size_t(v)];
        }
        if (known) f[e] = prod;
    }
    return f;
}

// Observed margins of the analysis data: for each design column the summed
// weights of the used observations in which it is set (a continuous column
// counts as set wherever its CLASS part is).
bool observed_margins(KorFitContext* ctx, const fx::ModelDesc& md, std::vector<double>* S) {
    // The vector covers all columns of the model, and those beyond the width of the design row
    // stay 0.
    S->assign(size_t(md.column_count), 0.0);
    // With weights 1, 2 and 3 and the first two observations in level 1 of A, that level's column
    // gets 3 and the other level's column also gets 3.
    return for_each_used_row(ctx, [&](const double* x, int32_t p, double w) {
        for (int32_t j = 0; j < std::min(p, md.column_count); ++j)
            if (x[j] != 0) (*S)[size_t(j)] += w;
    });
}

// Observed margins of an OM= data set: the model's CLASS variables bound to
// their namesakes there, each observation whose levels all belong to the
// model adding its WEIGHT value (1 where the data set has none). A missing
// or retyped CLASS variable, or a data set of which no observation counts,
// is said by the margins pass; false then (the effect gets no rows).
bool other_observed_margins(const KorLCombSetup& su, KorFitContext* ctx, const fx::ModelDesc& fixed, int32_t t,
                            HostDataSet* margins, std::vector<double>* S) {
    const KorSetupState* st = ctx->setup;
    if (!st || !st->data || !margins) return false;
    // Finds a variable of the analysis data by name. An empty or unknown name gives null, which is
    // passed on as having no such variable.
    auto descriptor = [&](const std::string& name) {
        int32_t number = 0;
        HostVarDescriptor* d = nullptr;
        if (!name.empty() && hostFindVariable(st->data, name.c_str(), int32_t(name.size()), &number, 0) == 0)
            hostGetVariableDescriptor(st->data, number, &d);
        return d;
    };
    // The weight is looked up in the analysis data and handed over as a descriptor, by which its
    // namesake in the margins data can be found.
    HostVarDescriptor* weight = ctx->has_weight ? descriptor(st->weight_name) : nullptr;
    // The messages follow the quiet setting, so gathering rows a second time does not repeat them
    // in the log.
    return fx::data_set_margins(fixed, t, st->data, margins, descriptor(st->response_name), kor_lcomb_messages(su), S,
                                weight);
}

// BYLEVEL rows: the weighted average design row of the used observations at
// each level of effect t (a CLASS effect); missing where a level has none.
bool by_level_rows(KorFitContext* ctx, const fx::ModelDesc& md, int32_t t, std::vector<double>* rows) {
    // The collector is built for one effect and adds each used row to the level it belongs to; the
    // averages are formed when the pass is over.
    fx::LevelRowAverages levels(md.effects[size_t(t)], md.column_count);
    const bool read = for_each_used_row(ctx, [&](const double* x, int32_t width, double w) { levels.add(x, width, w); });
    *rows = levels.rows(kor_missing());
    // The rows have been overwritten even when the pass failed, so a caller that gets false must
    // drop the effect.
    return read;
}

// The covariance of the LS-means of one effect, c_ij = l_i' C l_j (packed,
// lower triangle by rows); zero for rows flagged not estimable.
std::vector<double> lsmeans_covariance(const std::vector<double>& l, int32_t n, int32_t p, const double* c,
                                       const std::vector<int32_t>& flags) {
    std::vector<double> cov(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    // Holds C l_i for the current row. Forming it once per i leaves a plain dot product for each
    // j, instead of a full quadratic form for each pair.
    std::vector<double> cl(static_cast<size_t>(p));
    for (int32_t i = 0; i < n; ++i) {
        if (flags[size_t(i)]) continue;
        const double* li = l.data() + size_t(i) * p;
        for (int32_t b = 0; b < p; ++b) {
            double v = 0;
            // LS-means rows contain many zeros, and passing over them saves work without changing
            // the sum.
            for (int32_t a = 0; a < p; ++a)
                if (li[a] != 0) v += c[pk(a, b)] * li[a];
            cl[size_t(b)] = v;
        }
        // Only j up to i is filled, which is the whole of the packed lower triangle.
        for (int32_t j = 0; j <= i; ++j) {
            if (flags[size_t(j)]) continue;
            const double* lj = l.data() + size_t(j) * p;
            double v = 0;
            for (int32_t b = 0; b < p; ++b) v += cl[size_t(b)] * lj[b];
            cov[size_t(pk(i, j))] = v;
        }
    }
    return cov;
}

// BYLEVEL rows with a missing coefficient, or only zeros, are not estimable.
void flag_empty_rows(const std::vector<double>& l, int32_t n, int32_t p, std::vector<int32_t>* flags) {
    // Flags are only set here and never cleared, so rows that the estimability check has marked
    // before stay marked.
    for (int32_t i = 0; i < n; ++i) {
        bool missing = false, zero = true;
        for (int32_t j = 0; j < p; ++j) {
            const double v = l[size_t(i) * p + j];
            // Both forms of an absent number are tested, because the host's missing value need not
            // be a NaN.
            missing = missing || kor_is_missing(v) || std::isnan(v);
            zero = zero && v == 0;
        }
        if (missing || zero) (*flags)[size_t(i)] = 1;
    }
}

// Per statement, the library.member name of its margins data set (the
// analysis data unless OM= names another), or "Balanced" for equal weights:
// the Margins text, padded to the widest text a statement shows.
struct MarginCells {
    // Indexed by statement, including those that are skipped, so the second pass can use the
    // statement's own number.
    std::vector<std::string> names;
    std::vector<char> margins, by_level;
    // The address of each entry is bound to a column, so the size is fixed before the columns are
    // added and must not change while the table is open.
    std::vector<double> at;  // one per continuous variable of the model
    std::vector<double> cov, corr;
    std::vector<std::string> cov_names, corr_names, at_names;
    MarginCells(std::vector<std::string> statement_names, int32_t cov_count, int32_t corr_count)
        : names(std::move(statement_names)),
          cov(size_t(cov_count), 0.0),
          corr(size_t(corr_count), 0.0) {
        // Eight is the length of "Balanced", the text of statements without observed margins.
        size_t width = 8;
        for (const std::string& n : names) width = std::max(width, n.size());
        // The cell is one character longer than the column, whose width add_margin_columns takes
        // as the size less one.
        margins.assign(width + 1, ' ');
        by_level.assign(9, ' ');
    }
};

std::string margins_name(HostDataSet* data) { return fx::margins_data_set_name(data); }

// Margins, ByLevel and one AtVar column per covariate, as the statements
// ask for them.
void add_margin_columns(KorTableWriter* w, KorTable* t, const fx::ModelDesc& md, bool margins, bool by_level,
                        bool at, MarginCells* mc) {
    if (margins) {
        kor_tbl_add_text_column(w, t, int32_t(mc->margins.size()) - 1, mc->margins.data(), kMsgMargins, "Margins");
        // Needs no branch of its own, since the statement reader sets obs_margins whenever BYLEVEL
        // is given.
        if (by_level) kor_tbl_add_text_column(w, t, 8, mc->by_level.data(), kMsgByLevel, "ByLevel");
    }
    if (!at) return;
    // Both vectors get their final size before the loop takes addresses in them; growing them
    // inside it would move the bound cells.
    mc->at.assign(md.cont_vars.size(), 0.0);
    mc->at_names.resize(md.cont_vars.size());
    for (size_t v = 0; v < md.cont_vars.size(); ++v) {
        mc->at_names[v] = md.cont_vars[v].name;
        kor_labels_add_named_numeric_column(t, &mc->at[v], mc->at_names[v]);
    }
}

void add_covariance_columns(KorTableWriter* w, KorTable* t, MarginCells* mc) {
    // The names are sized in advance because the column is given a pointer to each text, and a
    // reallocation would leave the earlier pointers dangling.
    mc->cov_names.resize(mc->cov.size());
    for (size_t j = 0; j < mc->cov.size(); ++j) {
        mc->cov_names[j] = "Cov" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, t, &mc->cov[j], kMsgCov, int32_t(j) + 1, mc->cov_names[j].c_str(), "Cov");
    }
    mc->corr_names.resize(mc->corr.size());
    for (size_t j = 0; j < mc->corr.size(); ++j) {
        mc->corr_names[j] = "Corr" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, t, &mc->corr[j], kMsgCorr, int32_t(j) + 1, mc->corr_names[j].c_str(), "Corr");
    }
}

// The Margins and ByLevel texts of a statement and the covariate values its
// row uses: the AT values, else a covariate's own column of the row under
// OM or BYLEVEL, else its mean; missing for a covariate that is no effect.
void fill_margin_cells(const fx::ModelDesc& md, const KorLsmeansStatement& x, size_t statement,
                       const std::vector<double>& values, const double* row, MarginCells* mc) {
    // The column is shared by the statements, so its text is set again for each row, "Balanced"
    // included.
    put_text(mc->margins, x.obs_margins ? mc->names[statement] : std::string("Balanced"));
    put_text(mc->by_level, x.by_level ? "Yes" : "No");
    for (size_t v = 0; v < mc->at.size(); ++v) {
        // AT values come before the margins, as the row was built at them.
        if (x.at_given) {
            mc->at[v] = values[v];
            continue;
        }
        // Looks for the column of the covariate on its own. An effect such as A*x does not
        // qualify, because it has CLASS variables.
        int32_t column = -1;
        for (const fx::EffectEntry& e : md.effects)
            if (e.class_vars.empty() && e.cont_vars.size() == 1 && size_t(e.cont_vars[0]) == v) column = e.first_column;
        // Under observed margins the coefficient in that column is the covariate value at which
        // the row is evaluated, so it is read from the row itself.
        mc->at[v] = column < 0 ? kor_missing() : x.obs_margins ? row[column] : values[v];
    }
}

// The Cov and Corr cells of LS-mean i among the n of its effect: c_ij, and
// c_ij / (sqrt|c_ii| sqrt|c_jj|) (0 when a root is 0, 1 on the diagonal);
// missing past n, for rows not estimable and for statements without COV
// (CORR).
void fill_covariance_cells(const KorLsmeansStatement& x, const std::vector<double>& cov,
                           const std::vector<int32_t>& flags, int32_t n, int32_t i, MarginCells* mc) {
    // The tables have as many Cov and Corr columns as the largest effect needs. An effect with
    // three levels in a table made for five leaves the last two missing.
    std::fill(mc->cov.begin(), mc->cov.end(), kor_missing());
    std::fill(mc->corr.begin(), mc->corr.end(), kor_missing());
    if (flags[size_t(i)]) return;
    // The absolute value keeps a diagonal that rounding has made slightly negative from turning
    // into a NaN.
    const double rii = std::sqrt(std::fabs(cov[size_t(pk(i, i))]));
    for (int32_t j = 0; j < n; ++j) {
        if (flags[size_t(j)]) continue;
        const double cij = cov[size_t(pk(i, j))];
        const double rjj = std::sqrt(std::fabs(cov[size_t(pk(j, j))]));
        // The columns were counted from the statements that asked for COV, so the bound is checked
        // before a cell is written.
        if (x.cov && size_t(j) < mc->cov.size()) mc->cov[size_t(j)] = cij;
        // With variances 4 and 9 and covariance 2 the cell gets 2 / (2 * 3) = 0.333. The zero test
        // comes before the division.
        if (x.corr && size_t(j) < mc->corr.size())
            mc->corr[size_t(j)] = i == j ? 1.0 : rii == 0 || rjj == 0 ? 0.0 : cij / (rii * rjj);
    }
}

// The effect's part of the E table's title: its name, the margins of OM or
// BYLEVEL, and the covariate values of AT (or their means when other
// statements show AT columns), cut with "..." beyond the title's room.
std::string coefficient_title(const fx::ModelDesc& md, const KorLsmeansStatement& x, const std::string& name,
                              const std::string& margins, bool any_at, const std::vector<double>& values) {
    // This limits the covariate list only: the name and the margins are put in whole, and pairs
    // are added while they fit.
    constexpr size_t kRoom = 160;
    std::string text = name;
    if (x.obs_margins) {
        char buf[120] = {};
        // One byte less than the buffer is offered, so the zero from the initialisation always
        // ends the text.
        const int32_t n = hostFormatMessage(buf, int32_t(sizeof buf) - 1, kCatalogueKorvel,
                                            x.by_level ? kMsgByLevelTitle : kMsgMarginsTitle,
                                            int32_t(margins.size()), margins.c_str());
        // The returned length is forced into the buffer's range, which covers a negative result as
        // well as one larger than the room.
        std::string part(buf, size_t(std::clamp(n, 0, int32_t(sizeof buf) - 1)));
        while (!part.empty() && part.back() == ' ') part.pop_back();
        text += " " + part;
    }
    // Under OM or BYLEVEL without AT the covariate values differ from the plain means, so none are
    // shown in the title.
    if (!(x.at_given || (any_at && !x.obs_margins)) || md.cont_vars.empty()) return text;
    text += " At";
    for (size_t v = 0; v < md.cont_vars.size() && v < values.size(); ++v) {
        char value[32] = {};
        std::snprintf(value, sizeof value, "%g", values[v]);
        const std::string pair = " " + md.cont_vars[v].name + "=" + value;
        // The test comes before the pair is added, so a title ends after a whole pair and is never
        // cut inside a number.
        if (text.size() + pair.size() > kRoom) return text + "...";
        text += pair;
    }
    return text;
}

// Translates the ADJUST= code of the grammar into the code of the shared adjustment routine. No
// adjustment (0) would also reach the default, so callers test for it first.
int32_t sim_adjust_code(int32_t grammar) {
    switch (grammar) {
        case kAdjBon: return kAdjustBonferroni;
        case kAdjSidak: return kAdjustSidak;
        case kAdjSmm: return kAdjustGt2;
        case kAdjScheffe: return kAdjustScheffe;
        case kAdjSimulate: return kAdjustSimulate;
        case kAdjT: return kAdjustT;
        default: return kAdjustExact;  // Tukey, Dunnett, Nelson
    }
}

// The numbers of one effect that its LS-means plots draw.
struct PlotNumbers {
    // The first two have one entry per LS-mean and the other two one per difference. NaN marks an
    // entry that is not estimable.
    std::vector<double> est, se, cmp_est, cmp_se;
    // Stays NaN unless an adjustment succeeds; the comparison limits then use the plain t
    // quantile.
    double crit = std::nan("");
    int32_t adjustment = ls::kLsmNoAdjustment, variant = 0, comparison = 0, control = 0;
};

// Wald limits est -+ q se; missing where either is.
std::vector<double> wald_limits(const std::vector<double>& est, const std::vector<double>& se, double q) {
    // Lower and upper limits alternate: an estimate of 5 with standard error 1 and q = 2 fills a
    // pair with 3 and 7.
    std::vector<double> out(2 * est.size(), std::nan(""));
    for (size_t i = 0; i < est.size(); ++i)
        if (std::isfinite(est[i]) && std::isfinite(se[i]) && std::isfinite(q)) {
            out[2 * i] = est[i] - q * se[i];
            out[2 * i + 1] = est[i] + q * se[i];
        }
    return out;
}

// The LS-means plots that PLOTS= of the statement asks for.
void lsmeans_plots_of(KorFitContext* ctx, const KorLsmeansStatement& x, const fx::ModelDesc& md,
                      const fx::EffectEntry& e, double ddf, double alpha, const PlotNumbers& v) {
    KorTableWriter* w = ctx->table_writer;
    // Leaves before any quantile is computed when there is nowhere to draw or no plot was asked
    // for. SLICE requests always end here, as their plot flags are never set.
    if (!w || !w->manager || !(x.plot_mean || x.plot_diff || x.plot_control || x.plot_anom)) return;
    double t = std::nan("");
    // When the quantile cannot be formed, t goes back to NaN and the limits that depend on it come
    // out missing.
    if (ovr::numeric::t_quantile(1 - alpha / 2, ddf, &t) != 0) t = std::nan("");
    const std::vector<double> limits = wald_limits(v.est, v.se, t);
    // Comparisons use the adjusted critical value when there is one, so that the plotted intervals
    // agree with the adjusted tests.
    const std::vector<double> cmp = wald_limits(v.cmp_est, v.cmp_se, std::isfinite(v.crit) ? v.crit : t);
    // The set holds raw pointers to the vectors and texts of this function, so the drawing has to
    // be done before it returns.
    ls::LsmPlotSet set;
    set.manager = static_cast<OutputObject*>(w->manager);
    set.model = &md;
    set.effect = &e;
    set.response_name = kor_setup(ctx)->response_name.c_str();
    // Kept in a named variable because the set stores a pointer to its characters.
    const std::string response_label = ls::variable_label_text(kor_setup(ctx)->response_entry.var);
    set.response_label = response_label.empty() ? nullptr : response_label.c_str();
    set.alpha = alpha;
    set.adjustment = v.adjustment;
    set.adjustment_variant = v.variant;
    set.nlevels = int32_t(v.est.size());
    set.estimates = v.est.data();
    set.limits = limits.data();
    set.comparison = v.comparison;
    set.control_level = v.control;
    // A statement without differences passes null and not a pointer to an empty array.
    set.comparison_limits = cmp.empty() ? nullptr : cmp.data();
    set.mean_plot = x.plot_mean;
    set.diff_plot = x.plot_diff;
    set.control_plot = x.plot_control;
    set.anom_plot = x.plot_anom;
    set.center = x.plot_center;
    set.no_lines = x.plot_no_lines;
    set.mean_limits = x.plot_cl;
    set.mean_band = x.plot_band;
    set.mean_join = x.plot_join;
    set.mean_order = x.plot_order;
    ls::draw_lsmeans_plot_set(set);
}

// The multiplicity adjustment of the differences among n LS-means (all
// pairs, or against the control for the control types), through the shared
// adjustment routine; the Adjustment text into `name` (12 characters).
// True when every difference has its adjusted p-value in rq.
bool adjust_differences(KorFitContext* ctx, const KorLsmeansStatement& x, int32_t sides, int32_t control, int32_t n,
                        const double* l, int32_t p, const std::vector<double>& cov, std::vector<double>& est,
                        double ddf, double alpha, size_t pairs, SimRequest* rq, char* name) {
    // The routine always sees level minus control. CONTROLL, whose rows are shown as control minus
    // level with an upper tail, therefore goes in as the lower-tailed kind.
    const bool to_control = x.diff_kind >= 3;
    // Level minus control, on the side ALT= names.
    const int32_t kind = !to_control      ? kCompareAllPairs
                         : x.diff_kind == 3 ? (sides > 0   ? kCompareControlUpper
                                               : sides < 0 ? kCompareControlLower
                                                           : kCompareControl)
                         : x.diff_kind == 4 ? kCompareControlUpper
                                            : kCompareControlLower;
    return kor_lsm_adjust(ctx, x.node, x.adjust, kind, control, n, l, p, cov, est, ddf, alpha, pairs, rq, name);
}

}  // namespace

// Fills the request of the shared adjustment routine, runs it once for the whole family of
// comparisons and leaves the p-values and the critical value in rq. The rows, covariance and
// estimates are borrowed by pointer and must stay alive as long as rq is used. On false the
// p-values must not be read.
bool kor_lsm_adjust(KorFitContext* ctx, const ovr::abi::StatementNode* node, int32_t adjust, int32_t kind,
                    int32_t control, int32_t n, const double* l, int32_t p, const std::vector<double>& cov,
                    std::vector<double>& est, double ddf, double alpha, size_t count, SimRequest* rq, char* name) {
    KorTableWriter* w = ctx->table_writer;
    const bool to_control = kind == kCompareControl || kind == kCompareControlUpper || kind == kCompareControlLower;
    rq->nestimates = n;
    rq->kind = kind;
    rq->adjust = sim_adjust_code(adjust);
    rq->control_level = control;
    rq->coef_rows = l;
    rq->ncols = p;
    // The direction of a control comparison is already contained in the kind, so the sides stay at
    // both.
    rq->sides = kSidesBoth;
    rq->stepdown_type = 0;
    rq->stepdown_a = -1;
    rq->stepdown_b = 60;
    rq->df = ddf;
    rq->covariance = cov.data();
    rq->alpha = alpha;
    // The seed is shared by the statements of the fit through the context, so a run of simulations
    // depends on the order in which they are made.
    rq->seed = ctx->sim_seed;
    // Comes after the defaults above, so that an option the statement gives is not overwritten by
    // them.
    ls::options::set_simulation_options(node, kSimSlots, rq);
    // The node may be null here, in which case the run is not threaded.
    rq->threaded = node != nullptr && ovr::abi::node_flag(node, kLsmFlagThreads) ? 1 : 0;
    rq->estimates = est.data();
    rq->scale = 1.0;
    rq->output = w != nullptr ? w->manager : nullptr;
    ls::simulate_adjusted_p(*rq);
    // The next simulation goes on from the seed this one left.
    if (rq->adjust == kAdjustSimulate) ctx->sim_seed = rq->seed;
    // The worst status so far is kept; a later adjustment that succeeds must not hide an earlier
    // failure.
    ctx->run_status = std::max(ctx->run_status, rq->proc_status);
    // Exactly 12 characters are copied and no terminator is added, so callers pass a zeroed buffer
    // of 13.
    std::memcpy(name, rq->exact_name, 12);
    // A name from the routine takes precedence. Only when it left none is the text chosen from the
    // ADJUST= code, padded to the same 12 characters.
    if (name[0] == '\0') {
        const char* text = "None        ";
        switch (adjust) {
            case kAdjBon: text = "Bonferroni  "; break;
            case kAdjSidak: text = "Sidak       "; break;
            case kAdjSmm: text = "SMM         "; break;
            case kAdjScheffe: text = "Scheffe     "; break;
            case kAdjSimulate: text = "Simulate    "; break;
            case kAdjTukey:
            case kAdjDunnett:
                // The exact flag separates the two names: Dunnett and Tukey are exact, while
                // Dunnett-Hsu and Tukey-Kramer are the approximate forms.
                text = to_control ? (rq->exact != 0 ? "Dunnett     " : "Dunnett-Hsu ")
                                  : (rq->exact != 0 ? "Tukey       " : "Tukey-Kramer");
                break;
            default: break;
        }
        std::memcpy(name, text, 12);
    }
    // The number of comparisons must agree too, because callers read adj_p by the position of
    // their own pair.
    return rq->adj_p != nullptr && rq->ncompare == int32_t(count);
}

namespace {

// The LS-means of an effect grouped by the levels of a slice effect whose
// CLASS variables it holds: per slice, in level order, the key (the slice
// variables' levels) and the effect's rows there. False when the effect does
// not hold them all.
struct SliceGroups {
    // keys[g] lists the levels in the order of the slice effect's variables, and members[g] the
    // row numbers of the LS-means in that slice, ascending.
    std::vector<std::vector<int32_t>> keys, members;
};
bool slice_groups(const fx::EffectEntry& e, const fx::EffectEntry& se, int32_t n, SliceGroups* g) {
    // For the effect A*B sliced by B this holds the single position 1, so the second entry of each
    // combination becomes its key.
    std::vector<int32_t> pos;  // positions of the slice variables in e
    for (int32_t v : se.class_vars) {
        const auto at = std::find(e.class_vars.begin(), e.class_vars.end(), v);
        // One variable that the effect lacks makes the slice impossible; g is left untouched then.
        if (at == e.class_vars.end()) return false;
        pos.push_back(int32_t(at - e.class_vars.begin()));
    }
    const int32_t nc = e.class_count();
    std::vector<std::vector<int32_t>> levels;
    std::vector<int32_t> level_of(static_cast<size_t>(n), -1);
    // If A*B has the combinations (0,0), (0,1), (1,0), (1,1), slicing by B gives the keys {0} and
    // {1}, with members {0, 2} and {1, 3}.
    for (int32_t i = 0; i < n; ++i) {
        std::vector<int32_t> key;
        for (int32_t q : pos) key.push_back(e.level_table[size_t(i) * nc + q]);
        auto f = std::find(levels.begin(), levels.end(), key);
        if (f == levels.end()) {
            levels.push_back(key);
            // The insertion may have moved the vector's storage, so the iterator has to be taken
            // anew.
            f = levels.end() - 1;
        }
        level_of[size_t(i)] = int32_t(f - levels.begin());
    }
    std::vector<size_t> order(levels.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // An index is sorted and the keys stay in place, because level_of refers to their original
    // positions.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return levels[a] < levels[b]; });
    g->keys.clear();
    g->members.clear();
    for (size_t o : order) {
        g->keys.push_back(levels[o]);
        g->members.emplace_back();
        for (int32_t i = 0; i < n; ++i)
            if (level_of[size_t(i)] == int32_t(o)) g->members.back().push_back(i);
    }
    return true;
}

// The sidedness of a SLICE statement's simple differences, as in Diffs.
int32_t slice_difference_sidedness(const KorLsmeansStatement& x) { return difference_sidedness(x); }

}  // namespace

namespace {

// The LS-means statements; with `collect` only their coefficient rows are
// gathered (no tables, plots or adjustments).
int32_t run_lsmeans(KorFitContext* ctx, KorStatementRows* collect) {
    // Without a writer the flag for tables below is false as well, which suppresses all rows,
    // coefficient tables and plots in a gathering run.
    KorTableWriter* w = collect ? nullptr : ctx->table_writer;
    std::vector<KorLsmeansStatement> stmts;
    // Tested before the set-up, so a step without such statements does not pay for X'V^-1X and the
    // estimability matrix.
    if (kor_read_lsmeans_statements(ctx, &stmts) == 0) return 0;
    auto su = std::make_unique<KorLCombSetup>();
    if (kor_lcomb_setup(ctx, su.get()) != 0) return 0;
    // Must be set before the counting pass, which already gives messages.
    su->quiet = collect != nullptr;
    const fx::ModelDesc& md = su->tests.fixed_model;
    const int32_t p = su->tests.p;
    const bool tables = w && w->manager;
    if (collect) collect->p = p;
    const bool has_covariates = std::any_of(md.effects.begin(), md.effects.end(),
                                            [](const fx::EffectEntry& e) { return !e.cont_vars.empty(); });

    // Counting pass: the effects, the CLASS columns and what the tables show.
    std::vector<EffectItem> items;
    std::vector<int32_t> class_vars, slice_vars;
    // Six is the length of the heading "Effect"; longer effect names widen the column.
    int32_t effect_width = 6, slice_effect_width = 6;
    bool any_limits = false, any_diffs = false, any_adjust = false;
    bool any_means = false, any_means_limits = false;
    // Gathers the tails that the rows of each table will use, from which the p-value heading and
    // the need for a Tails column follow.
    Sides lsm_sides, diff_sides, slice_diff_sides;
    bool any_slices = false, any_slice_diffs = false, any_slice_adjust = false, any_slice_limits = false;
    int32_t slice_label_width = 5;
    const bool ordinates = su->base.ordinates_wanted != 0;
    std::vector<uint8_t> skip(stmts.size(), 0);
    const std::vector<double> factors = effect_factors(ctx, md);
    const std::vector<double> means = covariate_means(md, factors);
    // Each statement starts from the covariate means, and AT replaces the entries of its own
    // statement only.
    std::vector<std::vector<double>> covariate_values(stmts.size(), means);
    bool any_margins = false, any_by_level = false, any_at = false;
    int32_t cov_count = 0, corr_count = 0;
    for (size_t si = 0; si < stmts.size(); ++si) {
        // A reference and not a copy: the corrections to at_given and diff_kind made here have to
        // reach the second pass.
        KorLsmeansStatement& x = stmts[si];
        if (x.at_given) {
            // BYLEVEL builds its rows from averages of the data, in which AT values have no place.
            // AT is dropped and the statement goes on.
            if (x.by_level) {
                kor_lcomb_message(*su, kMsgMarginsNotUsed);
                x.at_given = false;
            } else if (!has_covariates) {
                kor_lcomb_message(*su, kMsgAtNoCovariates);
                x.at_given = false;
            } else if (x.at_names.size() != x.at_values.size()) {
                // With different counts it is unclear which value belongs to which variable, so
                // the whole statement is skipped. It then adds neither items nor columns.
                kor_lcomb_message(*su, kMsgAtCounts, int32_t(x.at_names.size()),
                                 int32_t(x.at_values.size()));
                skip[si] = 1;
                continue;
            } else if (!at_values(*su, md, x, means, &covariate_values[si])) {
                skip[si] = 1;
                continue;
            }
        }
        any_margins = any_margins || x.obs_margins;
        any_by_level = any_by_level || x.by_level;
        any_at = any_at || x.at_given;
        // Dunnett's method compares with a control, so all pairs are changed to DIFF=CONTROL
        // before the sides and columns are counted.
        if (x.adjust == kAdjDunnett && x.diff_kind == 1) {
            kor_lcomb_message(*su, kMsgDunnettAllPairs);
            x.diff_kind = 3;
        }
        // The reverse case: Tukey's method covers all pairs, so a control comparison is turned
        // into all pairs.
        if (x.adjust == kAdjTukey && x.diff_kind >= 3) {
            kor_lcomb_message(*su, kMsgTukeyControl);
            x.diff_kind = 1;
        }
        // The second pass uses the same condition. The two must stay alike, or rows would carry
        // limits for which the table has no columns.
        const bool limits = x.cl || (x.alpha_given && x.alpha > 0 && x.alpha < 1);
        for (const fx::EffectTerm* t : x.effects) {
            int32_t index = -1, count = 0;
            // Effects that the model does not have, and those that are not made of CLASS
            // variables, have no LS-means and are passed over without a message.
            if (!t || fx::find_effect(*t, md, nullptr, &index, &count) != 1 || index < 0 ||
                fx::is_non_classification_effect(md, index))
                continue;
            items.push_back({si, index});
            const fx::EffectEntry& e = md.effects[size_t(index)];
            effect_width = std::max(effect_width, int32_t(e.name.size()));
            // The table gets the union of the CLASS variables of all its effects; rows leave blank
            // what their own effect lacks.
            for (int32_t v : e.class_vars)
                if (std::find(class_vars.begin(), class_vars.end(), v) == class_vars.end()) class_vars.push_back(v);
            if (x.show_means) {
                any_means = true;
                any_means_limits = any_means_limits || limits;
                lsm_sides.add(x.sidedness);
            }
            any_limits = any_limits || limits;
            // The largest effect decides the number of columns, and smaller ones leave the rest
            // missing.
            if (x.cov) cov_count = std::max(cov_count, e.combination_count);
            if (x.corr) corr_count = std::max(corr_count, e.combination_count);
            // An effect with a single level has no pair to compare and must not open an empty
            // Diffs table.
            if (x.diff && e.combination_count > 1) {
                any_diffs = true;
                any_adjust = any_adjust || x.adjust != 0;
                diff_sides.add(difference_sidedness(x));
            }
        }
        // One loop runs over both lists, the tested effects first. With two slices and one
        // comparison, k = 2 means slice_diffs[0].
        for (size_t k = 0; k < x.slices.size() + x.slice_diffs.size(); ++k) {
            const bool tested = k < x.slices.size();
            const fx::EffectTerm* t = tested ? x.slices[k] : x.slice_diffs[k - x.slices.size()];
            fx::EffectEntry se;
            fx::init_effect_entry(se, *t);
            bool contained = false;
            // Only the effects of this statement count, so a slice cannot be satisfied by an
            // effect that another statement names.
            for (const EffectItem& it : items) {
                if (it.statement != si) continue;
                const fx::EffectEntry& e = md.effects[size_t(it.effect)];
                bool all = true;
                // Every variable of the slice effect among the effect's.
                for (int32_t v = 0; v < int32_t(md.class_vars.size()); ++v) {
                    const bool in_slice = std::find(se.class_vars.begin(), se.class_vars.end(), v) != se.class_vars.end();
                    if (in_slice && std::find(e.class_vars.begin(), e.class_vars.end(), v) == e.class_vars.end())
                        all = false;
                }
                // A slice effect without CLASS variables would pass the test above trivially, so
                // it is excluded here.
                if (all && !se.class_vars.empty()) {
                    contained = true;
                    slice_effect_width = std::max(slice_effect_width, int32_t(e.name.size()));
                }
            }
            if (!contained) {
                // Named once when the statement both tests and compares.
                if (tested || std::find(x.slices.begin(), x.slices.end(), t) == x.slices.end())
                    kor_lcomb_message(*su, kMsgSliceNotContained, int32_t(se.name.size()), se.name.c_str());
                continue;
            }
            if (!tested) {
                any_slice_diffs = true;
                any_slice_adjust = any_slice_adjust || x.adjust != 0;
                any_slice_limits = any_slice_limits || limits;
                slice_diff_sides.add(slice_difference_sidedness(x));
                int32_t width = 0;
                // Room for the name, a blank, the level and the blank before the next variable. A
                // variable B whose longest level has three characters needs 1 + 3 + 2 = 6.
                for (int32_t v : se.class_vars)
                    width += int32_t(md.class_vars[size_t(v)].name.size()) + variable_width(md, v) + 2;
                slice_label_width = std::max(slice_label_width, width);
                continue;
            }
            any_slices = true;
            for (int32_t v : se.class_vars)
                if (std::find(slice_vars.begin(), slice_vars.end(), v) == slice_vars.end()) slice_vars.push_back(v);
        }
    }
    // Sorting by CLASS number gives the columns a fixed order, whatever order the statements name
    // the effects in.
    std::sort(class_vars.begin(), class_vars.end());
    std::sort(slice_vars.begin(), slice_vars.end());
    // Nothing has been opened yet, so leaving here needs no clean-up.
    if (items.empty()) return 0;

    // The tables, open across the statements.
    std::vector<char> effect_cell(static_cast<size_t>(effect_width) + 1, ' ');
    // The cells are filled row by row and read through the addresses given to the columns, so they
    // are created in full before any table is.
    ClassCells cells;
    cells.vars = class_vars;
    for (int32_t v : class_vars) {
        cells.first.emplace_back(size_t(variable_width(md, v)) + 1, ' ');
        cells.second.emplace_back(size_t(variable_width(md, v)) + 1, ' ');
    }
    Row lsm_row, diff_row;
    HostDataSet* const analysis = ctx->setup ? ctx->setup->data : nullptr;
    // Gives the data set only when it really differs from the analysis data. BYLEVEL averages the
    // analysis data, so another set is not used with it.
    auto margins_set = [&](const KorLsmeansStatement& x) {
        return x.margins_set && x.margins_set != analysis && !x.by_level ? x.margins_set : nullptr;
    };
    std::vector<std::string> statement_margins;
    for (const KorLsmeansStatement& x : stmts) {
        HostDataSet* own = margins_set(x);
        statement_margins.push_back(margins_name(own ? own : analysis));
    }
    MarginCells margin_cells(std::move(statement_margins), cov_count, corr_count);
    std::vector<double> analysis_margins;
    // The margins of the analysis data are the same for each effect, so one pass over the
    // observations serves all statements.
    const bool margins_read = any_margins && observed_margins(ctx, md, &analysis_margins);
    double adjp = 0, adj_lower = 0, adj_upper = 0;
    // Five characters for the tails and twelve for the adjustment name, each with a terminating
    // zero that the copies below never overwrite.
    char tails[6] = {}, lsm_tails[6] = {}, adjustment[13] = {};
    KorTable lsm_table, diff_table, slice_table, slice_diff_table;
    const AdjustCells adjust_cells{adjustment, &adjp, &adj_lower, &adj_upper};
    if (tables && any_means) {
        lsm_table = *kor_tbl_new_table(w, nullptr, kMsgLsmeans, "LSMeans");
        kor_tbl_add_text_column(w, &lsm_table, effect_width, effect_cell.data(), kMsgEffect, "Effect");
        for (size_t k = 0; k < class_vars.size(); ++k) {
            const std::string& name = md.class_vars[size_t(class_vars[k])].name;
            kor_labels_add_named_column(&lsm_table, int32_t(cells.first[k].size()) - 1, cells.first[k].data(), name);
        }
        add_margin_columns(w, &lsm_table, md, any_margins, any_by_level, any_at, &margin_cells);
        add_row_columns(w, &lsm_table, &lsm_row, any_means_limits, lsm_sides, lsm_tails, ordinates);
        add_covariance_columns(w, &lsm_table, &margin_cells);
        kor_tbl_end_columns(w, &lsm_table);
        // Nesting this under any_means loses no table: diff is set by LSMEANS alone, and LSMEANS
        // always shows its means.
        if (any_diffs) {
            diff_table = *kor_tbl_new_table(w, nullptr, kMsgDiffs, "Diffs");
            kor_tbl_add_text_column(w, &diff_table, effect_width, effect_cell.data(), kMsgEffect, "Effect");
            for (size_t k = 0; k < class_vars.size(); ++k) {
                const std::string& name = md.class_vars[size_t(class_vars[k])].name;
                kor_labels_add_named_column(&diff_table, int32_t(cells.first[k].size()) - 1, cells.first[k].data(), name);
            }
            // The second member's columns carry the variable's name with an underscore in front,
            // as in A and _A.
            for (size_t k = 0; k < class_vars.size(); ++k) {
                const std::string name = "_" + md.class_vars[size_t(class_vars[k])].name;
                kor_labels_add_named_column(&diff_table, int32_t(cells.second[k].size()) - 1, cells.second[k].data(), name);
            }
            // The adjusted columns are added when at least one statement asks for an adjustment;
            // rows of the others then show "None" and missing values.
            add_row_columns(w, &diff_table, &diff_row, any_limits, diff_sides, tails, ordinates,
                            any_adjust ? &adjust_cells : nullptr);
            kor_tbl_end_columns(w, &diff_table);
        }
    }
    // Slices: the Effect, the slice variables' cells and the F test.
    std::vector<char> slice_effect_cell(static_cast<size_t>(slice_effect_width) + 1, ' ');
    ClassCells slice_cells;
    slice_cells.vars = slice_vars;
    for (int32_t v : slice_vars) slice_cells.first.emplace_back(size_t(variable_width(md, v)) + 1, ' ');
    // These are bound to the columns of the Slices table and filled again for each slice before
    // its row is written.
    double s_numdf = 0, s_dendf = 0, s_f = 0, s_p = 0, s_ord = 0;
    if (tables && any_slices) {
        slice_table = *kor_tbl_new_table(w, nullptr, kMsgSlices, "Slices");
        kor_tbl_add_text_column(w, &slice_table, slice_effect_width, slice_effect_cell.data(), kMsgEffect, "Effect");
        for (size_t k = 0; k < slice_vars.size(); ++k) {
            const std::string& name = md.class_vars[size_t(slice_vars[k])].name;
            kor_labels_add_named_column(&slice_table, int32_t(slice_cells.first[k].size()) - 1, slice_cells.first[k].data(), name);
        }
        kor_tbl_add_num_column(w, &slice_table, &s_numdf, kMsgNumDf, "NumDF");
        kor_tbl_add_num_column(w, &slice_table, &s_dendf, kMsgDenDf, "DenDF");
        kor_tbl_add_num_column(w, &slice_table, &s_f, kMsgFValue, "FValue");
        kor_tbl_add_num_column(w, &slice_table, &s_p, kMsgProbF, "ProbF");
        if (ordinates) kor_tbl_add_num_column(w, &slice_table, &s_ord, kMsgOrdF, "OrdF");
        kor_tbl_end_columns(w, &slice_table);
    }
    // SliceDiffs: the Effect, the slice, both members' CLASS cells and the
    // difference's statistics.
    Row slice_diff_row;
    std::vector<char> slice_label_cell(static_cast<size_t>(slice_label_width) + 1, ' ');
    char slice_tails[6] = {}, slice_adjustment[13] = {};
    double slice_adjp = 0, slice_adj_lower = 0, slice_adj_upper = 0;
    const AdjustCells slice_adjust_cells{slice_adjustment, &slice_adjp, &slice_adj_lower, &slice_adj_upper};
    // The effect and CLASS cells are shared with the other tables. This works because each row is
    // filled completely just before it is written.
    if (tables && any_slice_diffs) {
        slice_diff_table = *kor_tbl_new_table(w, nullptr, kMsgSliceDiffs, "SliceDiffs");
        kor_tbl_add_text_column(w, &slice_diff_table, effect_width, effect_cell.data(), kMsgEffect, "Effect");
        kor_tbl_add_text_column(w, &slice_diff_table, slice_label_width, slice_label_cell.data(), kMsgSlice, "Slice");
        for (size_t k = 0; k < class_vars.size(); ++k) {
            const std::string& name = md.class_vars[size_t(class_vars[k])].name;
            kor_labels_add_named_column(&slice_diff_table, int32_t(cells.first[k].size()) - 1, cells.first[k].data(), name);
        }
        for (size_t k = 0; k < class_vars.size(); ++k) {
            const std::string name = "_" + md.class_vars[size_t(class_vars[k])].name;
            kor_labels_add_named_column(&slice_diff_table, int32_t(cells.second[k].size()) - 1, cells.second[k].data(),
                                        name);
        }
        add_row_columns(w, &slice_diff_table, &slice_diff_row, any_slice_limits, slice_diff_sides, slice_tails,
                        ordinates, any_slice_adjust ? &slice_adjust_cells : nullptr);
        kor_tbl_end_columns(w, &slice_diff_table);
    }

    // Counts the coefficient tables over all statements, so it is declared outside the loop.
    int32_t coef_tables = 0;
    const double* c = su->base.cov;  // the (adjusted) covariance of b
    for (const EffectItem& it : items) {
        const KorLsmeansStatement& x = stmts[it.statement];
        if (skip[it.statement]) continue;
        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
        // AT replaces the factors of this statement only; the mean-based ones stay untouched for
        // the next.
        const std::vector<double> f =
            x.at_given ? factors_at(md, factors, covariate_values[it.statement]) : factors;
        // BYLEVEL has obs_margins set too, but its rows are formed by averaging further down and
        // take no margins here.
        const bool om = x.obs_margins && !x.by_level && margins_read;
        std::vector<double> other_margins;
        if (om && margins_set(x) && !other_observed_margins(*su, ctx, md, it.effect, margins_set(x), &other_margins))
            continue;
        const std::vector<double>* margins = !om ? nullptr : margins_set(x) ? &other_margins : &analysis_margins;
        const auto rows = fx::lsmeans_coef_rows(md, it.effect, f, margins, kor_lcomb_messages(*su));
        // Rows narrower than the p columns of the solution could not be multiplied with its
        // covariance, so the effect is left out.
        if (!rows || rows->columns < p) continue;
        const int32_t n = rows->rows;
        std::vector<double> l(static_cast<size_t>(n) * p);
        // Only the first p columns are taken over, which gives a dense matrix that the code below
        // addresses as row times p plus column.
        for (int32_t i = 0; i < n; ++i) std::copy(rows->row(i), rows->row(i) + p, l.begin() + int64_t(i) * p);
        // Replaces the rows just built by the averages. When the pass over the data fails the
        // effect is dropped, since l may then be partly filled.
        if (x.by_level && md.column_count == p && !by_level_rows(ctx, md, it.effect, &l)) continue;
        fx::CoefRows cr(&md, n, p);
        cr.data = l;
        std::vector<int32_t> flags(static_cast<size_t>(n), 0);
        // A SINGULAR= value that is zero or negative is ignored in favour of 1e-4.
        const double tol = x.singular_given && x.singular > 0 ? x.singular : 1e-4;
        // Without an estimability matrix no row is flagged here.
        if (!su->h.empty()) ls::check_estimable(cr, su->h.data(), tol, flags.data());
        // Comes after the estimability check because it adds its own flags to those already set.
        if (x.by_level) flag_empty_rows(l, n, p, &flags);
        bool method = false;
        // The df is settled once per effect and used for its means, differences and slices; method
        // tells whether a row still replaces it by one of its own.
        const double ddf = kor_effect_row_df(*su, it.effect, x.df_given, x.df, &method);
        const bool limits = x.cl || (x.alpha_given && x.alpha > 0 && x.alpha < 1);
        // An ALPHA= outside (0, 1) falls back to 0.05, so CL with ALPHA=2 still gives 95% limits.
        const double alpha = x.alpha_given && x.alpha > 0 && x.alpha < 1 ? x.alpha : 0.05;
        if (x.show_coefficients && tables)
            kor_coef_table(ctx, kMsgCoefTitle, coefficient_title(md, x, e.name, margin_cells.names[it.statement], any_at,
                                                                 covariate_values[it.statement]),
                           n, l, nullptr, &coef_tables);

        // A row that is not estimable still adds a set, with rows = 0, so that the sets stay in
        // step with the rows of the table.
        if (collect && x.show_means) {
            for (int32_t i = 0; i < n; ++i) {
                KorLCombRowSet set;
                if (!flags[size_t(i)]) {
                    set.rows = 1;
                    set.l.assign(l.begin() + int64_t(i) * p, l.begin() + int64_t(i + 1) * p);
                }
                collect->lsmeans.push_back(std::move(set));
            }
        }
        // The LS-means.
        PlotNumbers plot;
        // LS-means that are not estimable keep an estimate of 0 and zero covariances, and keep
        // their place so that row numbers stay valid.
        std::vector<double> est(static_cast<size_t>(n), 0.0);
        // Needed whether or not COV or CORR is given, because the adjustments below work from it.
        const std::vector<double> cov = lsmeans_covariance(l, n, p, c, flags);
        for (int32_t i = 0; i < n; ++i) {
            const double* li = l.data() + size_t(i) * p;
            if (flags[size_t(i)]) {
                missing_row(&lsm_row);
                plot.est.push_back(std::nan(""));
                plot.se.push_back(std::nan(""));
            } else {
                KorLComb r;
                row_statistics(*su, li, ddf, method, limits, alpha, x.sidedness, &r);
                fill_row(&lsm_row, r);
                est[size_t(i)] = r.estimate;
                plot.est.push_back(r.estimate);
                plot.se.push_back(r.stderr_);
            }
            // The test comes after the statistics, since the estimates and plot numbers are needed
            // further down even when no row is shown.
            if (!tables || !x.show_means) continue;
            put_text(effect_cell, e.name);
            std::memcpy(lsm_tails, tails_text(x.sidedness), 5);
            // The row number of an LS-mean is also the number of its level combination in the
            // effect.
            set_levels(md, e, i, class_vars, &cells.first);
            fill_margin_cells(md, x, it.statement, covariate_values[it.statement], li, &margin_cells);
            fill_covariance_cells(x, cov, flags, n, i, &margin_cells);
            // Writes what the bound cells hold at this moment, so all of them must be filled
            // before.
            kor_tbl_emit_row(w, &lsm_table);
        }

        // Differences.
        if (x.diff && n > 1) {
            // Without named levels the control is the first level combination.
            int32_t control = 0;
            const bool to_control = x.diff_kind >= 3;
            if (to_control && !x.control_levels.empty()) {
                // The control needs one level for each CLASS variable of the effect. When the
                // counts differ, the differences are left out but the slices are still made.
                if (int32_t(x.control_levels.size()) != e.class_count()) {
                    kor_lcomb_message(*su, kMsgControlLevels);
                    // C++ forbids a jump past initialised variables that are still in scope at the
                    // label, which is why the rest of this branch sits in a block of its own.
                    goto slices;
                }
                control = ls::lookup_level_values(int32_t(x.control_levels.size()), x.control_levels, 0, md, e,
                                                  kor_lcomb_messages(*su));
                if (control < 0) goto slices;
            }
            {
                std::vector<std::pair<int32_t, int32_t>> pairs;
                if (!to_control) {
                    // For three LS-means the pairs are (0,1), (0,2), (1,2). Adjusted p-values are
                    // looked up by this position, so the order must not be changed alone.
                    for (int32_t i = 0; i + 1 < n; ++i)
                        for (int32_t j = i + 1; j < n; ++j) pairs.push_back({i, j});
                } else {
                    // Level minus control; control minus level for CONTROLL.
                    for (int32_t k = 0; k < n; ++k)
                        if (k != control)
                            pairs.push_back(x.diff_kind == 5 ? std::make_pair(control, k) : std::make_pair(k, control));
                }
                const int32_t sides = difference_sidedness(x);
                // The adjustment, once for the effect.
                SimRequest rq{};
                bool adjusted = false;
                // A statement without ADJUST= among others with it.
                std::memcpy(adjustment, "None        ", 12);
                // Gathering runs skip the adjustment, which also keeps them from moving the
                // simulation seed in the context.
                if (x.adjust != 0 && !collect) {
                    adjusted = adjust_differences(ctx, x, sides, control, n, l.data(), p, cov, est, ddf, alpha,
                                                  pairs.size(), &rq, adjustment);
                    plot.adjustment = sim_adjust_code(x.adjust);
                    // The plots get 0 for an exact method, 1 for the approximate form over all
                    // pairs and 2 for the one against a control.
                    plot.variant = to_control ? (rq.exact != 0 ? 0 : 2) : (rq.exact != 0 ? 0 : 1);
                    if (adjusted) plot.crit = rq.crit;
                }
                // Codes the comparison for the plots: -1 for all pairs, and -2, -3 and -4 for the
                // control kinds 3, 4 and 5.
                plot.comparison = !to_control ? -1 : -1 - (x.diff_kind - 2);
                plot.control = control;
                for (size_t d = 0; d < pairs.size(); ++d) {
                    const int32_t a = pairs[d].first, b = pairs[d].second;
                    std::vector<double> ld(static_cast<size_t>(p));
                    // The difference of two LS-means is itself a row of coefficients, so it can be
                    // tested like one.
                    for (int32_t j = 0; j < p; ++j) ld[size_t(j)] = l[size_t(a) * p + j] - l[size_t(b) * p + j];
                    fx::CoefRows dr(&md, 1, p);
                    dr.data = ld;
                    int32_t flag = 0;
                    // The difference is checked by itself and not through the flags of its
                    // members, because two LS-means that are not estimable can still have an
                    // estimable difference.
                    if (!su->h.empty()) ls::check_estimable(dr, su->h.data(), tol, &flag);
                    if (collect) {
                        KorLCombRowSet set;
                        if (!flag) {
                            set.rows = 1;
                            set.l = ld;
                        }
                        collect->diffs.push_back(std::move(set));
                        continue;
                    }
                    KorLComb r;
                    row_statistics(*su, ld.data(), ddf, method, limits, alpha, sides, &r);
                    // Plots take each comparison as level minus reference.
                    const double sign = to_control && x.diff_kind == 5 ? -1.0 : 1.0;
                    plot.cmp_est.push_back(flag ? std::nan("") : sign * r.estimate);
                    plot.cmp_se.push_back(flag ? std::nan("") : r.stderr_);
                    if (flag) {
                        missing_row(&diff_row);
                        adjp = adj_lower = adj_upper = kor_missing();
                    } else {
                        fill_row(&diff_row, r);
                        // The position d links the pair to its adjusted p-value. A null request
                        // makes the adjusted cells missing.
                        kor_lsm_fill_adjusted(r, limits, sides, adjusted ? &rq : nullptr, d, adjust_cells);
                    }
                    std::memcpy(tails, tails_text(sides), 5);
                    if (!tables) continue;
                    put_text(effect_cell, e.name);
                    set_levels(md, e, a, class_vars, &cells.first);
                    set_levels(md, e, b, class_vars, &cells.second);
                    kor_tbl_emit_row(w, &diff_table);
                }
            }
        }
    slices:
        // Also reached by the jumps above, in which case the plot numbers hold the LS-means but no
        // comparisons.
        if (!collect) lsmeans_plots_of(ctx, x, md, e, ddf, alpha, plot);
        // Slices of this effect: the LS-means within each level of a slice
        // effect it contains, tested equal.
        for (const fx::EffectTerm* t : x.slices) {
            fx::EffectEntry se;
            fx::init_effect_entry(se, *t);
            SliceGroups groups;
            // The counting pass has already reported slices that the effect does not contain, so
            // they are passed over quietly here.
            if (se.class_vars.empty() || !slice_groups(e, se, n, &groups)) continue;
            for (size_t g = 0; g < groups.members.size(); ++g) {
                std::vector<int32_t> members;
                for (int32_t i : groups.members[g])
                    if (!flags[size_t(i)]) members.push_back(i);
                // Equality of k + 1 LS-means takes k independent differences, each of the first
                // minus one of the others. Members 0, 2 and 4 give the rows l0 - l2 and l0 - l4.
                const int32_t k = std::max(0, int32_t(members.size()) - 1);
                // At least one row is allotted, so the pointer passed on is valid even for a slice
                // with fewer than two estimable members.
                std::vector<double> ls_rows(static_cast<size_t>(std::max(k, 1)) * p, 0.0);
                for (int32_t m = 0; m < k; ++m)
                    for (int32_t j = 0; j < p; ++j)
                        ls_rows[size_t(m) * p + j] =
                            l[size_t(members[0]) * p + j] - l[size_t(members[size_t(m) + 1]) * p + j];
                if (collect) {
                    KorLCombRowSet set;
                    set.rows = k;
                    if (k > 0) set.l.assign(ls_rows.begin(), ls_rows.begin() + int64_t(k) * p);
                    // A slice with fewer than two estimable members is added with rows = 0 and
                    // keeps its place in the order.
                    collect->slices.push_back(std::move(set));
                    continue;
                }
                KorLComb r = su->base;
                // The sizes depend on k: one estimate per row, a packed k x k triangle with one
                // spare entry, and two work values per row.
                std::vector<double> sest(static_cast<size_t>(std::max(k, 1))), slcl(static_cast<size_t>(std::max(k, 1)) * (k + 1) / 2 + 1),
                    swork(size_t(2 * std::max(k, 1)));
                r.rows = k;
                r.ndf = k;
                r.columns = p;
                r.l = ls_rows.data();
                // Selects the joint F test, whose value comes back in t_or_f.
                r.single_row = 0;
                r.ddf = ddf;
                r.df_method = method ? su->base.df_method : 0;
                r.estimates = sest.data();
                r.lcl = slcl.data();
                r.sweep_work = swork.data();
                r.anova_wanted = 0;
                kor_lcomb_statistics(&r);
                s_numdf = k;
                // Read from the record after the call, because a df method may have replaced the
                // value put in.
                s_dendf = r.ddf;
                s_f = r.t_or_f;
                s_p = r.p_value;
                s_ord = r.t_ordinate;
                if (!tables) continue;
                put_text(slice_effect_cell, e.name);
                // The table has a column for each variable of any slice effect. Those that this
                // one lacks are set to blank.
                for (size_t v = 0; v < slice_vars.size(); ++v) {
                    std::string text;
                    for (size_t q = 0; q < se.class_vars.size(); ++q)
                        if (se.class_vars[q] == slice_vars[v])
                            text = level_text(md, slice_vars[v], groups.keys[g][q]);
                    put_text(slice_cells.first[v], text);
                }
                kor_tbl_emit_row(w, &slice_table);
            }
        }
        // SLICE / DIFF: the differences of the LS-means within each slice,
        // all pairs or against the slice's control (the control level of
        // the other variables), with the adjustment per slice.
        for (const fx::EffectTerm* t : x.slice_diffs) {
            // The requested row sets have no place for simple differences, so a gathering run
            // stops here.
            if (collect) break;
            fx::EffectEntry se;
            fx::init_effect_entry(se, *t);
            SliceGroups groups;
            if (se.class_vars.empty() || !slice_groups(e, se, n, &groups)) continue;
            const bool to_control = x.diff_kind >= 3;
            int32_t control = 0;
            if (to_control && !x.control_levels.empty()) {
                if (int32_t(x.control_levels.size()) != e.class_count()) {
                    kor_lcomb_message(*su, kMsgControlLevels);
                    continue;
                }
                control = ls::lookup_level_values(int32_t(x.control_levels.size()), x.control_levels, 0, md, e,
                                                  kor_lcomb_messages(*su));
                if (control < 0) continue;
            }
            const int32_t nc = e.class_count();
            // Compares only the variables outside the slice. With control A=1, B=1 and slices by
            // B, the control within the slice B=2 is the LS-mean of A=1, B=2.
            auto matches_control = [&](int32_t i) {
                for (int32_t q = 0; q < nc; ++q) {
                    const int32_t var = e.class_vars[size_t(q)];
                    if (std::find(se.class_vars.begin(), se.class_vars.end(), var) != se.class_vars.end()) continue;
                    if (e.level_table[size_t(i) * nc + q] != e.level_table[size_t(control) * nc + q]) return false;
                }
                return true;
            };
            const int32_t sides = slice_difference_sidedness(x);
            for (size_t g = 0; g < groups.members.size(); ++g) {
                std::vector<int32_t> sel;  // the slice's estimable LS-means
                for (int32_t i : groups.members[g])
                    if (!flags[size_t(i)]) sel.push_back(i);
                const int32_t m = int32_t(sel.size());
                int32_t at = -1;  // the control's position among them
                for (int32_t q = 0; q < m && to_control && at < 0; ++q)
                    if (matches_control(sel[size_t(q)])) at = q;
                // A slice needs two estimable LS-means, and its control among them when one is
                // used; otherwise it shows no rows at all.
                if (m < 2 || (to_control && at < 0)) continue;
                std::vector<std::pair<int32_t, int32_t>> pairs;  // positions in sel
                if (!to_control) {
                    for (int32_t a = 0; a + 1 < m; ++a)
                        for (int32_t b = a + 1; b < m; ++b) pairs.push_back({a, b});
                } else {
                    for (int32_t q = 0; q < m; ++q)
                        if (q != at) pairs.push_back(x.diff_kind == 5 ? std::make_pair(at, q) : std::make_pair(q, at));
                }
                // The slice's LS-means alone: rows, estimates and covariance.
                std::vector<double> sl(static_cast<size_t>(m) * p), sest(static_cast<size_t>(m));
                for (int32_t q = 0; q < m; ++q) {
                    std::copy(l.begin() + int64_t(sel[size_t(q)]) * p, l.begin() + int64_t(sel[size_t(q)] + 1) * p,
                              sl.begin() + int64_t(q) * p);
                    sest[size_t(q)] = est[size_t(sel[size_t(q)])];
                }
                std::vector<double> scov(static_cast<size_t>(m) * (m + 1) / 2);
                // Picks the members' entries out of the effect's packed covariance, so nothing is
                // computed again. Members 1 and 3 take the entries (1,1), (3,1) and (3,3).
                for (int32_t a = 0; a < m; ++a)
                    for (int32_t b = 0; b <= a; ++b) scov[size_t(pk(a, b))] = cov[size_t(pk(sel[size_t(a)], sel[size_t(b)]))];
                SimRequest rq{};
                std::memcpy(slice_adjustment, "None        ", 12);
                // Each slice is a family of its own, so its p-values are adjusted for the m
                // members here and not for the whole effect. All pairs have no control position,
                // and 0 is passed instead of -1.
                const bool adjusted = x.adjust != 0 && adjust_differences(ctx, x, sides, std::max(at, 0), m, sl.data(), p,
                                                                          scov, sest, ddf, alpha, pairs.size(), &rq,
                                                                          slice_adjustment);
                std::string label;
                // Builds a text such as "B 2", with a further blank between several variables;
                // slice_label_width was counted for this form.
                for (size_t q = 0; q < se.class_vars.size(); ++q) {
                    const int32_t var = se.class_vars[q];
                    if (!label.empty()) label += ' ';
                    label += md.class_vars[size_t(var)].name + ' ' + level_text(md, var, groups.keys[g][q]);
                }
                for (size_t d = 0; d < pairs.size(); ++d) {
                    // Pairs hold positions within the slice, which sel turns back into row numbers
                    // of the effect.
                    const int32_t a = sel[size_t(pairs[d].first)], b = sel[size_t(pairs[d].second)];
                    std::vector<double> ld(static_cast<size_t>(p));
                    // No check is needed for this row: both members are estimable, and so is their
                    // difference.
                    for (int32_t j = 0; j < p; ++j) ld[size_t(j)] = l[size_t(a) * p + j] - l[size_t(b) * p + j];
                    KorLComb r;
                    row_statistics(*su, ld.data(), ddf, method, limits, alpha, sides, &r);
                    fill_row(&slice_diff_row, r);
                    kor_lsm_fill_adjusted(r, limits, sides, adjusted ? &rq : nullptr, d, slice_adjust_cells);
                    std::memcpy(slice_tails, tails_text(sides), 5);
                    if (!tables) continue;
                    put_text(effect_cell, e.name);
                    put_text(slice_label_cell, label);
                    set_levels(md, e, a, class_vars, &cells.first);
                    set_levels(md, e, b, class_vars, &cells.second);
                    kor_tbl_emit_row(w, &slice_diff_table);
                }
            }
        }
    }
    // The tables are closed after the last statement, under the same conditions as they were
    // opened.
    if (tables) {
        if (any_means) {
            kor_tbl_bind_template(w, &lsm_table, "Vell.Korvel.LSMeans");
            kor_tbl_close_table(w, &lsm_table);
        }
        if (any_diffs) {
            kor_tbl_bind_template(w, &diff_table, "Vell.Korvel.Diffs");
            kor_tbl_close_table(w, &diff_table);
        }
        if (any_slices) {
            kor_tbl_bind_template(w, &slice_table, "Vell.Korvel.Slices");
            kor_tbl_close_table(w, &slice_table);
        }
        if (any_slice_diffs) {
            kor_tbl_bind_template(w, &slice_diff_table, "Vell.Korvel.SliceDiffs");
            kor_tbl_close_table(w, &slice_diff_table);
        }
    }
    return 0;
}

}  // namespace

void kor_lsm_row_statistics(KorLCombSetup& su, const double* l, double ddf, bool method, bool limits, double alpha,
                            int32_t sidedness, KorLComb* r) {
    row_statistics(su, l, ddf, method, limits, alpha, sidedness, r);
}

std::vector<double> kor_lsm_effect_factors(KorFitContext* ctx, const fx::ModelDesc& md) {
    return effect_factors(ctx, md);
}

int32_t KorLsmSides::probt_message() const {
    // Bit 1 alone means that the rows are all lower-tailed and bit 4 alone that they are all
    // upper-tailed. Mixed rows take the heading that goes with a Tails column.
    return mixed() ? kMsgProbtTails : bits == 1 ? kMsgProbtLower : bits == 4 ? kMsgProbtUpper : kMsgProbt;
}

void kor_lsm_fill_row(KorLsmRow* row, const KorLComb& r) {
    row->estimate = r.estimate;
    row->stderr_ = r.stderr_;
    row->df = r.ddf;
    row->t = r.t_or_f;
    row->p = r.p_value;
    row->ordinate = r.t_ordinate;
    // The limit columns may exist for another statement's sake. Rows that did not ask for limits
    // get missing values there instead of those of an earlier row.
    const bool limits = r.limits_wanted != 0;
    row->alpha = limits ? r.alpha : kor_missing();
    row->lower = limits ? r.lower : kor_missing();
    row->upper = limits ? r.upper : kor_missing();
}

void kor_lsm_missing_row(KorLsmRow* row) {
    const double m = kor_missing();
    // Clears all the numbers of the row, because the same record is used again and would otherwise
    // still show the previous result.
    row->estimate = row->stderr_ = row->df = row->t = row->p = row->ordinate = row->alpha = row->lower = row->upper = m;
}

void kor_lsm_fill_adjusted(const KorLComb& r, bool limits, int32_t sides, const SimRequest* rq, size_t i,
                           const KorLsmAdjustCells& cells) {
    const double m = kor_missing();
    *cells.p = rq ? rq->adj_p[i] : m;
    // The critical value applies to the whole family of comparisons, while the p-value is the one
    // of comparison i.
    const double cv = rq ? rq->crit : m;
    // Limits need a usable critical value and a positive standard error. An upper-tailed test gets
    // the lower limit alone, a lower-tailed test the upper one. With estimate 5, standard error 2
    // and critical value 2.5, the two-sided limits are 0 and 10.
    const bool ok = limits && rq && std::isfinite(cv) && !kor_is_missing(cv) && r.stderr_ > 0;
    *cells.lower = ok && sides >= 0 ? r.estimate - cv * r.stderr_ : m;
    *cells.upper = ok && sides <= 0 ? r.estimate + cv * r.stderr_ : m;
}

void kor_lsm_add_row_columns(KorTableWriter* w, KorTable* t, KorLsmRow* row, bool limits, const KorLsmSides& sides,
                             char* tails, bool ordinates, const KorLsmAdjustCells* adjust) {
    // Binds the columns to the fields of row and to the cells, which must stay at their addresses
    // until the table is closed. The order of the calls is the order of the columns.
    kor_tbl_add_num_column(w, t, &row->estimate, kMsgEstimate, "Estimate");
    kor_tbl_add_num_column(w, t, &row->stderr_, kMsgStdErr, "StdErr");
    kor_tbl_add_num_column(w, t, &row->df, kMsgDf, "DF");
    kor_tbl_add_num_column(w, t, &row->t, kMsgTValue, "tValue");
    // When the rows all use the same tail, the heading of the p-value says so and this column is
    // not needed.
    if (sides.mixed()) kor_tbl_add_text_column(w, t, 5, tails, kMsgTails, "Tails");
    kor_tbl_add_num_column(w, t, &row->p, sides.probt_message(), "Probt");
    if (adjust) {
        kor_tbl_add_text_column(w, t, 12, adjust->name, kMsgAdjustment, "Adjustment");
        kor_tbl_add_num_column(w, t, adjust->p, kMsgAdjp, "Adjp");
    }
    if (ordinates) kor_tbl_add_num_column(w, t, &row->ordinate, kMsgOrdt, "Ordt");
    if (!limits) return;
    kor_tbl_add_num_column(w, t, &row->alpha, kMsgAlpha, "Alpha");
    kor_tbl_add_num_column(w, t, &row->lower, kMsgLower, "Lower");
    kor_tbl_add_num_column(w, t, &row->upper, kMsgUpper, "Upper");
    // Adjusted limits appear only when both limits and an adjustment were asked for.
    if (!adjust) return;
    kor_tbl_add_num_column(w, t, adjust->lower, kMsgAdjLower, "AdjLower");
    kor_tbl_add_num_column(w, t, adjust->upper, kMsgAdjUpper, "AdjUpper");
}

int32_t kor_lsmeans(KorFitContext* ctx) {
    // LSMESTIMATE runs after this in any case. Simulations there go on from the seed that the ones
    // made here left in the context.
    run_lsmeans(ctx, nullptr);
    return kor_lsmestimate(ctx);
}

int32_t kor_lsmeans_rows(KorFitContext* ctx, KorStatementRows* rows) { return run_lsmeans(ctx, rows); }
