// Derivatives of G and their products. VC, CS and UN parameters have an
// indicator pattern as derivative (the identity, the all-ones matrix, or one
// symmetric pair of positions in each block), and their products are formed
// from the rows and columns the pattern touches; every other parameter's
// derivative is formed once in a work buffer and multiplied.
#include <cmath>
#include <cstring>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/vector_kernels.h"
#include "korvel/covariance/kor_cov_element.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_services.h"

namespace {

using ovr::numeric::dot_product;

// Index into the packed lower triangle stored by rows; swapping i and j gives the same place, so
// pk(2, 1) and pk(1, 2) are both 4.
inline std::int64_t pk(std::int64_t i, std::int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// An all-diagonal G is stored as one value per column, otherwise as a packed triangle; a buffer
// filled by kor_g_first_derivative must be read in the same form.
std::int64_t g_size(const KorFitContext* ctx) {
    return ctx->g_all_diagonal ? ctx->n_z_columns_per_subject : ctx->g_packed_size;
}

// The first three kinds have entries of 1 at known places, so products can skip forming the
// derivative; kGeneral has to be evaluated element by element.
enum DerivClass { kIdentity, kAllOnes, kUnPair, kGeneral };

struct Pattern {
    KorGOwner o;
    DerivClass kind;
    std::int32_t a, b;  // UN pair
    bool zero;          // UN pair outside the band
    std::int32_t n, t;
};

Pattern classify(const KorFitContext* ctx, std::int32_t p) {
    Pattern x{};
    x.o = kor_g_owner(ctx, p);
    const KorCovStructure* s = x.o.s;
    x.n = s->order;
    x.t = s->subject_count;
    x.kind = kGeneral;
    // With gdata set, even VC, CS and UN become kGeneral. kor_g_first_derivative then leaves its
    // output zeroed, so a product formed from it comes out as 0.
    if (ctx->gdata != nullptr) return x;
    if (s->type_code == kCovVc) {
        x.kind = kIdentity;
    } else if (s->type_code == kCovCs) {
        // With a variance, local parameter 0 touches the diagonal only and the other one fills the
        // block; without one, the single parameter fills the block.
        x.kind = s->has_variance && x.o.local == 0 ? kIdentity : kAllOnes;
    } else if (s->type_code == kCovUn) {
        x.kind = kUnPair;
        // a is the row and b the column of the packed parameter, so a - b is its lag; with subtype
        // 2 the pair (2, 0) is outside the band and its derivative is zero.
        std::int64_t col = 0, row = 0;
        ovr::numeric::packed_index_to_row_col(x.o.local, &col, &row);
        x.a = static_cast<std::int32_t>(row);
        x.b = static_cast<std::int32_t>(col);
        x.zero = x.a - x.b >= s->subtype;
    }
    return x;
}

// M(i, j) of a packed symmetric M.
inline double at(const double* M, std::int64_t i, std::int64_t j) { return M[pk(i, j)]; }

std::int64_t block_start(const Pattern& x, std::int32_t l) {
    return x.o.off + static_cast<std::int64_t>(l) * x.n;
}

// Column i of packed symmetric M (order n) into out.
void column(const double* M, std::int32_t n, std::int64_t i, double* out) {
    for (std::int32_t r = 0; r < n; ++r) out[r] = at(M, r, i);
}

}  // namespace

// Finds the structure that holds parameter p, the parameter's number within it and the first
// column of its blocks in G. first_param must not decrease along the array; where two structures
// share it, the later one wins. At least one structure must exist, since owner starts at 0.
KorGOwner kor_g_owner(const KorFitContext* ctx, std::int32_t p) {
    KorGOwner o{};
    std::int32_t owner = 0;
    for (std::int32_t s = 0; s < ctx->n_cov_structures; ++s) {
        if (ctx->cov_structures[s].first_param <= p) owner = s;
    }
    std::int64_t off = 0;
    for (std::int32_t s = 0; s < owner; ++s) {
        const KorCovStructure& c = ctx->cov_structures[s];
        // R-side structures own parameters but no columns of G, so they are left out. An order of
        // 2 with 5 subjects puts the next structure at column 10.
        if (!c.r_side) off += static_cast<std::int64_t>(c.order) * c.subject_count;
    }
    o.s = &ctx->cov_structures[owner];
    o.local = p - o.s->first_param;
    o.off = off;
    return o;
}

// Writes dG/dtheta_p in the storage form of G: block 0 is evaluated and copied to the other
// subjects, except for SP, where each block is evaluated anew at its own rows. out must hold
// g_size values, and block 0 must come first because the copies are read back from out.
void kor_g_first_derivative(KorFitContext* ctx, std::int32_t p, double* out) {
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(g_size(ctx)));
    if (ctx->gdata != nullptr) return;
    const KorGOwner o = kor_g_owner(ctx, p);
    const KorCovStructure* s = o.s;
    const std::int32_t n = s->order;
    const bool per_block = s->type_code == kCovSp;
    for (std::int32_t l = 0; l < s->subject_count; ++l) {
        const std::int64_t b = o.off + static_cast<std::int64_t>(l) * n;
        const std::int32_t shift = per_block ? l * n : 0;
        for (std::int32_t j = 0; j < n; ++j) {
            for (std::int32_t k = ctx->g_all_diagonal ? j : 0; k <= j; ++k) {
                double e = 0.0;
                if (l == 0 || per_block) {
                    e = kor_cov_element_deriv1(ctx, s, o.local, j, k, j + shift, k + shift, 0, 0);
                } else {
                    const std::int64_t first = o.off;
                    e = ctx->g_all_diagonal ? out[first + j] : out[pk(first + j, first + k)];
                }
                if (ctx->g_all_diagonal) out[b + j] = e;
                else out[pk(b + j, b + k)] = e;
            }
        }
    }
}

