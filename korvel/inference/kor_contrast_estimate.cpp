// CONTRAST and ESTIMATE statements after a KORVEL fit: the coefficient rows
// L over the fixed effects (and, after a vertical bar, over the random
// effects of every subject), their estimability, the statistics of L and the
// Contrasts and Estimates tables, both open across the statements.
//
// With a random part the rows act on (b, u - u~); their covariance is read
// from the inverse of the mixed-model equations without forming it: with
// M_i = G Z_i'V_i^-1 X_i and P_i = G - G Z_i'V_i^-1 Z_i G of subject i, a row
// (l_b, l_1 .. l_S) has the variance h C h' + sum_i l_i P_i l_i' with
// h = l_b - sum_i l_i M_i and C the unadjusted covariance of b.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/effects/containment.h"
#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_list_build.h"
#include "common/host/abi/service_stubs.h"
#include "common/lsmeans/coef_request.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/inference/kor_coef_table.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/inference/kor_lcomb_rows.h"
#include "korvel/inference/kor_lcomb_setup.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/inference/kor_stat_columns.h"
#include "korvel/inference/kor_lcomb_statements.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
namespace ls = ovr::lsmeans;

namespace {

constexpr int32_t kMsgCoefTitle = 24;
constexpr int32_t kMsgContrasts = 25;
constexpr int32_t kMsgEstimates = 26;
constexpr int32_t kMsgLabel = 27;
constexpr int32_t kMsgProbtTails = 28;
constexpr int32_t kMsgProbtLower = 29;
constexpr int32_t kMsgProbtUpper = 30;
constexpr int32_t kMsgTails = 215;
constexpr int32_t kMsgEstimate = 228;
constexpr int32_t kMsgStdErr = 229;
constexpr int32_t kMsgAlpha = 233;
constexpr int32_t kMsgLower = 234;
constexpr int32_t kMsgUpper = 235;
constexpr int32_t kMsgDenDf = 256;
constexpr int32_t kMsgTValue = 257;
constexpr int32_t kMsgProbt = 258;
constexpr int32_t kMsgDf = 262;
constexpr int32_t kMsgNumDf = 362;
constexpr int32_t kMsgChiSq = 363;
constexpr int32_t kMsgFValue = 364;
constexpr int32_t kMsgProbChiSq = 365;
constexpr int32_t kMsgProbF = 367;
constexpr int32_t kMsgOrdt = 259;
constexpr int32_t kMsgOrdChiSq = 366;
constexpr int32_t kMsgOrdF = 368;
constexpr int32_t kMsgRowsNotBuilt = 801;
constexpr int32_t kMsgContrastNoRandom = 802;
constexpr int32_t kMsgEstimateNoRandom = 803;
constexpr int32_t kMsgRandomPartSparse = 806;
constexpr int32_t kMsgSubjectEffectsDiffer = 804;
constexpr int32_t kMsgGroupCoefficients = 805;
constexpr int32_t kMsgSubjectSeveralRandom = 807;
constexpr int32_t kMsgNotEstimable = 808;
constexpr int32_t kMsgEstimateNotEstimable = 809;

inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

void issue_text(const KorLCombSetup& setup, int32_t number, const std::string& text) {
    kor_lcomb_message(setup, number, int32_t(text.size()), text.c_str());
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void put_text(std::vector<char>& cell, const std::string& text) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size()));
}

// The Contrasts table: its own record and row buffers.
struct ContrastsTable {
    KorTable table;
    bool created = false;
    std::vector<char> label;
    double numdf = 0, dendf = 0, chisq = 0, f = 0, prob_chisq = 0, prob_f = 0, ord_chisq = 0, ord_f = 0;
    double anova[5] = {};  // numerator and denominator df, F, p, p with infinite DenDF
};

struct EstimatesTable {
    KorTable table;
    bool created = false;
    std::vector<char> label;
    char tails[6] = {};
    double estimate = 0, stderr_ = 0, df = 0, t = 0, prob = 0, ordinate = 0, alpha = 0, lower = 0, upper = 0;
};

// The random-effect columns of one subject block, in the fit's order, and
// what the rows of a random part need from the fit.
struct RandomLayout {
    std::vector<KorRandomColumn> columns;
    int32_t q = 0;  // columns of a subject
    // Every structure has one block per subject (the random part is spread
    // over the subjects, not over the levels of a SUBJECT= effect).
    bool per_subject = true;
    bool loaded = false;
    KorRandomSolution sol;
};

void layout_random(const KorFitContext* ctx, RandomLayout* lay) {
    lay->columns = kor_random_columns(ctx);
    lay->q = int32_t(lay->columns.size());
    for (const KorRandomColumn& c : lay->columns) lay->per_subject = lay->per_subject && c.subject_block == 0;
}

