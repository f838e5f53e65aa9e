// Denominator degrees of freedom of the fixed effects; see kor_ddf_methods.h.
#include "korvel/inference/kor_ddf_methods.h"

#include <algorithm>
#include <cmath>

#include "common/effects/containment.h"
#include "common/numeric/blas_wrappers.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_sparse_equations.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_sparse_rows.h"

namespace fx = ovr::effects;
namespace blas = ovr::numeric::blas;

namespace {

// A pivot at or below this share of its column's first diagonal is aliased.
constexpr double kAliasShare = 1e-9;

// Index into a packed lower triangle stored by rows. The arguments may come in either order, so
// tri(1, 2) and tri(2, 1) both give 2 * 3 / 2 + 1 = 4. The 64-bit arithmetic keeps large orders
// from overflowing.
inline int64_t tri(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Gaussian elimination of the leading pivots `from` .. `to` - 1 of the dense
// symmetric m x m matrix a (by rows); counts the pivots taken.
int32_t eliminate(double* a, int32_t m, int32_t from, int32_t to, const double* d0) {
    // Works in place. On return the block from `to` onward is the Schur complement of the pivots
    // taken, so a later call can go on from `to` with the same array.
    int32_t taken = 0;
    for (int32_t c = from; c < to; ++c) {
        const double piv = a[int64_t(c) * m + c];
        // d0 holds the diagonal before any elimination, so a column is judged against its first
        // size and not its reduced one. The negated comparisons also reject a NaN pivot, and the
        // second test rejects zero when d0[c] is zero.
        if (!(piv > kAliasShare * d0[c]) || !(piv > 0)) {
            // Clearing the row and column of an aliased pivot keeps its round-off out of the later
            // columns.
            for (int32_t i = c; i < m; ++i) a[int64_t(i) * m + c] = a[int64_t(c) * m + i] = 0;
            continue;
        }
        ++taken;
        for (int32_t i = c + 1; i < m; ++i) {
            const double f = a[int64_t(i) * m + c] / piv;
            if (f == 0) continue;
            double* ri = a + int64_t(i) * m;
            const double* rc = a + int64_t(c) * m;
            // Column c below the pivot is left as it is, since later steps read only rows and
            // columns beyond c.
            for (int32_t j = c + 1; j < m; ++j) ri[j] -= f * rc[j];
        }
    }
    return taken;
}

// Rank of a dense symmetric p x p matrix against the diagonal d0.
int32_t dense_rank(std::vector<double> a, int32_t p, const double* d0) {
    // The matrix is taken by value because the elimination overwrites it.
    return eliminate(a.data(), p, 0, p, d0);
}

// An empty `a` is a subset of anything, so an effect without variables, such as an intercept,
// counts as contained in each random term.
bool subset_of(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    for (int32_t x : a)
        if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
}

// Set union that keeps the order of `to` and adds no duplicates.
void append_vars(std::vector<int32_t>& to, const std::vector<int32_t>& from) {
    for (int32_t x : from)
        if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(x);
}

bool any_subject(const KorSetupState* st) {
    for (const KorCovStatement& s : st->statements)
        if (s.has_subject) return true;
    return false;
}

// One RANDOM effect of one statement and the Z columns of a subject it owns.
// Pivots of the sparse rank count at or below this share of their diagonal
// are aliased.
constexpr double kSparseRankTolerance = 1e-9;

// The columns are zero-based positions among the Z columns of one subject, across all random
// structures. The increment is filled in later by the rank counts.
struct RandomTerm {
    int32_t effect = -1;
    int32_t statement = -1;
    std::vector<int32_t> columns;
    double increment = 0;
};

// Walks the random structures in the order of their Z columns. `off` is the first column of the
// structure and `c` the place of the effect within one block. For order 3 and 6 columns per
// subject there are 2 blocks, and an effect of 2 combinations at c = 1 owns off + 1, off + 2, off
// + 4 and off + 5.
std::vector<RandomTerm> random_terms(const KorFitContext* ctx, const KorSetupState* st) {
    std::vector<RandomTerm> terms;
    int32_t off = 0;
    for (int32_t k = 0; k < ctx->n_random_structures; ++k) {
        const KorCovStructure& r = ctx->cov_structures[k];
        const int32_t blocks = r.order > 0 ? r.columns_per_subject / r.order : 0;
        int32_t c = 0;
        for (int32_t l = 0; l < r.effect_count; ++l) {
            const int32_t e = r.effects[l];
            if (e < 0 || size_t(e) >= st->model.effects.size()) continue;
            const int32_t n = st->model.effects[size_t(e)].combination_count;
            // Structures that share a statement and an effect are merged into one term, while the
            // same effect in another statement starts a term of its own.
            auto it = std::find_if(terms.begin(), terms.end(), [&](const RandomTerm& t) {
                return t.effect == e && t.statement == r.statement_index;
            });
            if (it == terms.end()) {
                terms.push_back({e, r.statement_index, {}, 0});
                // push_back may reallocate the vector, so the iterator is taken afresh.
                it = terms.end() - 1;
            }
            for (int32_t b = 0; b < blocks; ++b)
                for (int32_t m = 0; m < n; ++m) it->columns.push_back(off + b * r.order + c + m);
            c += n;
        }
        off += r.columns_per_subject;
    }
    return terms;
}

}  // namespace

// For each fixed effect, finds whether its design columns change inside some subject and counts
// the columns that are nonzero there, summed over the subjects. Returns 1 with the outputs
// untouched if the setup or the subject index is missing or too short, and 0 otherwise.
int32_t kor_betwithin_counts(KorFitContext* ctx, std::vector<uint8_t>* within,
                             std::vector<double>* count, double* subjects_seen) {
    KorSetupState* st = ctx->setup;
    if (!st || st->subject_first.size() < size_t(ctx->n_subjects) + 1) return 1;
    const int32_t nfix = st->fixed_effect_count, p = ctx->n_x_columns;
    within->assign(size_t(nfix), 0);
    count->assign(size_t(nfix), 0.0);
    *subjects_seen = 1;
    // With no SUBJECT= in any statement this still succeeds, leaving zero flags and counts and one
    // subject.
    if (!any_subject(st)) return 0;
    std::vector<int32_t> column_effect(static_cast<size_t>(p), -1);
    // Fixed effects stand first in model.effects, so f serves as index there too. Columns that no
    // effect claims keep -1 and are ignored below.
    for (int32_t f = 0; f < nfix; ++f) {
        const fx::EffectEntry& e = st->model.effects[size_t(f)];
        for (int32_t c = e.first_column; c < e.first_column + e.combination_count && c < p; ++c)
            if (c >= 0) column_effect[size_t(c)] = f;
    }
    std::vector<double> kept(static_cast<size_t>(p)), buffer;
    int32_t seen = 0;
    for (int32_t s = 0; s < ctx->n_subjects; ++s) {
        const int32_t first = st->subject_first[size_t(s)], last = st->subject_first[size_t(s) + 1];
        // A subject without rows is not counted in `seen`, which is later subtracted from the
        // counts.
        if (first >= last) continue;
        ++seen;
        const double* r0 = kor_kept_design_row(st, st->order[size_t(first)], buffer);
        // A copy is needed because `kept` changes as later rows arrive and `buffer` is handed to
        // each further call.
        std::copy(r0, r0 + p, kept.begin());
        for (int32_t k = first + 1; k < last; ++k) {
            const double* r = kor_kept_design_row(st, st->order[size_t(k)], buffer);
            for (int32_t c = 0; c < p; ++c) {
                // `kept` holds the first row until a column differs, so the first change in a
                // subject always sets the flag. A zero is then replaced by the first nonzero
                // value, which makes `kept` show at the end whether the column was nonzero in any
                // row.
                if (r[c] == kept[size_t(c)]) continue;
                if (column_effect[size_t(c)] >= 0) (*within)[size_t(column_effect[size_t(c)])] = 1;
                if (kept[size_t(c)] == 0) kept[size_t(c)] = r[c];
            }
        }
        for (int32_t c = 0; c < p; ++c)
            if (kept[size_t(c)] != 0 && column_effect[size_t(c)] >= 0)
                (*count)[size_t(column_effect[size_t(c)])] += 1;
    }
    *subjects_seen = seen;
    // An effect that varies within subjects gives up one column per subject. With 10 subjects that
    // each see 3 levels, the count of 30 becomes 20.
    for (int32_t f = 0; f < nfix; ++f)
        if ((*within)[size_t(f)]) (*count)[size_t(f)] -= seen;
    return 0;
}

namespace {

// Returns 1 when the per-subject crossproducts are not there, which sends the callers to the
// sparse count.
int32_t rank_increments(KorFitContext* ctx, std::vector<RandomTerm>* terms, double* rank_xz) {
    KorSetupState* st = ctx->setup;
    if (!st || !ctx->subject_crossproducts) return 1;
    const int32_t p = ctx->n_x_columns, qs = ctx->n_z_columns_per_subject;
    *terms = random_terms(ctx, st);
    const int32_t J = int32_t(terms->size());
    // Per subject the matrix over [Z of term 1 | ... | Z of term J | X]: the
    // Z columns are eliminated term by term and the X block left after each
    // term, X'(I - P)X, is summed over the subjects.
    std::vector<int32_t> cols;
    std::vector<int32_t> term_end;
    for (const RandomTerm& t : *terms) {
        // Terms are laid end to end and term_end[t] is one past the last column of term t, so each
        // term is a contiguous range of pivots.
        cols.insert(cols.end(), t.columns.begin(), t.columns.end());
        term_end.push_back(int32_t(cols.size()));
    }
    const int32_t zc = int32_t(cols.size());
    // X column c is coded as -1 - c to tell it from a Z column; `index` turns it back into c and
    // moves Z column c to p + c, the order of the stored crossproducts.
    for (int32_t c = 0; c < p; ++c) cols.push_back(-1 - c);
    const int32_t m = int32_t(cols.size());
    // Packed size of one subject's matrix, whose order is one more than the X and Z columns
    // together. For p = 2 and qs = 3 the order is 6 and the size 21.
    const size_t per = size_t(int64_t(p + qs + 1) * (p + qs + 2) / 2);
    const int64_t pp = int64_t(p) * p;
    // acc has J + 1 slots of p x p: slot 0 is X'X before any elimination, and slot t + 1 is what
    // remains of it after terms 0 to t.
    std::vector<double> acc(size_t((J + 1) * pp), 0.0), a(static_cast<size_t>(m) * m), d0(static_cast<size_t>(m));
    std::vector<double> zrank(static_cast<size_t>(J), 0.0);
    auto index = [&](int32_t c) { return c < 0 ? -1 - c : p + c; };
    for (int32_t s = 0; s < ctx->n_subjects; ++s) {
        const double* sc = ctx->subject_crossproducts + per * size_t(s);
        for (int32_t i = 0; i < m; ++i) {
            for (int32_t j = 0; j < m; ++j) a[size_t(i) * m + j] = sc[tri(index(cols[size_t(i)]), index(cols[size_t(j)]))];
            d0[size_t(i)] = a[size_t(i) * m + i];
        }
        auto add_x_block = [&](int32_t slot) {
            double* dst = acc.data() + slot * pp;
            for (int32_t i = 0; i < p; ++i)
                for (int32_t j = 0; j < p; ++j) dst[int64_t(i) * p + j] += a[size_t(zc + i) * m + zc + j];
        };
        // Must come before the first elimination, which overwrites `a`.
        add_x_block(0);
        int32_t from = 0, taken = 0;
        for (int32_t t = 0; t < J; ++t) {
            // Only the columns of term t are eliminated, since `a` already carries the earlier
            // terms. `taken` runs on across terms, so zrank[t] is the rank of Z for terms 0 to t,
            // summed over subjects.
            taken += eliminate(a.data(), m, from, term_end[size_t(t)], d0.data());
            from = term_end[size_t(t)];
            zrank[size_t(t)] += taken;
            add_x_block(t + 1);
        }
    }
    std::vector<double> xd(static_cast<size_t>(p));
    // The diagonal of the unreduced X'X is the yardstick for every slot, so an X column that the Z
    // columns explain fully is seen as aliased and not measured against its own round-off.
    for (int32_t i = 0; i < p; ++i) xd[size_t(i)] = acc[size_t(i) * p + i];
    double previous = dense_rank(std::vector<double>(acc.begin(), acc.begin() + pp), p, xd.data());
    for (int32_t t = 0; t < J; ++t) {
        // The rank of [X Z] up to term t is the rank of Z plus the rank of X with Z projected out.
        // With an intercept as the only X column and a random intercept for 4 subjects, the rank
        // goes from 1 to 4 + 0, so the increment is 3.
        const double r = zrank[size_t(t)] +
                         dense_rank(std::vector<double>(acc.begin() + (t + 1) * pp, acc.begin() + (t + 2) * pp),
                                    p, xd.data());
        (*terms)[size_t(t)].increment = r - previous;
        // After the last term this is the rank of the whole [X Z]; with no random terms it is the
        // rank of X.
        previous = r;
    }
    *rank_xz = previous;
    return 0;
}

}  // namespace

namespace {

// The rank increments of the random terms on the sparse road, where the
// whole system lives in the sparse equations: each term's columns counted in
// column order, fixed columns first.
int32_t sparse_rank_increments(KorFitContext* ctx, std::vector<RandomTerm>* terms, double* rank_xz) {
    KorSetupState* st = ctx->setup;
    if (!st || !ctx->sparse) return 1;
    *terms = random_terms(ctx, st);
    const int32_t q = ctx->n_z_columns_per_subject;
    std::vector<int32_t> column_effect(static_cast<size_t>(std::max(q, 0)), -1);
    // Tells the sparse count which effect each Z column belongs to; columns outside every term
    // stay at -1.
    for (const RandomTerm& t : *terms)
        for (int32_t c : t.columns)
            if (c >= 0 && c < q) column_effect[size_t(c)] = t.effect;
    // Sized by all model effects because the counts are read back by effect index.
    std::vector<double> rank_of(st->model.effects.size(), 0.0);
    int64_t rank = 0;
    if (kor_sparse_rank_counts(ctx, column_effect.data(), kSparseRankTolerance, rank_of.data(), &rank) != 0)
        return 1;
    for (RandomTerm& t : *terms) t.increment = rank_of[size_t(t.effect)];
    *rank_xz = double(rank);
    return 0;
}

}  // namespace

int32_t kor_random_rank_increments(KorFitContext* ctx, std::vector<double>* increment, double* rank_xz) {
    std::vector<RandomTerm> terms;
    // The sparse count runs only if the dense one reports failure. Both fail without a setup, so
    // ctx->setup can be used after this line.
    if (rank_increments(ctx, &terms, rank_xz) != 0 && sparse_rank_increments(ctx, &terms, rank_xz) != 0) return 1;
    increment->assign(ctx->setup->model.effects.size(), 0.0);
    for (const RandomTerm& t : terms) (*increment)[size_t(t.effect)] = t.increment;
    return 0;
}

// Containment method: a fixed effect gets the smallest rank increment among the random terms that
// contain it. An empty result means that neither rank count could be made, and kor_effect_ddf then
// falls back to the residual value.
std::vector<double> kor_contain_effect_df(KorFitContext* ctx) {
    std::vector<RandomTerm> terms;
    double rank_xz = 0;
    if (rank_increments(ctx, &terms, &rank_xz) != 0 && sparse_rank_increments(ctx, &terms, &rank_xz) != 0)
        return {};
    KorSetupState* st = ctx->setup;
    const int32_t nfix = st->fixed_effect_count;
    const double residual = std::max(0.0, double(ctx->n_obs_used) - rank_xz);
    // The residual value stands for effects that no random term contains.
    std::vector<double> df(static_cast<size_t>(nfix), residual);
    for (int32_t f = 0; f < nfix; ++f) {
        const fx::EffectEntry& fe = st->model.effects[size_t(f)];
        double best = -1;
        for (const RandomTerm& t : terms) {
            // The random effect with its statement's SUBJECT= and GROUP= variables.
            const fx::EffectEntry& re = st->model.effects[size_t(t.effect)];
            // Copies, because the subject and group variables are added to them. A random effect A
            // with SUBJECT=B has the class variables A and B, so it contains a fixed A, B or A*B.
            std::vector<int32_t> cls = re.class_vars, cont = re.cont_vars;
            const KorCovStatement* sm = nullptr;
            for (const KorCovStatement& s : st->statements)
                if (!s.repeated && s.ordinal == t.statement) sm = &s;
            if (sm) {
                for (const KorEffectRef* ref : {sm->has_subject ? &sm->subject : nullptr,
                                                sm->has_group ? &sm->group : nullptr}) {
                    if (!ref || ref->entry < 0) continue;
                    const fx::EffectEntry& se = st->model.effects[size_t(ref->entry)];
                    append_vars(cls, se.class_vars);
                    append_vars(cont, se.cont_vars);
                }
            }
            if (!subset_of(fe.class_vars, cls) || !subset_of(fe.cont_vars, cont)) continue;
            // best = -1 means nothing found yet, so an increment of 0 is still a valid result.
            // Increments of 12 and 3 give 3.
            if (best < 0 || t.increment < best) best = t.increment;
        }
        if (best >= 0) df[size_t(f)] = best;
    }
    return df;
}

void kor_fixed_cov_derivatives(KorFitContext* ctx, KorCovDerivatives* out) {
    // Cleared first, so an early return leaves no pointers from a former call.
    out->store.clear();
    out->pointers.clear();
    const KorEstimationState* s = ctx->estimation;
    if (!s || !s->fixed_a || !s->xvx_inverse) return;
    const int32_t p = s->fixed_count, k = s->cov_parm_count;
    // Once the solution step has formed Phi P_i Phi at the unadjusted Phi,
    // those serve: under Kenward-Roger the covariance kept in the estimation
    // state is the adjusted one by then, and the derivatives are not taken
    // at it.
    if (const KorDdfmTerms* t = ctx->ddfm_terms;
        t && t->p_matrices && t->order == p && t->matrix_count == k) {
        // These pointers borrow the matrices of ddfm_terms and `store` stays empty, so they are
        // good only as long as those matrices live.
        out->pointers.assign(t->p_matrices, t->p_matrices + k);
        return;
    }
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    std::vector<double> c(static_cast<size_t>(p) * p), f(size_t(p) * p), t(size_t(p) * p), d(size_t(p) * p);
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) c[size_t(i) * p + j] = s->xvx_inverse[tri(i, j)];
    // Sized once for all k matrices, as the pointers set below lead into this storage and a
    // reallocation would break them.
    out->store.assign(size_t(pp * k), 0.0);
    out->pointers.assign(size_t(k), nullptr);
    for (int32_t a = 0; a < k; ++a) {
        const double* fa = s->fixed_a + a * pp;
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j < p; ++j) f[size_t(i) * p + j] = fa[tri(i, j)];
        // Two products form C F C, with C the fixed-effects covariance and F the matrix of
        // parameter a. Both are unpacked to full squares because dgemm does not read packed
        // storage.
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, p, p, p, 1.0, c.data(), p,
                    f.data(), p, 0.0, t.data(), p);
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, p, p, p, 1.0, t.data(), p,
                    c.data(), p, 0.0, d.data(), p);
        double* dst = out->store.data() + a * pp;
        // Averaging the two triangles removes the slight asymmetry that rounding leaves in the
        // product before only one triangle is kept.
        for (int32_t i = 0; i < p; ++i)
            for (int32_t j = 0; j <= i; ++j) dst[tri(i, j)] = 0.5 * (d[size_t(i) * p + j] + d[size_t(j) * p + i]);
        out->pointers[size_t(a)] = dst;
    }
}