// Leaves the second derivative of G in g_work_square, packed even when G is all diagonal, and
// returns 1 if some element is nonzero. On a return of 0 the buffer is all zeros, so a caller may
// skip the term or still read it.
std::int32_t kor_g_second_derivative(KorFitContext* ctx, std::int32_t p1, std::int32_t p2) {
    if (p1 < p2) std::swap(p1, p2);
    double* out = ctx->g_work_square;
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(ctx->g_packed_size));
    if (ctx->gdata != nullptr || ctx->mivque0_start || ctx->scoring_active) return 0;
    const KorGOwner o = kor_g_owner(ctx, p1);
    const KorCovStructure* s = o.s;
    if (!kor_cov_type_nonlinear(s->type_code)) return 0;
    // Different structures sit in separate diagonal blocks of G, so no element depends on
    // parameters of both.
    if (kor_g_owner(ctx, p2).s != s) return 0;
    const std::int32_t l1 = o.local;
    const std::int32_t l2 = p2 - s->first_param;
    const std::uint32_t t = s->type_code;
    if (s->has_variance && l1 == 0 && l2 == 0 && (t == 4 || t == 7 || t == 9 || t == 10 || t == 13)) {
        return 0;
    }
    const std::int32_t n = s->order;
    const bool per_block = t == kCovSp;
    std::int32_t any = 0;
    for (std::int32_t m = 0; m < s->subject_count; ++m) {
        const std::int64_t b = o.off + static_cast<std::int64_t>(m) * n;
        const std::int32_t shift = per_block ? m * n : 0;
        for (std::int32_t k = 0; k < n; ++k) {
            for (std::int32_t l = 0; l <= k; ++l) {
                double x = 0.0;
                if (m == 0 || per_block) {
                    x = kor_cov_element_deriv2(ctx, s, l1, l2, k, l, k + shift, l + shift, 0, 0);
                } else {
                    x = out[pk(o.off + k, o.off + l)];
                }
                // A NaN counts as nonzero, so a failed evaluation reaches the caller instead of
                // looking like an absent term.
                if (x != 0.0 || std::isnan(x)) any = 1;
                out[pk(b + k, b + l)] = x;
            }
        }
    }
    return any;
}

// Trace of M dG for a packed symmetric M of order n; the indicator kinds sum just the entries of M
// that meet a 1 in dG. The general case first overwrites g_deriv_work, so M must not lie there.
double kor_trace_g_deriv(KorFitContext* ctx, std::int32_t p, std::int32_t n, const double* M) {
    const Pattern x = classify(ctx, p);
    double sum = 0.0;
    switch (x.kind) {
        case kIdentity:
            for (std::int64_t i = x.o.off; i < x.o.off + static_cast<std::int64_t>(x.n) * x.t; ++i) sum += at(M, i, i);
            return sum;
        case kAllOnes:
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                for (std::int32_t i = 0; i < x.n; ++i) {
                    sum += at(M, b + i, b + i);
                    // Each entry below the diagonal stands for two, hence the factor 2: a block
                    // with diagonal 3 and 2 and off-diagonal 1 gives 3 + 2 + 2 = 7.
                    for (std::int32_t j = 0; j < i; ++j) sum += 2.0 * at(M, b + i, b + j);
                }
            }
            return sum;
        case kUnPair:
            if (x.zero) return 0.0;
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                sum += (x.a == x.b ? 1.0 : 2.0) * at(M, b + x.a, b + x.b);
            }
            return sum;
        case kGeneral:
            break;
    }
    kor_g_first_derivative(ctx, p, ctx->g_deriv_work);
    return kor_deriv_trace(ctx, ctx->g_deriv_work, n, M);
}