// The effect of a RANDOM statement a random term names (the first statement
// that has it), or null.
const KorEffectRef* random_effect(const KorSetupState* st, const fx::EffectTerm* term) {
    if (!term) return nullptr;
    std::string name;
    if (!term->empty()) {
        fx::EffectEntry e;
        fx::init_effect_entry(e, *term);
        name = e.name;
    }
    for (const KorCovStatement& cs : st->statements) {
        if (cs.repeated) continue;
        for (const KorEffectRef& r : cs.effects)
            if (term->empty() ? r.intercept : !r.intercept && same_name(r.name, name)) return &r;
    }
    return nullptr;
}

// The RANDOM statements' SUBJECT= (or GROUP=) effects: how many statements
// name one, and whether they all name the same effect.
struct NamedEffects {
    int32_t statements = 0;
    bool same = true;
};

NamedEffects named_effects(const KorSetupState* st, bool group) {
    NamedEffects out;
    const KorEffectRef* first = nullptr;
    for (const KorCovStatement& cs : st->statements) {
        if (cs.repeated || !(group ? cs.has_group : cs.has_subject)) continue;
        const KorEffectRef& r = group ? cs.group : cs.subject;
        ++out.statements;
        if (first == nullptr) {
            first = &r;
        } else if (first->entry < 0 || r.entry < 0 ||
                   fx::effect_containment(st->model, st->model.effects[size_t(first->entry)],
                                          st->model.effects[size_t(r.entry)]) != 0) {
            out.same = false;
        }
    }
    return out;
}

struct Shared : KorLCombSetup {
    KorEstimationState* s = nullptr;
    KorSetupState* st = nullptr;
    std::vector<double> contain_df;  // containment df (rows with a random part)
    const double* c_unadjusted = nullptr;
    RandomLayout random;
};

// The fixed-effects rows of a statement; false after message 801.
bool fixed_rows(Shared& sh, const KorLCombStatement& stmt, std::vector<double>* l, int32_t* last_effect) {
    const int32_t p = sh.tests.p;
    ls::CoefRequest rq;
    rq.model = &sh.tests.fixed_model;
    rq.nrows = stmt.rows;
    rq.nentries = int32_t(stmt.fixed.size());
    rq.fill_containing = 1;
    std::vector<const fx::EffectTerm*> terms;
    for (const KorLCombTerm& t : stmt.fixed) terms.push_back(t.term);
    ls::resolve_effect_terms(rq, terms);
    *last_effect = -1;
    for (int32_t e = 0; e < rq.nentries; ++e) {
        const fx::EffectTerm* t = terms[size_t(e)];
        // The intercept: an empty term.
        if (rq.effect_index[size_t(e)] < 0 && t && t->empty() && !sh.tests.fixed_model.no_intercept())
            rq.effect_index[size_t(e)] = 0;
        if (rq.effect_index[size_t(e)] < 0) return false;
        *last_effect = rq.effect_index[size_t(e)];
        const auto& v = stmt.fixed[size_t(e)].values;
        rq.values.insert(rq.values.end(), v.begin(), v.end());
        rq.value_ends.push_back(int32_t(rq.values.size()));
    }
    for (int32_t r = 0; r < stmt.rows; ++r) {
        int32_t end = 0;
        for (const KorLCombTerm& t : stmt.fixed) end += t.row <= r;
        rq.row_ends.push_back(end);
    }
    const auto rows = ls::build_coef_rows(rq, kor_lcomb_messages(sh));
    if (!rows || rows->columns < p) return false;
    l->assign(size_t(stmt.rows) * p, 0.0);
    for (int32_t r = 0; r < stmt.rows; ++r) std::copy(rows->row(r), rows->row(r) + p, l->begin() + int64_t(r) * p);
    return true;
}

