// METHOD=TYPE1, TYPE2 and TYPE3: the moment equations of the variance
// components and the analysis-of-variance table with expected mean squares
// and the error term of each effect's F test.
#include "korvel/estimation/kor_anova.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_pool.h"
#include "common/numeric/distributions.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/matrix/dense_small.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"
#include "korvel/records/kor_table_writer.h"

namespace {

constexpr int32_t kMsgResidualSource = 277;  // "Residual"
constexpr int32_t kMsgVar = 750;             // "Var"
constexpr int32_t kMsgQ = 751;               // "Q"
constexpr int32_t kMsgTitleType1 = 753;      // 754, 755 for Types 2 and 3
constexpr int32_t kMsgSource = 756;
constexpr int32_t kMsgDf = 262;
constexpr int32_t kMsgSs = 757;
constexpr int32_t kMsgMs = 758;
constexpr int32_t kMsgEms = 759;
constexpr int32_t kMsgErrorTerm = 762;
constexpr int32_t kMsgMsText = 763;  // "MS"
constexpr int32_t kMsgErrorDf = 764;
constexpr int32_t kMsgFValue = 364;
constexpr int32_t kMsgProbF = 367;
constexpr int kModelFlagIntercept = 20;
// Serves three tests: weights this small become 0, weights this close to 1 count as 1, and an
// error df this close to the residual's is taken as equal to it.
constexpr double kZero = 1e-8;
// F of an error mean square of 0 (with a positive mean square above it).
constexpr uint64_t kInfiniteFBits = 0xFFFFB60000000000ull;

// At least one element is requested even for a count of 0, so a null result can only mean failure.
// That case goes to hostExitStep here, which is why callers don't test the pointer.
double* doubles(HostPool* pool, int64_t count) {
    auto* p = static_cast<double*>(pool_alloc_zeroed(pool, std::max<int64_t>(count, 1) * 8));
    if (p == nullptr) hostExitStep(kStatusMemory, 0);
    return p;
}

// A text built piece by piece into a buffer of `size` characters; a piece
// that does not fit marks it failed (the caller doubles and builds again).
struct TextBuilder {
    char* buffer;
    int32_t size;
    int32_t length = 0;
    bool failed = false;
    void add(const char* piece, int32_t n) {
        // Once a piece has been refused, later ones are refused too, even if they would fit.
        // Otherwise a short piece could land after a gap and the text would be wrong.
        if (failed || n <= 0) return;
        if (length + n > size) {
            failed = true;
            return;
        }
        // No terminator is written, so a reader must use length and not strlen.
        std::memcpy(buffer + length, piece, size_t(n));
        length += n;
    }
    void add(const char* piece) { add(piece, int32_t(std::strlen(piece))); }
    void message(int32_t number) {
        char text[64];
        const int32_t n = hostFormatMessage(text, int32_t(sizeof text) - 1, kKorCatalogue, number);
        // A negative count becomes 0, which add then ignores. Trailing blanks are cut so that a
        // parenthesis or name can follow the message directly.
        int32_t k = std::clamp(n, 0, int32_t(sizeof text) - 1);
        while (k > 0 && text[k - 1] == ' ') --k;
        add(text, k);
    }
    void parenthesized(const char* name) {
        add("(");
        add(name);
        add(")");
    }
};

// The moment equations and what the table reads of them.
struct Anova {
    // Effects are numbered with the a MODEL effects first (0 to a - 1) and then the r RANDOM ones
    // (a to E - 1). Random effect m is therefore row and column a + m of c, and E = a + r stands
    // for the residual row.
    int32_t type = 1;
    int32_t a = 0;  // MODEL effects of the table
    int32_t r = 0;  // RANDOM effects
    int32_t E = 0;
    double* c = nullptr;  // E rows of E + 1: coefficients (of E[MS]), then SS
    const double* df = nullptr;
    // Inverse of the random-by-random block of c. Row l and column m count random effects from 0,
    // without the offset a.
    double* a_inverse = nullptr;  // r x r
    double* x = nullptr;          // r: the variance components
    double mse = 0, sigma2 = 0, residual_ss = 0;
    int32_t residual_df = 0;
    double tolerance = 0;
    const char** names = nullptr;  // E effect names
    // The sum of squares sits in column E of each row. An effect without degrees of freedom gets a
    // mean square of 0 instead of a division by 0.
    double ms(int32_t k) const { return df[k] > 0 ? c[int64_t(k) * (E + 1) + E] / df[k] : 0.0; }
    double coef(int32_t k, int32_t j) const { return c[int64_t(k) * (E + 1) + j]; }
};

// Error term of effect k: s (r + 1 values, the residual's last) expresses its
// expected mean square without its own component by the random effects' mean
// squares. Code r: the residual alone; m: random effect m alone; -1: a
// synthesized combination.
int32_t error_term(const Anova& v, int32_t k, double* s) {
    const int32_t r = v.r;
    double sum = 0;
    int32_t nonzero = 0, last = -1;
    for (int32_t m = 0; m < r; ++m) {
        double t = 0;
        for (int32_t l = 0; l < r; ++l)
            if (v.a + l != k) t += v.coef(k, v.a + l) * v.a_inverse[int64_t(l) * r + m];
        // Rounding in the inverse leaves tiny values where the exact weight is 0. Without this
        // they would count as nonzero and turn a single-term error into a synthesized one.
        if (std::fabs(t) <= kZero) t = 0;
        s[m] = t;
        sum += t;
        if (t != 0) {
            ++nonzero;
            last = m;
        }
    }
    // Each expected mean square contains the residual variance once, so the weights must add up to
    // 1. The residual takes what the random effects leave, which may be negative.
    s[r] = std::fabs(1 - sum) < kZero ? 0.0 : 1 - sum;
    if (nonzero == 0) return r;
    if (nonzero == 1 && std::fabs(s[last] - 1) <= kZero) return last;
    return -1;
}

// The text runs from the residual variance through the random effects, last to first, to the MODEL
// effects gathered in one Q(...). A row with no degrees of freedom reads just "0".
void ems_text(const Anova& v, int32_t k, TextBuilder* b) {
    if (k < v.E && v.df[k] == 0) {
        b->add("0");
        return;
    }
    b->message(kMsgVar);
    b->add("(");
    b->message(kMsgResidualSource);
    b->add(")");
    if (k >= v.E) return;  // the residual
    for (int32_t m = v.r - 1; m >= 0; --m) {
        const double e = v.coef(k, v.a + m);
        // Written as a negated test so that a NaN coefficient is not dropped silently but appears
        // in the text.
        if (!(e > v.tolerance) && !std::isnan(e)) continue;
        b->add(" + ");
        char number[16];
        const int32_t n = kor_anova_coefficient_text(e, number);
        // The test is on the printed text, not the value, so 0.9999999, which prints as "1", is
        // also left out.
        if (!(n == 1 && number[0] == '1')) {
            b->add(number, n);
            b->add(" ");
        }
        b->message(kMsgVar);
        b->parenthesized(v.names[v.a + m]);
    }
    bool first = true;
    // Starts at the effect itself, because only coefficients from the diagonal rightwards are
    // scaled and cleaned. For a random effect k is already at least a, so no Q part is written.
    for (int32_t j = k; j < v.a; ++j) {
        if (v.coef(k, j) == 0) continue;
        if (v.names[j][0] == '\0') break;
        // The bracket is opened only when a first name turns up, so an empty Q() cannot occur.
        if (first) {
            b->add(" + ");
            b->message(kMsgQ);
            b->add("(");
        } else {
            b->add(",");
        }
        b->add(v.names[j]);
        first = false;
    }
    if (!first) b->add(")");
}

void error_term_text(const Anova& v, int32_t k, int32_t code, const double* s, TextBuilder* b) {
    if (k >= v.E) {
        b->add(".");
        return;
    }
    const auto term = [&](int32_t m) {
        b->message(kMsgMsText);
        if (m == v.r) {
            b->add("(");
            b->message(kMsgResidualSource);
            b->add(")");
        } else {
            b->parenthesized(v.names[v.a + m]);
        }
    };
    if (code >= 0) {
        term(code);
        return;
    }
    bool first = true;
    for (int32_t m = 0; m <= v.r; ++m) {
        const double e = s[m];
        if (e == 0) continue;
        // A leading minus stands directly before its term, while later signs have blanks around
        // them. The magnitude is printed without a sign further down.
        if (first)
            b->add(e < 0 ? "-" : "");
        else
            b->add(e < 0 ? " - " : " + ");
        first = false;
        if (std::fabs(std::fabs(e) - 1) > kZero) {
            char number[16];
            const int32_t n = kor_anova_coefficient_text(std::fabs(e), number);
            b->add(number, n);
            b->add(" ");
        }
        term(m);
    }
}

// A text into its cell: built into a buffer that doubles until it fits.
struct TextCell {
    char* buffer = nullptr;
    int32_t size = 0;
};

// The build callable may run several times and must write the same text each time, since every
// attempt starts from an empty builder. The larger buffer stays in the cell, so later texts reuse
// it. The starting size must be above 0, or doubling would never grow it.
template <class Build>
int32_t build_text(HostPool* pool, TextCell* cell, Build build) {
    for (;;) {
        TextBuilder b{cell->buffer, cell->size};
        build(&b);
        if (!b.failed) return b.length;
        cell->size *= 2;
        cell->buffer = static_cast<char*>(pool_alloc_zeroed(pool, cell->size));
        if (cell->buffer == nullptr) hostExitStep(kStatusMemory, 0);
    }
}

// Only the first MODEL effect can lose its row: when it has neither class nor continuous
// variables, it is shown only if the intercept flag is set. Both passes of write_table must ask
// this, so that widths and rows agree.
bool has_row(const KorSetupState* st, const Anova& v, int32_t k) {
    if (k != 0 || k >= v.a) return true;
    const auto& e = st->model.effects[0];
    if (!e.class_vars.empty() || !e.cont_vars.empty()) return true;
    return st->model_node != nullptr && kor_flag(st->model_node, kModelFlagIntercept);
}

// Works in two passes because a text column needs its width when it is declared. The first builds
// every text to measure it, the second builds it again and emits the rows. The columns are bound
// to fixed cells, which are refilled before each kor_tbl_emit_row.
void write_table(KorFitContext* ctx, const Anova& v) {
    KorTableWriter* w = ctx->table_writer;
    if (w == nullptr || w->manager == nullptr) return;
    const KorSetupState* st = kor_setup(ctx);
    HostPool* pool = ctx->group_memory_pool;
    const int32_t E = v.E, r = v.r;
    // One row of weights per effect plus one for the residual, which stays at zero and is not read
    // for its text.
    double* s = doubles(pool, int64_t(E + 1) * (r + 1));
    int32_t* code = static_cast<int32_t*>(pool_alloc_zeroed(pool, int64_t(E + 1) * 4));
    if (code == nullptr) hostExitStep(kStatusMemory, 0);
    for (int32_t k = 0; k < E; ++k) code[k] = error_term(v, k, s + int64_t(k) * (r + 1));

    // First pass: the widths of the three text columns.
    char residual[64];
    int32_t source_width = std::max(1, kor_format_message(residual, 63, kMsgResidualSource));
    while (source_width > 1 && residual[source_width - 1] == ' ') --source_width;
    TextCell ems{static_cast<char*>(pool_alloc_zeroed(pool, 64)), 64};
    TextCell err{static_cast<char*>(pool_alloc_zeroed(pool, 64)), 64};
    if (ems.buffer == nullptr || err.buffer == nullptr) hostExitStep(kStatusMemory, 0);
    int32_t ems_width = 1, err_width = 1;
    for (int32_t k = 0; k <= E; ++k) {
        if (k < E && !has_row(st, v, k)) continue;
        if (k < E) source_width = std::max(source_width, int32_t(std::strlen(v.names[k])));
        const double* sk = s + int64_t(std::min(k, E)) * (r + 1);
        ems_width = std::max(ems_width, build_text(pool, &ems, [&](TextBuilder* b) { ems_text(v, k, b); }));
        err_width = std::max(err_width, build_text(pool, &err, [&](TextBuilder* b) {
                                 error_term_text(v, k, k < E ? code[k] : 0, sk, b);
                             }));
    }
    // The extra character is never written by put_text, so the zero from the allocation remains
    // behind the padded text.
    auto* source = static_cast<char*>(pool_alloc_zeroed(pool, source_width + 1));
    auto* ems_cell = static_cast<char*>(pool_alloc_zeroed(pool, ems_width + 1));
    auto* err_cell = static_cast<char*>(pool_alloc_zeroed(pool, err_width + 1));
    double* cells = doubles(pool, 7);
    if (source == nullptr || ems_cell == nullptr || err_cell == nullptr) hostExitStep(kStatusMemory, 0);

    char name[8];
    std::snprintf(name, sizeof name, "Type%d", v.type);
    // The title number moves with the type: Type 3 gives 753 + 3 - 1 = 755.
    KorTable* t = kor_tbl_new_table(w, nullptr, kMsgTitleType1 + v.type - 1, name);
    kor_tbl_add_text_column(w, t, source_width, source, kMsgSource, "Source");
    kor_tbl_add_num_column(w, t, &cells[0], kMsgDf, "DF");
    kor_tbl_add_num_column(w, t, &cells[1], kMsgSs, "SS");
    kor_tbl_add_num_column(w, t, &cells[2], kMsgMs, "MS");
    kor_tbl_add_text_column(w, t, ems_width, ems_cell, kMsgEms, "EMS");
    kor_tbl_add_text_column(w, t, err_width, err_cell, kMsgErrorTerm, "ErrorTerm");
    kor_tbl_add_num_column(w, t, &cells[3], kMsgErrorDf, "ErrorDF");
    kor_tbl_add_num_column(w, t, &cells[4], kMsgFValue, "FValue");
    kor_tbl_add_num_column(w, t, &cells[5], kMsgProbF, "ProbF");
    kor_tbl_end_columns(w, t);
    char path[32];
    std::snprintf(path, sizeof path, "Vell.Korvel.Type%d", v.type);
    kor_tbl_bind_template(w, t, path);
    // Blanks go in first because the cell still holds the previous row's text, whose tail would
    // otherwise show behind a shorter one.
    const auto put_text = [](char* cell, int32_t width, const char* text, int32_t n) {
        std::memset(cell, ' ', size_t(width));
        std::memcpy(cell, text, size_t(std::min(n, width)));
    };
    const double missing = missing_value();
    for (int32_t k = 0; k <= E; ++k) {
        if (k < E && !has_row(st, v, k)) continue;
        const double* sk = s + int64_t(std::min(k, E)) * (r + 1);
        if (k < E)
            put_text(source, source_width, v.names[k], int32_t(std::strlen(v.names[k])));
        else
            put_text(source, source_width, residual, source_width);
        const int32_t ne = build_text(pool, &ems, [&](TextBuilder* b) { ems_text(v, k, b); });
        put_text(ems_cell, ems_width, ems.buffer, ne);
        const int32_t nr = build_text(pool, &err, [&](TextBuilder* b) {
            error_term_text(v, k, k < E ? code[k] : 0, sk, b);
        });
        put_text(err_cell, err_width, err.buffer, nr);
        if (k == E) {  // the residual row
            cells[0] = v.residual_df;
            cells[1] = v.residual_ss;
            cells[2] = v.sigma2;
            cells[3] = cells[4] = cells[5] = missing;
            kor_tbl_emit_row(w, t);
            continue;
        }
        const double dfk = v.df[k], msk = v.ms(k);
        cells[0] = dfk;
        cells[1] = v.coef(k, E);
        cells[2] = msk;
        // The error mean square O and its degrees of freedom.
        double o = 0, error_df = 0;
        // The residual's mean square here is the floored sigma2, which is above 0, so F against
        // the residual alone has no zero divisor.
        if (code[k] == r) {
            o = v.sigma2;
            error_df = v.residual_df;
        } else if (code[k] >= 0) {
            o = v.ms(v.a + code[k]);
            error_df = v.df[v.a + code[k]];
        } else {
            // Satterthwaite's approximation: df = O^2 / sum((weight * MS)^2 / DF). Weights 0.5 and
            // 0.5 on a mean square of 8 with 4 df and a residual of 2 with 10 df give O = 5, a
            // denominator of 16/4 + 1/10 = 4.1 and df = 25 / 4.1, about 6.1.
            double denominator = 0;
            for (int32_t m = 0; m < r; ++m) {
                const double msm = v.ms(v.a + m), dfm = v.df[v.a + m];
                o += sk[m] * msm;
                if (dfm != 0 && sk[m] != 0 && msm != 0) denominator += sk[m] * sk[m] * msm * msm / dfm;
            }
            // With no residual degrees of freedom the residual is left out of both the mean square
            // and the denominator.
            if (v.residual_df != 0) {
                const double part = sk[r] * v.sigma2;
                o += part;
                denominator += part * part / v.residual_df;
            }
            error_df = denominator > 0 ? o * o / denominator : missing;
            // Removes rounding noise, so a combination that amounts to the residual shows its
            // exact degrees of freedom.
            if (std::fabs(error_df - v.residual_df) < kZero) error_df = v.residual_df;
        }
        cells[3] = error_df;
        if (o != 0) {
            cells[4] = msk / o;
            const double p = ovr::numeric::f_upper_prob(cells[4], dfk, error_df);
            // A negative result from f_upper_prob is shown as a missing probability.
            cells[5] = p < 0 ? missing : p;
        } else if (dfk != 0 && msk != 0) {
            cells[4] = std::bit_cast<double>(kInfiniteFBits);
            cells[5] = 0;
        } else {
            // Zero over zero has no meaningful F, so both cells are missing.
            cells[4] = cells[5] = missing;
        }
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

// Satterthwaite degrees of freedom of each variance component: the
// component is (MS_m - O_m) / d with O_m its error mean square, so its
// variance is about [MS_m^2/DF_m + sum s_l^2 MS_l^2/DF_l + (s_r sigma^2)^2/DF_res] / d^2
// and df = estimate^2 / variance. The residual's are its own; the array
// has m entries, the residual's last.
double* estimate_df(const Anova& v, int32_t m, HostPool* pool) {
    const int32_t r = v.r;
    double* df = doubles(pool, std::max(m, 1));
    double* s = doubles(pool, r + 1);
    for (int32_t l = 0; l < r && l < m; ++l) {
        const int32_t k = v.a + l;
        const double ms = v.ms(k), dfk = v.df[k], d = v.coef(k, k);
        // Such a component keeps the 0 its entry was allocated with.
        if (dfk == 0 || d == 0) continue;
        // The returned code is not needed: the weights describe single-term errors as well, with a
        // 1 for the one mean square used.
        error_term(v, k, s);
        double var = ms * ms / dfk;
        for (int32_t j = 0; j < r; ++j) {
            const double msj = v.ms(v.a + j), dfj = v.df[v.a + j];
            if (dfj != 0 && s[j] != 0 && msj != 0) var += s[j] * s[j] * msj * msj / dfj;
        }
        if (v.residual_df != 0) {
            const double part = s[r] * v.sigma2;
            var += part * part / v.residual_df;
        }
        var /= d * d;
        const double estimate = v.x[l];
        df[l] = var != 0 && estimate != 0 ? estimate * estimate / var : 0.0;
    }
    // Written last, so entry m - 1 belongs to the residual whatever the loop put there.
    if (m > 0) df[m - 1] = v.residual_df;
    return df;
}

}  // namespace

// Shortens a number to at most 6 characters by giving up digits, and returns its length. 8/3 is
// "2.66667" with six digits, one character too long, so five digits give "2.6667". The buffer must
// hold 16 characters.
int32_t kor_anova_coefficient_text(double value, char* out) {
    for (int32_t digits = 6; digits >= 1; --digits) {
        const int32_t n = std::snprintf(out, 16, "%.*G", digits, value);
        if (n <= 6) return n;
    }
    // Reached when even one digit needs more than 6 characters, as with -1E-100; the result is
    // then longer than 6.
    return std::snprintf(out, 16, "%.0E", value);
}

// Copies and scales the expected mean square matrix, solves the moment equations for the
// components, then uses the same inverse for their degrees of freedom and the error terms of the
// table. Returns null when the method is not 3 to 5 or there is no matrix; otherwise an array from
// the group pool with the components first and the residual variance at m - 1.
const double* kor_anova_tables(KorFitContext* ctx, int32_t m) {
    if (ctx->estimation_method < 3 || ctx->estimation_method > 5 || ctx->anova_ems == nullptr)
        return nullptr;
    Anova v;
    v.type = ctx->estimation_method - 2;
    v.r = ctx->n_random_structures;
    for (int32_t k = 0; k < v.r; ++k) {
        const KorCovStructure& c = ctx->cov_structures[k];
        // The equations have one unknown per random effect, and the result uses k as parameter
        // index. Each structure must therefore be a single variance component of one effect,
        // stored at position k.
        if (c.type_code != kCovVc || c.effect_count != 1 || c.param_count != 1 || c.first_param != k) {
            hostIssueMessage(kKorCatalogue, kMsgStructureNotFitted);
            hostExitStep(kStatusBadInput, 0);
        }
    }
    HostPool* pool = ctx->group_memory_pool;
    // The table's effects as the driver's sweep lists them: the MODEL effects
    // that reach into the columns of X, then the RANDOM ones.
    const KorSetupState* st = kor_setup(ctx);
    if (st == nullptr) return nullptr;
    // With effects of 1, 3 and 2 columns and 4 columns in X, the loop stops after the second
    // effect and a is 2.
    for (int32_t e = 0, col = 0; e < st->fixed_effect_count && col < ctx->n_x_columns; ++e) {
        col += st->model.effects[size_t(e)].combination_count;
        v.a += 1;
    }
    const int32_t E = v.E = v.a + v.r;
    const int32_t r = v.r;
    // Ends up above 0 in either case, which the floor on sigma2 further down relies on.
    v.tolerance = ctx->singular_tol > 0 ? ctx->singular_tol : 1.110223024625157e-12;
    v.df = ctx->anova_df;
    // A private copy, because the scaling below works in place and would otherwise alter
    // ctx->anova_ems. The degrees of freedom are not changed and stay shared.
    v.c = doubles(pool, int64_t(E) * (E + 1));
    std::memcpy(v.c, ctx->anova_ems, size_t(E) * size_t(E + 1) * sizeof(double));
    // Coefficients of E[MS], those below the tolerance taken as 0.
    for (int32_t k = 0; k < E; ++k) {
        if (v.df[k] == 0) continue;
        double* row = v.c + int64_t(k) * (E + 1);
        for (int32_t j = k; j < E; ++j) {
            // Type 1 coefficients arrive on the scale of sums of squares: 12 with 3 df becomes 4.
            // The other types are used as they come. Column E, the sum of squares, is outside the
            // loop and stays undivided, as ms() expects.
            if (v.type == 1) row[j] /= v.df[k];
            if (row[j] < v.tolerance) row[j] = 0;
        }
    }
    v.residual_df = std::max(ctx->df_after_all, 0);
    v.residual_ss = ctx->residual_ss;
    v.mse = v.residual_df > 0 ? v.residual_ss / v.residual_df : 0.0;
    // A X = [I | y]: A^-1 and the components.
    double* A = doubles(pool, int64_t(r) * r);
    // Holds the identity in its first r columns and the moment right-hand side in the last, so one
    // factorization yields both the inverse and the components.
    double* rhs = doubles(pool, int64_t(r) * (r + 1));
    double* work = doubles(pool, int64_t(4) * r);
    for (int32_t i = 0; i < r; ++i) {
        const int32_t k = v.a + i;
        rhs[int64_t(i) * (r + 1) + i] = 1;
        // The row of A stays zero for a random effect without degrees of freedom, and a matrix
        // with a zero row has no inverse.
        if (v.df[k] == 0) continue;
        for (int32_t j = 0; j < r; ++j) A[int64_t(i) * r + j] = v.coef(k, v.a + j);
        // Uses the plain residual mean square, not the floored one. With one random effect of
        // coefficient 4, MS 10 and residual 2 give (10 - 2) / 4 = 2; MS 1 would give -0.25, and
        // negative components are returned as they are.
        rhs[int64_t(i) * (r + 1) + r] = v.ms(k) - v.mse;
    }
    if (r > 0 && kor_lu_scaled_pivot(A, rhs, r, r + 1, work, kLuFactorSolve) != 0) {
        hostIssueMessage(kKorCatalogue, kMsgAnovaSingular);
        hostExitStep(kStatusBadInput, 0);
    }
    v.a_inverse = doubles(pool, int64_t(r) * r);
    v.x = doubles(pool, r);
    for (int32_t i = 0; i < r; ++i) {
        for (int32_t j = 0; j < r; ++j) v.a_inverse[int64_t(i) * r + j] = rhs[int64_t(i) * (r + 1) + j];
        v.x[i] = rhs[int64_t(i) * (r + 1) + r];
    }
    // An exact fit with residual mean square 0 yields the tolerance instead, so later divisions by
    // sigma2 stay defined. The table's residual row and the returned array show this value.
    v.sigma2 = std::max(v.tolerance, v.mse);
    v.names = static_cast<const char**>(pool_alloc_zeroed(pool, int64_t(std::max(E, 1)) * int64_t(sizeof(char*))));
    if (v.names == nullptr) hostExitStep(kStatusMemory, 0);
    for (int32_t k = 0; k < E; ++k) {
        // MODEL effects are the first entries of the effect list, while a random effect is found
        // through the index in its structure. The names point into the setup state's strings, so
        // that list must not change while v is in use.
        const int32_t entry = k < v.a ? k : ctx->cov_structures[k - v.a].effects[0];
        v.names[k] = st->model.effects[size_t(entry)].name.c_str();
    }
    // Must come after x, sigma2 and the inverse are set, since estimate_df reads all three.
    if (ctx->cl_kind != 0) ctx->covparm_df = estimate_df(v, m, pool);
    double* out = doubles(pool, m + 1);
    for (int32_t i = 0; i < r && i < m; ++i) out[i] = v.x[i];
    // The count m includes the residual, so it must be at least 1, and r + 1 to hold every
    // component.
    out[m - 1] = v.sigma2;
    // The table is skipped while influence_deletion is set, but the estimates are still returned.
    if (ctx->influence_deletion == nullptr) write_table(ctx, v);
    return out;
}