double kor_deriv_trace(const KorFitContext* ctx, const double* d, std::int32_t n, const double* M) {
    if (!ctx->g_all_diagonal) return ovr::numeric::packed_trace_product(M, d, n);
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) sum += at(M, i, i) * d[i];
    return sum;
}

// Sets out[j] = X_j' dG v for the k columns of X, each n long and stored one after another. out is
// zeroed first and then accumulated, so it must not overlap X or v.
void kor_g_deriv_bilinear(KorFitContext* ctx, std::int32_t p, std::int32_t n, const double* X,
                          std::int32_t k, const double* v, double* out) {
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(k));
    const Pattern x = classify(ctx, p);
    const std::int64_t cols = static_cast<std::int64_t>(x.n) * x.t;
    switch (x.kind) {
        case kIdentity:
            for (std::int32_t j = 0; j < k; ++j) out[j] = dot_product(X + static_cast<std::int64_t>(j) * n + x.o.off, v + x.o.off, cols);
            return;
        // A block of ones is 1 1', so X_j' 1 1' v is the sum of X_j times the sum of v over the
        // block; vs is shared by the k columns.
        case kAllOnes:
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                const double vs = ovr::numeric::vector_sum(v + b, x.n);
                for (std::int32_t j = 0; j < k; ++j)
                    out[j] += vs * ovr::numeric::vector_sum(X + static_cast<std::int64_t>(j) * n + b, x.n);
            }
            return;
        case kUnPair:
            if (x.zero) return;
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t i = block_start(x, l);
                for (std::int32_t j = 0; j < k; ++j) {
                    const double* Xj = X + static_cast<std::int64_t>(j) * n;
                    out[j] += Xj[i + x.a] * v[i + x.b];
                    // An off-diagonal pair has a 1 at (a, b) and at (b, a), so the crossed term is
                    // added too; for a == b it would count the one entry twice.
                    if (x.a != x.b) out[j] += Xj[i + x.b] * v[i + x.a];
                }
            }
            return;
        case kGeneral:
            break;
    }
    kor_g_first_derivative(ctx, p, ctx->g_deriv_work);
    kor_deriv_bilinear(ctx, ctx->g_deriv_work, n, X, k, v, out);
}

void kor_deriv_bilinear(const KorFitContext* ctx, const double* d, std::int32_t n, const double* X,
                        std::int32_t k, const double* v, double* out) {
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(k));
    if (!ctx->g_all_diagonal) {
        for (std::int32_t j = 0; j < k; ++j)
            out[j] = ovr::numeric::packed_bilinear_form(X + static_cast<std::int64_t>(j) * n, v, d, n);
        return;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (d[i] == 0.0 || v[i] == 0.0) continue;
        const double f = v[i] * d[i];
        for (std::int32_t j = 0; j < k; ++j) out[j] += f * X[static_cast<std::int64_t>(j) * n + i];
    }
}

namespace {

// The start of both sandwiches: the size test, w copied (a caller may pass
// one array as w and s_out) and the outputs zeroed. Returns the copy of w.
const double* sandwich_start(KorFitContext* ctx, std::int32_t n, const double* w, double* S_out, double* s_out) {
    kor_cov_check_packed_size(n, kStatusNoMemory);
    double* wcopy = ctx->g_work;
    std::memcpy(wcopy, w, sizeof(double) * static_cast<std::size_t>(n));
    const std::int64_t packed = static_cast<std::int64_t>(n) * (n + 1) / 2;
    std::memset(S_out, 0, sizeof(double) * static_cast<std::size_t>(packed));
    std::memset(s_out, 0, sizeof(double) * static_cast<std::size_t>(n));
    std::memset(ctx->g_work_square, 0, sizeof(double) * static_cast<std::size_t>(n));
    return wcopy;
}

// M dG M and M dG w for a formed derivative d: a diagonal d, or a packed
// one already in S_out.
void sandwich_formed(KorFitContext* ctx, const double* d, std::int32_t n, const double* M, const double* w,
                     double* S_out, double* s_out) {
    double* m = ctx->g_work_square;
    if (ctx->g_all_diagonal) {
        for (std::int32_t i = 0; i < n; ++i) m[i] = w[i] * d[i];
        // M (d w) is finished before the loop reuses m for the columns of M. The loop then adds
        // d_i M_i M_i' for each nonzero d_i.
        ovr::numeric::packed_times_dense(M, m, s_out, n, 1);
        for (std::int32_t i = 0; i < n; ++i) {
            if (d[i] == 0.0) continue;
            column(M, n, i, m);
            ovr::numeric::packed_rank1_update(m, n, d[i], S_out);
        }
        return;
    }
    // dG w must be taken while S_out still holds the derivative; packed_sandwich_inplace replaces
    // it with M dG M.
    ovr::numeric::packed_times_dense(S_out, w, m, n, 1);
    ovr::numeric::packed_times_dense(M, m, s_out, n, 1);
    ovr::numeric::packed_sandwich_inplace(M, S_out, n, m);
}

}  // namespace