// Coefficients of the random part per row and subject block: rows x S x q.
// False after its message.
bool random_rows(Shared& sh, const KorLCombStatement& stmt, std::vector<double>* lr) {
    const int32_t kind_msg = stmt.contrast ? kMsgContrastNoRandom : kMsgEstimateNoRandom;
    RandomLayout& lay = sh.random;
    // SUBJECT and GROUP coefficients.
    // Several statements may name one SUBJECT= or GROUP= effect; the
    // coefficients need one effect, however often it is named.
    const NamedEffects subjects = named_effects(sh.st, false), groups = named_effects(sh.st, true);
    if (!stmt.group.empty() && !groups.same) {
        kor_lcomb_message(sh, kMsgGroupCoefficients);
        return false;
    }
    if (sh.s->sparse_route != nullptr) {
        // The sparse equations keep no random columns per subject to form
        // the random-effects part from.
        const char* kind = stmt.contrast ? "CONTRAST" : "ESTIMATE";
        kor_lcomb_message(sh, kMsgRandomPartSparse, int32_t(std::strlen(kind)), kind);
        return false;
    }
    if (lay.q == 0 || !lay.per_subject || sh.s->subject_random_count != lay.q) {
        kor_lcomb_message(sh, kind_msg);
        return false;
    }
    if (!stmt.subject.empty()) {
        if (sh.st->random_count > 1 && subjects.statements <= 1) {
            issue_text(sh, kMsgSubjectSeveralRandom, stmt.contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        if (!subjects.same) {
            kor_lcomb_message(sh, kMsgSubjectEffectsDiffer);
            return false;
        }
    }
    const int32_t q = lay.q, S = std::max(sh.s->subject_count, 1);
    std::vector<double> block(static_cast<size_t>(stmt.rows) * q, 0.0);
    // A column of GROUP= level j takes the coefficients times the j-th
    // GROUP coefficient (0 beyond the list); without GROUP coefficients each
    // level takes them divided by the number of levels.
    auto level_factor = [&](const KorRandomColumn& c) {
        if (c.group_level < 0 || c.statement == nullptr || !c.statement->has_group) return 1.0;
        if (!stmt.group.empty())
            return size_t(c.group_level) < stmt.group.size() ? stmt.group[size_t(c.group_level)] : 0.0;
        const int32_t g = c.statement->group.entry;
        return 1.0 / (g >= 0 ? std::max(sh.st->model.effects[size_t(g)].combination_count, 1) : 1);
    };
    for (const KorLCombTerm& t : stmt.random) {
        const KorEffectRef* ref = random_effect(sh.st, t.term);
        if (!ref) {
            kor_lcomb_message(sh, kind_msg);
            return false;
        }
        const int32_t count =
            ref->intercept || ref->entry < 0 ? 1 : sh.st->model.effects[size_t(ref->entry)].combination_count;
        if (int32_t(t.values.size()) > count) {
            issue_text(sh, kMsgRowsNotBuilt, stmt.contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        // Every column of the effect, wherever its structure lays it out.
        for (int32_t u = 0; u < q; ++u) {
            const KorRandomColumn& c = lay.columns[size_t(u)];
            const size_t k = size_t(c.label.combination);
            if (c.ref == ref && k < t.values.size())
                block[size_t(t.row) * q + u] += t.values[k] * level_factor(c);
        }
    }
    // Spread over the subjects: the SUBJECT coefficients, else the average.
    lr->assign(size_t(stmt.rows) * S * q, 0.0);
    for (int32_t r = 0; r < stmt.rows; ++r)
        for (int32_t i = 0; i < S; ++i) {
            double f = 1.0 / S;
            if (!stmt.subject.empty())
                f = size_t(i) < stmt.subject.size() ? stmt.subject[size_t(i)] : 0.0;
            for (int32_t u = 0; u < q; ++u)
                (*lr)[(size_t(r) * S + i) * q + u] = f * block[size_t(r) * q + u];
        }
    return true;
}

// Estimates and their covariance (packed) of rows with a random part, from
// the random-effects solution sol and the covariance c of b; with `diagonal`
// only the k variances.
bool joint_statistics(Shared& sh, const KorRandomSolution& sol, const double* c, int32_t k,
                      const std::vector<double>& lb, const std::vector<double>& lr, std::vector<double>* est,
                      std::vector<double>* cov, bool diagonal = false) {
    const int32_t p = sh.tests.p, q = sh.random.q, S = sol.subjects;
    if (sol.q != q || sol.p != p || int64_t(lr.size()) != int64_t(k) * S * q) return false;
    const double* b = sh.s->fixed_solution;
    std::vector<double> h(static_cast<size_t>(k) * p);
    est->assign(size_t(k), 0.0);
    for (int32_t r = 0; r < k; ++r) {
        double* hr = h.data() + size_t(r) * p;
        const double* lbr = lb.data() + size_t(r) * p;
        double e = 0;
        for (int32_t j = 0; j < p; ++j) {
            hr[j] = lbr[j];
            e += lbr[j] * b[j];
        }
        for (int32_t i = 0; i < S; ++i) {
            const double* li = lr.data() + (size_t(r) * S + i) * q;
            const double* mi = sol.cross.data() + size_t(i) * q * p;
            for (int32_t u = 0; u < q; ++u) {
                if (li[u] == 0) continue;
                e += li[u] * sol.estimates[size_t(i) * q + u];
                for (int32_t j = 0; j < p; ++j) hr[j] -= li[u] * mi[size_t(u) * p + j];
            }
        }
        (*est)[size_t(r)] = e;
    }
    cov->assign(diagonal ? size_t(k) : size_t(k) * (k + 1) / 2, 0.0);
    for (int32_t a = 0; a < k; ++a)
        for (int32_t bb = diagonal ? a : 0; bb <= a; ++bb) {
            double v = 0;
            const double* ha = h.data() + size_t(a) * p;
            const double* hb = h.data() + size_t(bb) * p;
            for (int32_t x = 0; x < p; ++x) {
                if (ha[x] == 0) continue;
                double row = 0;
                for (int32_t y = 0; y < p; ++y) row += c[pk(x, y)] * hb[y];
                v += ha[x] * row;
            }
            for (int32_t i = 0; i < S; ++i) {
                const double* la = lr.data() + (size_t(a) * S + i) * q;
                const double* lbb = lr.data() + (size_t(bb) * S + i) * q;
                const double* pi = sol.conditional.data() + size_t(i) * q * (q + 1) / 2;
                for (int32_t u = 0; u < q; ++u) {
                    if (la[u] == 0) continue;
                    for (int32_t w = 0; w < q; ++w) v += la[u] * pi[pk(u, w)] * lbb[w];
                }
            }
            (*cov)[diagonal ? size_t(a) : size_t(pk(a, bb))] = v;
        }
    return true;
}

// Estimates and their covariance (packed) of rows with a random part.
bool random_statistics(Shared& sh, int32_t k, const std::vector<double>& lb, const std::vector<double>& lr,
                       std::vector<double>* est, std::vector<double>* cov) {
    RandomLayout& lay = sh.random;
    if (!lay.loaded) {
        if (kor_random_solution(sh.ctx, &lay.sol, true) != 0) return false;
        lay.loaded = true;
    }
    return joint_statistics(sh, lay.sol, sh.c_unadjusted, k, lb, lr, est, cov);
}

// The derivatives of that covariance with respect to each covariance
// parameter (packed k x k each).
bool random_cov_derivatives(Shared& sh, int32_t k, const std::vector<double>& lb, const std::vector<double>& lr,
                            std::vector<double>* store, std::vector<double*>* pointers) {
    KorEstimationState* s = sh.s;
    const int32_t c = s->cov_parm_count;
    const int64_t kk = int64_t(k) * (k + 1) / 2;
    std::vector<double> est;
    auto eval = [&](std::vector<double>* at) {
        KorRandomSolution sol;
        return kor_random_solution(sh.ctx, &sol, true) == 0 &&
               joint_statistics(sh, sol, s->xvx_inverse, k, lb, lr, &est, at);
    };
    if (!kor_parameter_differences(sh.ctx, kk, eval, store, nullptr)) return false;
    pointers->assign(size_t(c), nullptr);
    for (int32_t l = 0; l < c; ++l) (*pointers)[size_t(l)] = store->data() + l * kk;
    return true;
}

// ORD adds the densities of the statistics at their values, ANOVAF the
// ANOVA-type test.
void make_contrasts_table(KorTableWriter* w, ContrastsTable* t, int32_t width, bool chisq, bool ordinates,
                          bool anova) {
    t->label.assign(size_t(std::max(width, 1)) + 1, ' ');
    t->table = *kor_tbl_new_table(w, nullptr, kMsgContrasts, "Contrasts");
    KorTable* tb = &t->table;
    kor_tbl_add_text_column(w, tb, std::max(width, 1), t->label.data(), kMsgLabel, "Label");
    kor_tbl_add_num_column(w, tb, &t->numdf, kMsgNumDf, "NumDF");
    kor_tbl_add_num_column(w, tb, &t->dendf, kMsgDenDf, "DenDF");
    if (chisq) kor_tbl_add_num_column(w, tb, &t->chisq, kMsgChiSq, "ChiSq");
    kor_tbl_add_num_column(w, tb, &t->f, kMsgFValue, "FValue");
    if (chisq) kor_tbl_add_num_column(w, tb, &t->prob_chisq, kMsgProbChiSq, "ProbChiSq");
    if (chisq && ordinates) kor_tbl_add_num_column(w, tb, &t->ord_chisq, kMsgOrdChiSq, "OrdChiSq");
    kor_tbl_add_num_column(w, tb, &t->prob_f, kMsgProbF, "ProbF");
    if (ordinates) kor_tbl_add_num_column(w, tb, &t->ord_f, kMsgOrdF, "OrdF");
    if (anova) {
        kor_add_anova_columns(w, tb, t->anova);
    }
    kor_tbl_end_columns(w, tb);
    t->created = true;
}

void make_estimates_table(KorTableWriter* w, EstimatesTable* t, int32_t width, bool tails,
                          int32_t sidedness, bool ordinates, bool limits) {
    t->label.assign(size_t(std::max(width, 1)) + 1, ' ');
    t->table = *kor_tbl_new_table(w, nullptr, kMsgEstimates, "Estimates");
    KorTable* tb = &t->table;
    kor_tbl_add_text_column(w, tb, std::max(width, 1), t->label.data(), kMsgLabel, "Label");
    kor_tbl_add_num_column(w, tb, &t->estimate, kMsgEstimate, "Estimate");
    kor_tbl_add_num_column(w, tb, &t->stderr_, kMsgStdErr, "StdErr");
    kor_tbl_add_num_column(w, tb, &t->df, kMsgDf, "DF");
    kor_tbl_add_num_column(w, tb, &t->t, kMsgTValue, "tValue");
    if (tails) kor_tbl_add_text_column(w, tb, 5, t->tails, kMsgTails, "Tails");
    const int32_t probt = tails ? kMsgProbtTails
                          : sidedness == -1 ? kMsgProbtLower
                          : sidedness == 1  ? kMsgProbtUpper
                                            : kMsgProbt;
    kor_tbl_add_num_column(w, tb, &t->prob, probt, "Probt");
    if (ordinates) kor_tbl_add_num_column(w, tb, &t->ordinate, kMsgOrdt, "Ordt");
    if (limits) {
        kor_tbl_add_num_column(w, tb, &t->alpha, kMsgAlpha, "Alpha");
        kor_tbl_add_num_column(w, tb, &t->lower, kMsgLower, "Lower");
        kor_tbl_add_num_column(w, tb, &t->upper, kMsgUpper, "Upper");
    }
    kor_tbl_end_columns(w, tb);
    t->created = true;
}

int32_t statement_sidedness(const KorLCombStatement& s) {
    if (s.lower == s.upper) return 0;
    return s.lower ? -1 : 1;
}

// The CONTRAST and ESTIMATE statements; with `collect` only the fixed rows
// of each are gathered (no tables).
int32_t run_contrast_estimate(KorFitContext* ctx, KorStatementRows* collect) {
    KorEstimationState* s = ctx->estimation;
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = collect ? nullptr : ctx->table_writer;
    if (!s || !st || !s->fit_done || !s->fixed_solution || !s->xvx_inverse) return 0;
    std::vector<KorLCombStatement> stmts;
    if (kor_read_lcomb_statements(ctx, &stmts) == 0) return 0;

    // First pass: label widths and the columns every row gets.
    int32_t contrast_width = 0, estimate_width = 0, estimates = 0;
    bool any_chisq = false, any_limits = false, sides_differ = false;
    int32_t sidedness = 0;
    for (const KorLCombStatement& x : stmts) {
        if (x.contrast) {
            contrast_width = std::max(contrast_width, int32_t(x.label.size()));
            any_chisq = any_chisq || x.chisq;
        } else {
            const int32_t side = statement_sidedness(x);
            if (estimates > 0 && side != sidedness) sides_differ = true;
            sidedness = side;
            ++estimates;
            estimate_width = std::max(estimate_width, int32_t(x.label.size()));
            any_limits = any_limits || x.cl || (x.alpha_given && x.alpha >= 0 && x.alpha <= 1);
        }
    }

    Shared sh;
    sh.s = s;
    sh.st = st;
    if (kor_lcomb_setup(ctx, &sh) != 0) return 0;
    sh.quiet = collect != nullptr;
    const int32_t p = sh.tests.p;
    if (collect) collect->p = p;
    sh.c_unadjusted = sh.base.unadjusted_cov ? sh.base.unadjusted_cov : s->xvx_inverse;
    layout_random(ctx, &sh.random);

    ContrastsTable ct;
    EstimatesTable et;
    int32_t coef_tables = 0;
    const bool tables = w && w->manager;
    const double miss = kor_missing();
    for (const KorLCombStatement& x : stmts) {
        const char* kind = x.contrast ? "CONTRAST" : "ESTIMATE";
        std::vector<double> lb;
        int32_t last_effect = -1;
        if (!fixed_rows(sh, x, &lb, &last_effect)) {
            issue_text(sh, kMsgRowsNotBuilt, kind);
            continue;
        }
        const int32_t k = x.rows;
        // Default denominator df: that of the last effect named.
        double ddf = sh.residual_df;
        if (last_effect >= 0 && size_t(last_effect) < sh.effect_df.size() && sh.effect_df[size_t(last_effect)] >= 0)
            ddf = sh.effect_df[size_t(last_effect)];
        // Estimability of the fixed rows.
        int32_t not_estimable = 0;
        if (!sh.h.empty()) {
            fx::CoefRows rows(&sh.tests.fixed_model, k, p);
            rows.data = lb;
            std::vector<int32_t> flags(static_cast<size_t>(k), 0);
            const double tol = x.singular_given && x.singular > 0 ? x.singular : 1e-4;
            not_estimable = ls::check_estimable(rows, sh.h.data(), tol, flags.data());
        }
        std::vector<double> lr;
        const bool random = x.random_part && !x.random.empty();
        if (x.random_part && !random_rows(sh, x, &lr)) continue;
        // DIVISOR= divides every coefficient.
        if (!x.contrast && !x.divisor.empty() && x.divisor.front() != 0 && std::isfinite(x.divisor.front())) {
            const double f = 1.0 / x.divisor.front();
            for (double& v : lb) v *= f;
            for (double& v : lr) v *= f;
        }
        if (collect) {
            // An estimate keeps its first row. Rows with a random part take
            // their coefficients over the random effects along, and the
            // covariance of their estimates (a row whose random part cannot
            // be had keeps its place without rows).
            KorLCombRowSet set;
            const int32_t kept = x.contrast ? k : 1;
            std::vector<double> rest, rcov;
            lr.resize(lr.size() / size_t(k) * size_t(kept));
            if (not_estimable == 0 && (!random || random_statistics(sh, kept, lb, lr, &rest, &rcov))) {
                set.rows = kept;
                set.l.assign(lb.begin(), lb.begin() + int64_t(kept) * p);
                if (random) {
                    set.random = std::move(lr);
                    set.cov = std::move(rcov);
                }
            }
            (x.contrast ? collect->contrasts : collect->estimates).push_back(std::move(set));
            continue;
        }
        KorLComb r = sh.base;
        std::vector<double> est(static_cast<size_t>(k)), lcl(static_cast<size_t>(k) * (k + 1) / 2), work(static_cast<size_t>(2 * k));
        std::vector<double> eye, rest, rcov, rderiv;
        std::vector<double*> rderiv_at;
        r.rows = k;
        r.ndf = k;
        r.single_row = !x.contrast;
        r.chisq_wanted = x.contrast && any_chisq;
        r.limits_wanted = !x.contrast && any_limits;
        r.alpha = x.alpha_given && x.alpha != 0 && x.alpha != 1 ? x.alpha : 0.05;
        r.sidedness = x.contrast ? 0 : statement_sidedness(x);
        r.estimates = est.data();
        r.lcl = lcl.data();
        r.sweep_work = work.data();
        r.anova_wanted = x.contrast && ctx->anovaf;
        if (random) {
            // The rows act on (b, u): statistics of their estimates and
            // covariance, with the default df of the fixed part's
            // containment unless DF= gives one or a df method is in force.
            if (!random_statistics(sh, k, lb, lr, &rest, &rcov)) continue;
            if (sh.contain_df.empty()) sh.contain_df = kor_contain_effect_df(ctx);
            if (last_effect >= 0 && size_t(last_effect) < sh.contain_df.size())
                ddf = sh.contain_df[size_t(last_effect)];
            eye.assign(size_t(k) * k, 0.0);
            for (int32_t i = 0; i < k; ++i) eye[size_t(i) * k + i] = 1;
            r.columns = k;
            r.l = eye.data();
            r.solution = rest.data();
            r.cov = rcov.data();
            r.unadjusted_cov = nullptr;
            r.derivs = nullptr;
            r.packed_size = k * (k + 1) / 2;
            // Under SATTERTHWAITE and KENWARDROGER the df of the rows' own
            // covariance M, from its derivatives in the covariance
            // parameters: Satterthwaite's 2 M^2 / g'Wg, and Kenward-Roger's
            // A1, A2 with Phi = M and the derivatives in place of Phi P_i Phi
            // (they enter squared, so the sign is of no matter). The
            // variance itself is not adjusted.
            const bool by_method = !x.df_given && sh.base.df_method != 0 &&
                                   random_cov_derivatives(sh, k, lb, lr, &rderiv, &rderiv_at);
            r.derivs = by_method ? rderiv_at.data() : nullptr;
            r.df_method = by_method ? sh.base.df_method : 0;
            r.unadjusted_cov = by_method && r.df_method == 1 ? rcov.data() : nullptr;
        } else {
            r.columns = p;
            r.l = lb.data();
            r.df_method = x.df_given ? 0 : r.df_method;
        }
        r.ddf = x.df_given ? std::max(0.0, x.df) : ddf;
        kor_lcomb_statistics(&r);
        if (not_estimable > 0) {
            // Said for both kinds, so that a row of missing values is not
            // taken for a computation that failed.
            kor_lcomb_message(sh, x.contrast ? kMsgNotEstimable : kMsgEstimateNotEstimable,
                              int32_t(x.label.size()), x.label.c_str());
            r.estimate = r.stderr_ = r.ndf = r.ddf = r.chisq = r.t_or_f = miss;
            r.p_value = r.chisq_p = r.alpha = r.lower = r.upper = miss;
            r.t_ordinate = r.chisq_ordinate = miss;
            r.anova_ndf = r.anova_ddf = r.anova_f = r.anova_p = r.anova_p_inf = miss;
        }
        if (x.show_coefficients && tables) {
            kor_coef_table(ctx, kMsgCoefTitle, x.label, k, lb, random ? &lr : nullptr, &coef_tables);
        }
        if (!tables) continue;
        if (x.contrast) {
            if (!ct.created) make_contrasts_table(w, &ct, contrast_width, any_chisq, r.ordinates_wanted, ctx->anovaf);
            put_text(ct.label, x.label);
            ct.numdf = r.ndf;
            ct.dendf = r.ddf;
            ct.chisq = r.chisq;
            ct.f = r.t_or_f;
            ct.prob_chisq = r.chisq_p;
            ct.prob_f = r.p_value;
            ct.ord_chisq = r.chisq_ordinate;
            ct.ord_f = r.t_ordinate;
            kor_fill_anova_columns(ct.anova, r);
            kor_tbl_emit_row(w, &ct.table);
        } else {
            if (!et.created) make_estimates_table(w, &et, estimate_width, sides_differ, sidedness, r.ordinates_wanted, any_limits);
            put_text(et.label, x.label);
            const int32_t side = statement_sidedness(x);
            std::memcpy(et.tails, side == 0 ? "Both " : side < 0 ? "Lower" : "Upper", 5);
            et.estimate = r.estimate;
            et.stderr_ = r.stderr_;
            et.df = r.ddf;
            et.t = r.t_or_f;
            et.prob = r.p_value;
            et.ordinate = r.t_ordinate;
            et.alpha = r.alpha;
            et.lower = r.lower;
            et.upper = r.upper;
            kor_tbl_emit_row(w, &et.table);
        }
    }
    // Each table is bound to its template after its last row.
    if (ct.created) {
        kor_tbl_bind_template(w, &ct.table, "Vell.Korvel.Contrasts");
        kor_tbl_close_table(w, &ct.table);
    }
    if (et.created) {
        kor_tbl_bind_template(w, &et.table, "Vell.Korvel.Estimates");
        kor_tbl_close_table(w, &et.table);
    }
    return 0;
}

}  // namespace

int32_t kor_contrast_estimate(KorFitContext* ctx) { return run_contrast_estimate(ctx, nullptr); }

int32_t kor_contrast_estimate_rows(KorFitContext* ctx, KorStatementRows* rows) {
    return run_contrast_estimate(ctx, rows);
}

int32_t kor_statement_rows(KorFitContext* ctx, KorStatementRows* rows) {
    *rows = KorStatementRows{};
    KorEstimationState* s = ctx ? ctx->estimation : nullptr;
    if (!s || !s->fit_done || !s->fixed_solution) return 1;
    rows->p = s->fixed_count;
    kor_contrast_estimate_rows(ctx, rows);
    kor_lsmeans_rows(ctx, rows);
    return 0;
}

int32_t kor_lcomb_setup(KorFitContext* ctx, KorLCombSetup* out) {
    KorEstimationState* s = ctx->estimation;
    out->ctx = ctx;
    if (!s || !ctx->setup || !s->fit_done || !s->fixed_solution || !s->xvx_inverse) return 1;
    if (kor_tests_build(ctx, &out->tests) != 0) return 1;
    const int32_t p = out->tests.p;
    double between = 0, within = 0;
    out->effect_df = kor_effect_ddf(ctx, out->tests.rank, out->tests.intercept_tested != 0, &between, &within);
    out->residual_df = std::max(0, s->observation_count - s->x_rank);
    kor_init_lcomb(ctx, &out->base);
    // Estimability: H = (X'V^-1X)^- X'V^-1X.
    std::vector<double> g(out->tests.xvx);
    if (int64_t(g.size()) == int64_t(p) * (p + 1) / 2) {
        kor_packed_ginverse(g.data(), p, 1e-9, nullptr);
        out->h.assign(size_t(p) * p, 0.0);
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double v = 0;
                for (int32_t m = 0; m < p; ++m) v += g[size_t(pk(i, m))] * out->tests.xvx[size_t(pk(m, j))];
                out->h[size_t(i) * p + j] = v;
            }
    }
    return 0;
}

double kor_effect_row_df(KorLCombSetup& setup, int32_t e, bool df_given, double df, bool* use_method) {
    *use_method = false;
    if (df_given) return std::max(0.0, df);
    const double d = e >= 0 && size_t(e) < setup.effect_df.size() ? setup.effect_df[size_t(e)] : setup.residual_df;
    if (d >= 0) return d;
    *use_method = setup.base.df_method != 0;
    // The df of the effect's own test under the df method.
    for (int type : {2, 1, 0}) {
        const auto& rows = setup.tests.rows[type];
        if (size_t(e) >= rows.size() || rows[size_t(e)].rows == 0) continue;
        const fx::CoefRows& l = rows[size_t(e)];
        KorLComb r = setup.base;
        const int32_t k = l.rows;
        std::vector<double> est(static_cast<size_t>(k)), lcl(static_cast<size_t>(k) * (k + 1) / 2), work(static_cast<size_t>(2 * k));
        r.rows = k;
        r.ndf = k;
        r.columns = l.columns;
        r.l = l.data.data();
        r.single_row = k == 1;
        r.estimates = est.data();
        r.lcl = lcl.data();
        r.sweep_work = work.data();
        r.ddf = setup.residual_df;
        kor_lcomb_statistics(&r);
        if (!kor_is_missing(r.ddf) && std::isfinite(r.ddf)) return r.ddf;
    }
    return setup.residual_df;
}

int32_t kor_random_row_df(KorFitContext* ctx, int32_t k, const double* lb, const int32_t* subject, const double* lu,
                          double* df) {
    KorEstimationState* s = ctx->estimation;
    if (k <= 0) return 0;
    if (!s || !ctx->setup || !s->fit_done || !s->fixed_solution || !s->xvx_inverse) return 1;
    Shared sh;
    sh.s = s;
    sh.st = ctx->setup;
    if (kor_lcomb_setup(ctx, &sh) != 0 || sh.base.df_method == 0) return 1;
    sh.c_unadjusted = sh.base.unadjusted_cov ? sh.base.unadjusted_cov : s->xvx_inverse;
    layout_random(ctx, &sh.random);
    const int32_t p = sh.tests.p, q = sh.random.q, S = std::max(s->subject_count, 1), c = s->cov_parm_count;
    if (q == 0 || !sh.random.per_subject || s->subject_random_count != q) return 1;
    // The variances of all rows from one random-effects solution and one
    // covariance of b, the rows in chunks so that their random parts spread
    // over the subjects stay small.
    const int32_t chunk = int32_t(std::clamp<int64_t>((int64_t(1) << 20) / (int64_t(S) * q), 1, k));
    auto variances = [&](const KorRandomSolution& sol, const double* cb, std::vector<double>* out) {
        std::vector<double> b, r, est, var;
        out->clear();
        for (int32_t first = 0; first < k; first += chunk) {
            const int32_t n = std::min(chunk, k - first);
            b.assign(lb + int64_t(first) * p, lb + int64_t(first + n) * p);
            r.assign(size_t(n) * S * q, 0.0);
            for (int32_t i = 0; i < n; ++i) {
                const int32_t subj = subject[first + i];
                if (subj < 0 || subj >= S) continue;
                std::copy(lu + int64_t(first + i) * q, lu + int64_t(first + i + 1) * q,
                          r.begin() + (int64_t(i) * S + subj) * q);
            }
            if (!joint_statistics(sh, sol, cb, n, b, r, &est, &var, true)) return false;
            out->insert(out->end(), var.begin(), var.end());
        }
        return true;
    };
    std::vector<double> center, deriv;
    if (kor_random_solution(ctx, &sh.random.sol, true) != 0 || !variances(sh.random.sol, sh.c_unadjusted, &center))
        return 1;
    auto eval = [&](std::vector<double>* at) {
        KorRandomSolution sol;
        return kor_random_solution(ctx, &sol, true) == 0 && variances(sol, s->xvx_inverse, at);
    };
    if (!kor_parameter_differences(ctx, k, eval, &deriv, nullptr)) return 1;
    std::vector<double> g(static_cast<size_t>(c));
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t l = 0; l < c; ++l) g[size_t(l)] = deriv[size_t(int64_t(l) * k + i)];
        df[i] = kor_single_row_df(sh.base, center[size_t(i)], g.data());
    }
    return 0;
}

