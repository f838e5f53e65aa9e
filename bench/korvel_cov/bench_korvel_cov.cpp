// R_i of order 200 per covariance type (items = elements), SP(MATERN) on a
// 20 x 20 grid with and without the cache, kor_build_g_inverse of one UN
// block of order 500 next to LAPACK dpotrf + dpotri, and kor_g_deriv_sandwich
// for a VC parameter (the identity shortcut) next to the general path.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <vector>

#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_r.h"
#include "korvel/covariance/kor_cov_element.h"

extern "C" {
void dpotrf_(const char*, const int*, double*, const int*, int*);
void dpotri_(const char*, const int*, double*, const int*, int*);
}

namespace {

// Owns every array that ctx and s point into, and ctx.cov_structures is the address of the member
// s itself. A copied or moved Bench would still point at the old object, so the benchmarks build
// it in place and run_r takes it by reference.
struct Bench {
    KorFitContext ctx{};
    std::vector<double> params;
    KorCovStructure s{};
    std::vector<std::int32_t> counts, flags, pos;
    std::vector<double> coords, r, powa;
    MaternCache cache{};
    std::vector<double> keys, values;
    std::vector<std::int8_t> orders;
    Bench(std::uint32_t type, std::int32_t subtype, std::int32_t n, bool variance,
          std::vector<double> p) : params(std::move(p)) {
        s.type_code = type;
        s.order = n;
        s.subtype = subtype;
        s.has_variance = variance;
        s.subject_count = 1;
        s.effect_count = 1;
        s.r_side = 1;
        counts = {n};
        flags.assign(n, 1);
        pos.resize(n);
        for (int i = 0; i < n; ++i) pos[i] = i;
        s.obs_flags = flags.data();
        s.obs_position = pos.data();
        coords.resize(2 * n);
        // The smallest square grid that holds n points. For n = 400 side is 20 and the grid is
        // full. For n = 200 the root 14.14 rounds up to 15, and the last point, i = 199, lands at
        // (4, 13) with the grid only partly filled.
        const int side = static_cast<int>(std::ceil(std::sqrt(n)));
        for (int i = 0; i < n; ++i) {
            coords[2 * i] = i % side;
            coords[2 * i + 1] = i / side;
        }
        s.coords = coords.data();
        s.coord_count = 2;
        // Packed lower triangle with the diagonal: 200 * 201 / 2 = 20,100 values for n = 200.
        r.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
        powa.resize(4);
        ctx.covparms = params.data();
        ctx.cov_structures = &s;
        ctx.n_cov_structures = 1;
        ctx.subject_obs_counts = counts.data();
        ctx.subject_r = r.data();
        ctx.singular_tol = ctx.singres_tol = ctx.singchol_tol = 1.110223024625157e-12;
        ctx.powa_log_table = powa.data();
        ctx.matern_cache = &cache;
        ctx.cov_cache_stale = 1;
    }
    // The order matters: fraction is set before the sizing call, and slot_count is read only after
    // it, because the three arrays get their lengths from it. values takes kMaternSlotWidth
    // doubles for each slot, the other two one entry. The arrays belong to this Bench, so the
    // cache must not be used after it is gone.
    void enable_cache(std::int64_t m) {
        cache.fraction = 0.2;
        kor_matern_cache_size(&cache, m);
        keys.assign(cache.slot_count, 0.0);
        values.assign(kMaternSlotWidth * cache.slot_count, 0.0);
        orders.assign(cache.slot_count, 0);
        cache.keys = keys.data();
        cache.values = values.data();
        cache.slot_orders = orders.data();
    }
};

void run_r(benchmark::State& state, Bench& b) {
    const int n = b.s.order;
    for (auto _ : state) {
        kor_build_subject_r(&b.ctx);
        benchmark::DoNotOptimize(b.r.data());
    }
    // iterations() is a 64-bit count and stands first, so the whole product is formed in 64 bits.
    // One build of order 200 counts as 20,100 items.
    state.SetItemsProcessed(state.iterations() * n * (n + 1) / 2);
}

// Row-wise packed lower triangle with n on the diagonal and 1 / (1 + lag) beside it; element (2,
// 0) sits at index 3 and is 1/3. The matrix is strictly diagonally dominant, hence positive
// definite: for n = 500 the off-diagonal sum of a row stays below 12 against a diagonal of 500.
// The factorisations below depend on that.
std::vector<double> un_params(int n) {
    std::vector<double> p(static_cast<std::size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[i * (i + 1) / 2 + j] = i == j ? n : 1.0 / (1 + i - j);
    return p;
}

void BM_R_VC(benchmark::State& st) { Bench b(kCovVc, 1, 200, false, {2.0}); run_r(st, b); }
void BM_R_CS(benchmark::State& st) { Bench b(kCovCs, 1, 200, true, {2.0, 0.5}); run_r(st, b); }
void BM_R_AR1(benchmark::State& st) { Bench b(kCovAr1, 1, 200, true, {2.0, 0.6}); run_r(st, b); }
// One parameter per lag: 2.0 first, then 199 small ones that add up to 0.199, which keeps the
// matrix diagonally dominant. The subtype INT32_MAX is wider than any order here, so no lag is cut
// off.
void BM_R_TOEP(benchmark::State& st) {
    std::vector<double> p(200, 0.001);
    p[0] = 2.0;
    Bench b(kCovToep, INT32_MAX, 200, true, p);
    run_r(st, b);
}
void BM_R_UN(benchmark::State& st) { Bench b(kCovUn, INT32_MAX, 200, false, un_params(200)); run_r(st, b); }
// 201 parameters for order 200: one of 2.0 per row, then the correlation 0.6 at index 200.
void BM_R_ARH1(benchmark::State& st) {
    std::vector<double> p(201, 2.0);
    p[200] = 0.6;
    Bench b(kCovArh1, 1, 200, false, p);
    run_r(st, b);
}
void BM_R_SPEXP(benchmark::State& st) { Bench b(kCovSp, kSpExp, 200, true, {2.0, 3.0}); run_r(st, b); }

// On the full 20 x 20 grid the 79,800 pairs of points share at most 209 different distances, since
// both coordinate differences lie in 0..19. That repetition is what gives a cache something to
// save.
void BM_Matern(benchmark::State& st) {
    Bench b(kCovSp, kSpMatern, 400, true, {2.0, 3.0, 1.3});
    if (st.range(0)) b.enable_cache(400);
    else b.ctx.matern_cache = nullptr;
    for (auto _ : st) {
        // Raised before every build and in both variants, so each iteration starts from the same
        // state and the two timings stay comparable. run_r does not do this.
        b.ctx.cov_cache_stale = 1;
        kor_build_subject_r(&b.ctx);
        benchmark::DoNotOptimize(b.r.data());
    }
}

// Workspace for the G routines, sized from q alone. The constructor leaves params and s empty and
// their pointers unset; the caller fills both and then calls bind().
struct GBench {
    KorFitContext ctx{};
    std::vector<double> params, g, work, diag, square, deriv;
    std::vector<char> pivots;
    std::vector<KorCovStructure> s;
    explicit GBench(int q) {
        ctx.singular_tol = ctx.singres_tol = ctx.singchol_tol = 1.110223024625157e-12;
        ctx.n_z_columns_per_subject = q;
        ctx.g_packed_size = q * (q + 1) / 2;
        g.resize(ctx.g_packed_size);
        work.resize(ctx.g_packed_size);
        diag.resize(q);
        square.resize(static_cast<std::size_t>(q) * q);
        deriv.resize(ctx.g_packed_size);
        pivots.resize(q + 1);
        ctx.g_matrix = g.data();
        ctx.g_work = work.data();
        ctx.g_work_diag = diag.data();
        ctx.g_work_square = square.data();
        ctx.g_deriv_work = deriv.data();
        ctx.sweep_pivots = pivots.data();
    }
    // Call it after params and s have their final length, since assigning to either vector may
    // move its storage and leave ctx with a stale pointer.
    void bind() {
        ctx.covparms = params.data();
        ctx.cov_structures = s.data();
        ctx.n_cov_structures = static_cast<std::int32_t>(s.size());
    }
};

KorCovStructure g_structure(std::uint32_t type, int n, int t, int subtype, bool variance) {
    KorCovStructure s{};
    s.type_code = type;
    s.order = n;
    s.subject_count = t;
    s.subtype = subtype;
    s.has_variance = variance;
    return s;
}

void BM_GInverseUN(benchmark::State& st) {
    const int n = 500;
    GBench b(n);
    b.params = un_params(n);
    b.s = {g_structure(kCovUn, n, 1, INT32_MAX, false)};
    b.bind();
    // Nothing is restored between iterations: the parameters are kept apart from g, where the
    // result is read. The LAPACK loop below has to copy its matrix back each time.
    for (auto _ : st) {
        kor_build_g_inverse(&b.ctx);
        benchmark::DoNotOptimize(b.g.data());
    }
}

void BM_LapackInverse(benchmark::State& st) {
    const int n = 500;
    const std::vector<double> p = un_params(n);
    // Both triangles are filled, so the row-wise indexing here and LAPACK's column-major reading
    // give the same matrix.
    std::vector<double> dense(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) dense[i * n + j] = dense[j * n + i] = p[i * (i + 1) / 2 + j];
    for (auto _ : st) {
        st.PauseTiming();
        // dpotrf and dpotri overwrite their argument, so each iteration needs a fresh copy, made
        // while the clock is stopped.
        std::vector<double> m = dense;
        st.ResumeTiming();
        int info = 0;
        dpotrf_("L", &n, m.data(), &n, &info);
        dpotri_("L", &n, m.data(), &n, &info);
        benchmark::DoNotOptimize(m.data());
    }
}

// Sandwich of a q = 2000 G for the parameter of a structure of order 20 in
// front of a VC structure of order 1980: VC (identity shortcut) or TOEP(1)
// with its variance (the same derivative through the general path).
void BM_Sandwich(benchmark::State& st) {
    const int q = 2000;
    GBench b(q);
    b.params = {1.5, 2.0};
    b.s = {st.range(0) ? g_structure(kCovVc, 20, 1, 1, false) : g_structure(kCovToep, 20, 1, 1, true),
           g_structure(kCovVc, q - 20, 1, 1, false)};
    // Each structure has one parameter: the first reads 1.5 at index 0, and this makes the second
    // start at 2.0. The orders 20 and 1980 together cover the q columns.
    b.s[1].first_param = 1;
    b.bind();
    // M and S are packed triangles of 2,001,000 values. M is only read from a fixed sine sequence,
    // so every run works on the same numbers.
    std::vector<double> M(static_cast<std::size_t>(q) * (q + 1) / 2), S(M.size()), w(q, 1.0), s(q);
    for (std::size_t i = 0; i < M.size(); ++i) M[i] = std::sin(0.1 * i);
    for (auto _ : st) {
        kor_g_deriv_sandwich(&b.ctx, 0, q, M.data(), w.data(), S.data(), s.data());
        benchmark::DoNotOptimize(S.data());
    }
}

}  // namespace

BENCHMARK(BM_R_VC);
BENCHMARK(BM_R_CS);
BENCHMARK(BM_R_AR1);
BENCHMARK(BM_R_TOEP);
BENCHMARK(BM_R_UN);
BENCHMARK(BM_R_ARH1);
BENCHMARK(BM_R_SPEXP);
BENCHMARK(BM_Matern)->Arg(0)->Arg(1)->ArgNames({"cache"});
BENCHMARK(BM_GInverseUN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LapackInverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sandwich)->Arg(1)->Arg(0)->ArgNames({"vc_shortcut"})->Unit(benchmark::kMillisecond);