// Computes M d M in packed form and M d w as a vector. sandwich_start overwrites g_work and clears
// S_out, s_out and the head of g_work_square before d is read, so d must lie in none of them.
void kor_deriv_sandwich(KorFitContext* ctx, const double* d, std::int32_t n, const double* M, const double* w,
                        double* S_out, double* s_out) {
    w = sandwich_start(ctx, n, w, S_out, s_out);
    if (!ctx->g_all_diagonal)
        std::memcpy(S_out, d, sizeof(double) * static_cast<std::size_t>(static_cast<std::int64_t>(n) * (n + 1) / 2));
    sandwich_formed(ctx, d, n, M, w, S_out, s_out);
}

// Gives M dG M and M dG w; the indicator kinds build them from the few columns of M that their
// pattern selects. The all-ones and pair cases keep a second vector behind the first, so
// g_work_square needs at least 2n values.
void kor_g_deriv_sandwich(KorFitContext* ctx, std::int32_t p, std::int32_t n, const double* M,
                          const double* w, double* S_out, double* s_out) {
    const Pattern x = classify(ctx, p);
    w = sandwich_start(ctx, n, w, S_out, s_out);
    double* m = ctx->g_work_square;
    auto add_outer = [&](const double* u, const double* z) {  // S += u z' + z u'
        for (std::int32_t r = 0; r < n; ++r) {
            if (u[r] == 0.0 && z[r] == 0.0) continue;
            double* row = S_out + pk(r, 0);
            for (std::int32_t c = 0; c <= r; ++c) row[c] += u[r] * z[c] + z[r] * u[c];
        }
    };
    auto axpy = [&](double a, const double* u) {
        if (a == 0.0) return;
        for (std::int32_t r = 0; r < n; ++r) s_out[r] += a * u[r];
    };
    switch (x.kind) {
        case kIdentity:
            for (std::int64_t i = x.o.off; i < x.o.off + static_cast<std::int64_t>(x.n) * x.t; ++i) {
                column(M, n, i, m);
                ovr::numeric::packed_add_outer(m, n, S_out);
                axpy(w[i], m);
            }
            return;
        case kAllOnes: {
            double* u = m + n;
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                std::memset(u, 0, sizeof(double) * static_cast<std::size_t>(n));
                double ws = 0.0;
                for (std::int32_t i = 0; i < x.n; ++i) {
                    column(M, n, b + i, m);
                    // u collects M 1, the sum of the block's columns, so that M 1 1' M is the
                    // single outer product u u' and M 1 1' w is u times the sum of w.
                    for (std::int32_t r = 0; r < n; ++r) u[r] += m[r];
                    ws += w[b + i];
                }
                ovr::numeric::packed_add_outer(u, n, S_out);
                axpy(ws, u);
            }
            return;
        }
        case kUnPair: {
            if (x.zero) return;
            double* u = m + n;
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t i = block_start(x, l);
                column(M, n, i + x.a, m);
                // A variance parameter has one entry, e_a e_a'; the pair form below would add it
                // twice.
                if (x.a == x.b) {
                    ovr::numeric::packed_add_outer(m, n, S_out);
                    axpy(w[i + x.a], m);
                    continue;
                }
                column(M, n, i + x.b, u);
                add_outer(m, u);
                // The weights are crossed: M (e_a e_b' + e_b e_a') w is M_a w_b + M_b w_a.
                axpy(w[i + x.b], m);
                axpy(w[i + x.a], u);
            }
            return;
        }
        case kGeneral:
            break;
    }
    // A diagonal derivative goes to the work buffer, a packed one into S_out.
    double* d = ctx->g_all_diagonal ? ctx->g_deriv_work : S_out;
    kor_g_first_derivative(ctx, p, d);
    sandwich_formed(ctx, d, n, M, w, S_out, s_out);
}

