// The array forms of the variates and the two tables a stream carries.
#include "peltrax/rng/rng.h"

namespace ovr::rng {
namespace {

// Fills the stream's `count` values, each exactly as one call would give it.
template <auto One, class... P>
int fill(RngStream* s, P... params) {
    // A result of 1 means that nothing was written: the stream, its buffer or a positive count was
    // lacking.
    if (!s || !s->values || s->count < 1) return 1;
    // Elements are not checked, so parameters that the scalar routine refuses leave missing values
    // in the array while the status is still 0. Callers have to look at the values to notice.
    for (int64_t i = 0; i < s->count; ++i) s->values[i] = One(s, params...);
    return 0;
}

// The same for a distribution without parameters, whose missing value can
// only mean that the generator gave no usable uniforms: the fill stops there
// and returns 2, so the caller never takes a half-filled array for draws.
template <auto One>
int fill_or_fail(RngStream* s) {
    if (!s || !s->values || s->count < 1) return 1;
    for (int64_t i = 0; i < s->count; ++i) {
        s->values[i] = One(s);
        // The missing value has already been stored at position i, and the entries after it keep
        // whatever they held before the call.
        if (rng_is_missing(s->values[i])) return 2;
    }
    return 0;
}

}  // namespace

// These wrappers give the templates plain function addresses with fixed signatures, which
// rng_fill_variates can put in a table. The scalar routine is a template argument and its
// parameters are passed on unchanged to each draw.
int rng_bernoulli_array(RngStream* s, double p) { return fill<rng_bernoulli>(s, p); }
int rng_beta_array(RngStream* s, double a, double b) { return fill<rng_beta>(s, a, b); }
int rng_binomial_array(RngStream* s, int32_t n, double p) { return fill<rng_binomial>(s, n, p); }
// Cauchy, lognormal and normal take no parameters but can run out of rejection rounds, so they use
// the checked fill. Exponential and uniform have no such loop and use the plain one.
int rng_cauchy_array(RngStream* s) { return fill_or_fail<rng_cauchy>(s); }
int rng_chisquare_array(RngStream* s, double df) { return fill<rng_chisquare>(s, df); }
int rng_erlang_array(RngStream* s, int32_t k) { return fill<rng_erlang>(s, k); }
int rng_exponential_array(RngStream* s) { return fill<rng_exponential>(s); }
int rng_f_array(RngStream* s, double d1, double d2) { return fill<rng_f>(s, d1, d2); }
int rng_gamma_array(RngStream* s, double a) { return fill<rng_gamma>(s, a); }
int rng_geometric_array(RngStream* s, double p) { return fill<rng_geometric>(s, p); }
int rng_hypergeometric_array(RngStream* s, int32_t population, int32_t successes, int32_t draws) {
    return fill<rng_hypergeometric>(s, population, successes, draws);
}
int rng_lognormal_array(RngStream* s) { return fill_or_fail<rng_lognormal>(s); }
int rng_negbinomial_array(RngStream* s, double p, double k) {
    return fill<rng_negbinomial>(s, p, k);
}
int rng_normal_array(RngStream* s) { return fill_or_fail<rng_normal>(s); }
int rng_poisson_array(RngStream* s, double mean) { return fill<rng_poisson>(s, mean); }
// The probabilities are read again for each draw, so p must stay valid and unchanged until the
// whole array is filled.
int rng_table_array(RngStream* s, int32_t m, const double* p) { return fill<rng_table>(s, m, p); }
int rng_t_array(RngStream* s, double df) { return fill<rng_t>(s, df); }
int rng_triangular_array(RngStream* s, double h) { return fill<rng_triangular>(s, h); }
int rng_uniform_array(RngStream* s) { return fill<rng_uniform>(s); }
int rng_weibull_array(RngStream* s, double a, double b) { return fill<rng_weibull>(s, a, b); }

// Both tables are filled by position, so the entries must follow the member order of the two
// structs, and the scalar and array lists run in the same order. Many entries share a signature,
// rng_gamma and rng_geometric for example, so swapping two of them would still compile and would
// quietly serve the wrong distribution. A new variate needs a scalar routine, an array form and an
// entry in both lists.
void rng_fill_variates(RngVariates* v) {
    v->one = RngVariatesOne{rng_bernoulli,   rng_beta,       rng_binomial,       rng_cauchy,
                            rng_chisquare,   rng_erlang,     rng_exponential,    rng_f,
                            rng_gamma,       rng_geometric,  rng_hypergeometric, rng_lognormal,
                            rng_negbinomial, rng_normal,     rng_poisson,        rng_table,
                            rng_t,           rng_triangular, rng_uniform,        rng_weibull};
    v->array = RngVariatesArray{
        rng_bernoulli_array,   rng_beta_array,       rng_binomial_array,       rng_cauchy_array,
        rng_chisquare_array,   rng_erlang_array,     rng_exponential_array,    rng_f_array,
        rng_gamma_array,       rng_geometric_array,  rng_hypergeometric_array, rng_lognormal_array,
        rng_negbinomial_array, rng_normal_array,     rng_poisson_array,        rng_table_array,
        rng_t_array,           rng_triangular_array, rng_uniform_array,        rng_weibull_array};
}

}  // namespace ovr::rng