bool kor_parameter_differences(KorFitContext* ctx, int64_t n, const std::function<bool(std::vector<double>*)>& eval,
                               std::vector<double>* derivs, std::vector<double>* center) {
    KorEstimationState* s = ctx->estimation;
    if (!s) return false;
    const int32_t p = s->fixed_count, c = s->cov_parm_count;
    if (c <= 0 || !s->asymptotic_cov || !s->xvx_inverse || !s->cov_parms) return false;
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    const std::vector<double> saved(s->xvx_inverse, s->xvx_inverse + pp);
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (saved[size_t(pk(j, j))] != 0) kept.push_back(j);
    const int32_t m = int32_t(kept.size());
    std::vector<double> xvx, sub(size_t(m) * (m + 1) / 2), at[2];
    // X'V^-1X at the parameters as they stand, inverted over the kept
    // columns, in place of the covariance of b.
    auto set_inverse = [&]() {
        if (kor_tests_xvx(ctx, &xvx) != 0) return false;
        for (int32_t a = 0; a < m; ++a)
            for (int32_t b = 0; b <= a; ++b) sub[size_t(pk(a, b))] = xvx[size_t(pk(kept[size_t(a)], kept[size_t(b)]))];
        if (kor_packed_ginverse(sub.data(), m, 1e-12, nullptr) != m) return false;
        std::fill(s->xvx_inverse, s->xvx_inverse + pp, 0.0);
        for (int32_t a = 0; a < m; ++a)
            for (int32_t b = 0; b <= a; ++b) s->xvx_inverse[pk(kept[size_t(a)], kept[size_t(b)])] = sub[size_t(pk(a, b))];
        return true;
    };
    derivs->assign(size_t(int64_t(c) * n), 0.0);
    bool ok = !center || (set_inverse() && eval(center) && int64_t(center->size()) == n);
    for (int32_t l = 0; l < c && ok; ++l) {
        const double theta = s->cov_parms[l];
        const double h = 1e-4 * std::max(std::fabs(theta), 1e-6);
        for (int side = 0; side < 2 && ok; ++side) {
            s->cov_parms[l] = theta + (side == 0 ? -h : h);
            ok = set_inverse() && eval(&at[side]) && int64_t(at[side].size()) == n;
        }
        s->cov_parms[l] = theta;
        if (!ok) break;
        double* d = derivs->data() + l * n;
        for (int64_t i = 0; i < n; ++i) d[i] = (at[1][size_t(i)] - at[0][size_t(i)]) / (2 * h);
    }
    std::copy(saved.begin(), saved.end(), s->xvx_inverse);
    if (s->subject_random_count > 0) s->entries.build_g(s, s->g_matrix);
    return ok;
}

double kor_single_row_df(const KorLComb& base, double v, const double* g) {
    const int32_t c = base.parm_count;
    std::vector<double> gv(g, g + c);
    std::vector<double*> gp(static_cast<size_t>(c));
    for (int32_t l = 0; l < c; ++l) gp[size_t(l)] = &gv[size_t(l)];
    KorLComb one = base;
    const double unit = 1;
    one.rows = 1;
    one.columns = 1;
    one.single_row = 1;
    one.l = &unit;
    one.cov = &v;
    one.unadjusted_cov = &v;
    one.derivs = gp.data();
    one.packed_size = 1;
    return one.df_method == 1 ? kenward_roger_df(&one) : satterthwaite_spectral_df(&one);
}