namespace {

// The size tests of the block products and the outputs zeroed.
void block_products_start(std::int32_t n, std::int32_t k, double* Q_out, double* B_out) {
    kor_cov_check_packed_size(k, kStatusNoMemory);
    // The product is taken in double so that the test itself cannot overflow: n = k = 50000 gives
    // 2.5e9, above the largest 32-bit integer, and is refused.
    if (static_cast<double>(n) * k > 2147483647.0) {
        const KorCovMessageArgs args{};
        kor_cov_services()->stop(kMsgSizeBytes, kStatusError, &args);
    }
    std::memset(Q_out, 0, sizeof(double) * static_cast<std::size_t>(k) * (k + 1) / 2);
    std::memset(B_out, 0, sizeof(double) * static_cast<std::size_t>(k) * n);
}

// Row i of P' (the values P_j[i] for all j) into r.
void p_row(const double* P, std::int32_t n, std::int32_t k, std::int64_t i, double* r) {
    for (std::int32_t j = 0; j < k; ++j) r[j] = P[static_cast<std::int64_t>(j) * n + i];
}

// P' d P and P' d S for a formed derivative d (not in g_work_square).
void block_products_formed(KorFitContext* ctx, const double* d, std::int32_t n, const double* P, std::int32_t k,
                           const double* S, double* Q_out, double* B_out, double* work) {
    double* sq = ctx->g_work_square;
    if (ctx->g_all_diagonal) {
        for (std::int32_t i = 0; i < n; ++i) {
            if (d[i] == 0.0) continue;
            p_row(P, n, k, i, work);
            // The rank-one update applies d_i itself, so work is scaled only afterwards, for B.
            // With d_i = 2 and a row value of 3, Q gains 18; scaling first would make it 72.
            ovr::numeric::packed_rank1_update(work, k, d[i], Q_out);
            for (std::int32_t j = 0; j < k; ++j) work[j] *= d[i];
            column(S, n, i, sq);
            ovr::numeric::dense_rank1_update(work, sq, B_out, k, n);
        }
        return;
    }
    ovr::numeric::packed_quad_forms(d, n, P, k, Q_out, sq, 0);
    ovr::numeric::packed_product_dense(d, S, sq, n);
    ovr::numeric::dense_multiply(P, sq, B_out, k, n, n);
}

}  // namespace

// Q_out is the packed k x k matrix P' d P and B_out the dense P' d S, k rows of n. work holds one
// value per column of P.
void kor_deriv_block_products(KorFitContext* ctx, const double* d, std::int32_t n, const double* P, std::int32_t k,
                              const double* S, double* Q_out, double* B_out, double* work) {
    block_products_start(n, k, Q_out, B_out);
    block_products_formed(ctx, d, n, P, k, S, Q_out, B_out, work);
}