namespace {

// Carries the setup through the void pointer of the containment callback.
struct FixedContainment {
    const KorSetupState* st;
};

int32_t fixed_containment(void* data, int32_t a, int32_t b) {
    const auto* fc = static_cast<const FixedContainment*>(data);
    const fx::ModelDesc& md = fc->st->model;
    return fx::effect_containment(md, md.effects[size_t(a)], md.effects[size_t(b)]);
}

// The only structure is an unbanded UN or UNR on the R side.
bool single_unstructured_r(const KorFitContext* ctx) {
    // Both counts must be 1, so any random structure or second REPEATED structure rules this out.
    if (ctx->n_cov_structures != 1 || ctx->n_repeated_structures != 1) return false;
    const KorCovStructure& r = ctx->cov_structures[0];
    // A REPEATED statement without an effect counts: its residual
    // pseudo-effect orders the rows of each subject as an effect would.
    if (!r.r_side) return false;
    return (r.type_code == kCovUn || r.type_code == kCovUnr) && r.subtype == kCovNoBandLimit;
}

}  // namespace

// Gives one value per fixed effect: a usable DDF= entry first, otherwise the value of the chosen
// method. An entry of -1 means that no value is set here. Without a setup the result is empty, and
// without an estimation state it is all zeros; in both cases between_df and within_df are not
// written.
std::vector<double> kor_effect_ddf(KorFitContext* ctx, const std::vector<double>& rank,
                                   bool intercept_tested, double* between_df, double* within_df) {
    KorSetupState* st = ctx->setup;
    const KorEstimationState* s = ctx->estimation;
    const int32_t nfix = st ? st->fixed_effect_count : 0;
    std::vector<double> df(static_cast<size_t>(nfix), 0.0);
    if (!st || !s) return df;
    const double residual = std::max(0, s->observation_count - s->x_rank);
    *between_df = residual;
    *within_df = 0;

    std::vector<uint8_t> within;
    std::vector<double> wcount;
    double seen = 1;
    ovr::effects::BetWithinInput bin;
    ovr::effects::BetWithin bw;
    FixedContainment fc{st};
    // The hlm and hlps requests need the between and within values even when another method
    // supplies the effects' own degrees of freedom.
    const bool need_bw = (ctx->ddfm == kDdfmBetWithin || ctx->hlm_requested || ctx->hlps_requested) &&
                         any_subject(st);
    if (need_bw && kor_betwithin_counts(ctx, &within, &wcount, &seen) == 0) {
        // `bin` holds plain pointers to within, wcount, rank and fc, and is used again in the loop
        // below, so these must neither be resized nor go out of scope before it ends.
        bin.effect_count = nfix;
        bin.within = within.data();
        bin.within_count = wcount.data();
        bin.rank = rank.data();
        bin.between_count = seen;
        bin.residual_df = residual;
        bin.containment = &fixed_containment;
        bin.containment_data = &fc;
        ovr::effects::betwithin_terms(bin, &bw);
        *between_df = bw.between_df;
        *within_df = bw.within_df;
    }
    std::vector<double> contain;
    if (ctx->ddfm == kDdfmContain) contain = kor_contain_effect_df(ctx);
    const bool single_un = single_unstructured_r(ctx);
    // DDF= values go to the tested effects in order; the intercept takes one
    // only when it is tested.
    const int32_t shift = intercept_tested || st->model.no_intercept() ? 0 : 1;
    for (int32_t k = 0; k < nfix; ++k) {
        // With an untested intercept the shift is 1: effect 0 gets at = -1 and keeps the method's
        // value, while effect 1 takes the first DDF= value.
        const int32_t at = k - shift;
        // A missing or infinite entry leaves its effect to the method but still uses up its place
        // in the list. A negative entry is raised to 0.
        if (ctx->ddf_values && at >= 0 && at < ctx->ddf_count && !kor_is_missing(ctx->ddf_values[at]) &&
            std::isfinite(ctx->ddf_values[at])) {
            df[size_t(k)] = std::max(0.0, ctx->ddf_values[at]);
            continue;
        }
        double v = residual;
        switch (ctx->ddfm) {
            case kDdfmContain:
                v = contain.size() == size_t(nfix) ? contain[size_t(k)] : residual;
                break;
            case kDdfmBetWithin:
                // If the counts were not made, as when no statement has a subject, both vectors
                // are empty and v stays at the residual value.
                if (!bw.group.empty() || !within.empty())
                    v = ovr::effects::betwithin_effect_df(bin, bw, k, !st->model.effects[size_t(k)].cont_vars.empty(),
                                                single_un);
                break;
            case kDdfmSatterthwaite:
            case kDdfmKenwardRoger:
            case kDdfmKenwardRoger2:
                // These methods derive the degrees of freedom from the contrast being tested, so
                // there is no single value per effect to give.
                v = -1;
                break;
            default:
                break;
        }
        // Any negative result is turned into exactly -1, so callers have one marker to test for.
        df[size_t(k)] = v < 0 ? -1 : v;
    }
    return df;
}