void kor_g_deriv_block_products(KorFitContext* ctx, std::int32_t p, std::int32_t n,
                                const double* P, std::int32_t k, const double* S, double* Q_out,
                                double* B_out, double* work) {
    block_products_start(n, k, Q_out, B_out);
    const Pattern x = classify(ctx, p);
    auto prow = [&](std::int64_t i, double* r) { p_row(P, n, k, i, r); };
    // Q += a (r u' + u r') / (1 + [same]) and B += a r S(i2, .) style updates.
    auto add_pair = [&](std::int64_t i1, std::int64_t i2, double a) {
        // dG contributes a (e_i1 e_i2' + e_i2 e_i1'), or a e_i e_i' when i1 == i2.
        double* r1 = work;
        prow(i1, r1);
        // Only jj <= j is visited because Q is symmetric and packed, whereas B is a full k x n
        // array and gets each of its n columns.
        for (std::int32_t j = 0; j < k; ++j) {
            const double pj2 = P[static_cast<std::int64_t>(j) * n + i2];
            for (std::int32_t jj = 0; jj <= j; ++jj) {
                const double pjj2 = P[static_cast<std::int64_t>(jj) * n + i2];
                double v = r1[j] * pjj2;
                // With i1 == i2 there is a single entry, so the mirrored term is left out; a row
                // value of 3 then adds 9 and not 18.
                if (i1 != i2) v += pj2 * r1[jj];
                Q_out[pk(j, jj)] += a * v;
            }
            double* Bj = B_out + static_cast<std::int64_t>(j) * n;
            for (std::int32_t c = 0; c < n; ++c) {
                double v = r1[j] * at(S, i2, c);
                if (i1 != i2) v += pj2 * at(S, i1, c);
                Bj[c] += a * v;
            }
        }
    };
    switch (x.kind) {
        case kIdentity:
            for (std::int64_t i = x.o.off; i < x.o.off + static_cast<std::int64_t>(x.n) * x.t; ++i) add_pair(i, i, 1.0);
            return;
        case kAllOnes:
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                for (std::int32_t i = 0; i < x.n; ++i) {
                    add_pair(b + i, b + i, 1.0);
                    // Each pair is passed once, as add_pair covers both mirrored places: order 3
                    // needs 3 diagonal and 3 pair calls for its 9 ones.
                    for (std::int32_t j = 0; j < i; ++j) add_pair(b + i, b + j, 1.0);
                }
            }
            return;
        case kUnPair:
            if (x.zero) return;
            for (std::int32_t l = 0; l < x.t; ++l) {
                const std::int64_t b = block_start(x, l);
                add_pair(b + x.a, b + x.b, 1.0);
            }
            return;
        case kGeneral:
            break;
    }
    // The derivative goes into g_work because block_products_formed uses g_work_square as scratch;
    // g_work must therefore have room for G's storage form, and P and S may not lie in it.
    kor_g_first_derivative(ctx, p, ctx->g_work);
    block_products_formed(ctx, ctx->g_work, n, P, k, S, Q_out, B_out, work);
}

// Sums X_j' dG Y_j over the k column pairs, which is the trace of X' dG Y. The general case
// overwrites g_deriv_work, so X and Y must lie elsewhere.
double kor_g_deriv_times_columns(KorFitContext* ctx, std::int32_t p, std::int32_t n,
                                 const double* X, const double* Y, std::int32_t k) {
    const Pattern x = classify(ctx, p);
    const std::int64_t cols = static_cast<std::int64_t>(x.n) * x.t;
    double sum = 0.0;
    switch (x.kind) {
        case kIdentity:
            for (std::int32_t j = 0; j < k; ++j) {
                const std::int64_t c = static_cast<std::int64_t>(j) * n + x.o.off;
                sum += dot_product(X + c, Y + c, cols);
            }
            return sum;
        case kAllOnes:
            for (std::int32_t j = 0; j < k; ++j) {
                for (std::int32_t l = 0; l < x.t; ++l) {
                    const std::int64_t b = static_cast<std::int64_t>(j) * n + block_start(x, l);
                    sum += ovr::numeric::vector_sum(X + b, x.n) * ovr::numeric::vector_sum(Y + b, x.n);
                }
            }
            return sum;
        case kUnPair:
            if (x.zero) return 0.0;
            for (std::int32_t j = 0; j < k; ++j) {
                const double* Xj = X + static_cast<std::int64_t>(j) * n;
                const double* Yj = Y + static_cast<std::int64_t>(j) * n;
                for (std::int32_t l = 0; l < x.t; ++l) {
                    const std::int64_t i = block_start(x, l);
                    sum += Xj[i + x.a] * Yj[i + x.b];
                    if (x.a != x.b) sum += Xj[i + x.b] * Yj[i + x.a];
                }
            }
            return sum;
        case kGeneral:
            break;
    }
    kor_g_first_derivative(ctx, p, ctx->g_deriv_work);
    return kor_deriv_times_columns(ctx, ctx->g_deriv_work, n, X, Y, k);
}

double kor_deriv_times_columns(const KorFitContext* ctx, const double* d, std::int32_t n, const double* X,
                               const double* Y, std::int32_t k) {
    double sum = 0.0;
    if (!ctx->g_all_diagonal) {
        for (std::int32_t j = 0; j < k; ++j) {
            const std::int64_t c = static_cast<std::int64_t>(j) * n;
            sum += ovr::numeric::packed_bilinear_form(X + c, Y + c, d, n);
        }
        return sum;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        if (d[i] == 0.0) continue;
        // For a diagonal derivative the sum is turned round: row i of X and Y, read with stride n,
        // gives one dot product over the k columns, weighted by d_i.
        sum += d[i] * ovr::numeric::dot_product_common_stride(X + i, Y + i, k, n);
    }
    return sum;
}
