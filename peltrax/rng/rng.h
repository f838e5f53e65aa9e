// The random-number library: streams, method selection and seeding, messages
// and settings, and the random variates.
#pragma once

#include <cstdint>

#include "peltrax/rng/ranuni_step.h"
#include "peltrax/rng/rng_types.h"

namespace ovr::rng {

// ---- Streams ------------------------------------------------------------------
int rng_stream_setup(RngStream* stream);
int32_t rng_stream_init(RngStream* stream);
int32_t rng_stream_apply_seed(RngStream* stream);

// ---- Method selection and seeding ----------------------------------------------
int32_t rng_select_method(const void* text, int64_t length, RngMethod* method, uint64_t flags);
uint64_t rng_auto_seed();
int32_t rng_auto_seed32();
// The result is a double, which holds consecutive integers exactly only up to 2^53, so a larger
// limit cannot always be matched to the last digit.
double rng_seed_from_double(double x, uint64_t limit);
// The RDRAND generators ask this before each draw and yield 0 when it reports false, because
// executing the instruction on a processor that lacks it raises a fault.
int rng_rdrand_available();
uint32_t rng_rdrand32();
uint64_t rng_rdrand64();
double rng_clock();
uint32_t rng_hash32(const void* bytes, int64_t length, uint32_t seed);
// Counts 64-bit words, not bytes: 24 bytes of input are a count of 3.
uint64_t rng_hash64(const uint64_t* words, int64_t count, uint64_t seed);
// There is no capacity argument, so the caller must size the output for the whole text beforehand.
int64_t rng_widen(const char* text, int64_t length, char16_t* out);

// ---- Installers ------------------------------------------------------------------
void rng_install_xor64(RngMethod* m);
// The installers share one signature, so a pointer to any of them can sit in the same table. Each
// receives the method record to work on from its caller.
void rng_install_xor128(RngMethod* m);
void rng_install_xor1024(RngMethod* m);
void rng_install_xor4096(RngMethod* m);
void rng_install_xorgens(RngMethod* m);
void rng_install_rdrand(RngMethod* m);
void rng_install_subkey32(RngMethod* m);
void rng_install_subkey64(RngMethod* m);
void rng_install_ranuni(RngMethod* m);
void rng_install_pcg32i(RngMethod* m);
void rng_install_pcg64i(RngMethod* m);
void rng_install_mh3(RngMethod* m);
void rng_install_fry2x32(RngMethod* m);
void rng_install_fry2x64(RngMethod* m);
void rng_install_fry4x64(RngMethod* m);
void rng_install_mt64(RngMethod* m);
void rng_install_mt1998(RngMethod* m);
void rng_install_mt32(RngMethod* m);
void rng_install_mthybrid(RngMethod* m);

// ---- Messages and name/value settings ---------------------------------------------
int32_t rng_message(int level, uint32_t number, const RngArg* args, int count);
int64_t qxnrtget(const char16_t* key, int64_t key_length, char16_t* buffer, int64_t capacity);
// Only a double comes back, so a result equal to the fallback does not tell the caller whether the
// key was present.
double qxnrdget(const char16_t* key, int64_t key_length, double fallback);
int32_t qxnrlimit(const char16_t* key, int64_t key_length, int64_t initial);
// One entry of a keyword list that travels without a count. A list for two words needs three
// entries, for example ON with 1, OFF with 0, then a null word; leaving out the last lets a search
// run past the array.
struct LookWord {
    const char16_t* word;  // upper case; null ends the list
    int value;
};
int qxnrlook(const char16_t* key, int64_t key_length, int fallback, const LookWord* words);

// ---- Variates ---------------------------------------------------------------------
void rng_fill_variates(RngVariates* variates);
double rng_missing();
bool rng_is_missing(double x);

double rng_bernoulli(RngStream* s, double p);
double rng_beta(RngStream* s, double a, double b);
// The count comes before the probability. Swapped arguments still compile through implicit
// conversion: passing 0.3 and 10 would give n = 0 and p = 10.0.
double rng_binomial(RngStream* s, int32_t n, double p);
double rng_cauchy(RngStream* s);
double rng_chisquare(RngStream* s, double df);
double rng_erlang(RngStream* s, int32_t k);
double rng_exponential(RngStream* s);
double rng_f(RngStream* s, double d1, double d2);
double rng_gamma(RngStream* s, double a);
double rng_geometric(RngStream* s, double p);
// All three counts have the same type, so the compiler cannot catch a wrong order: population
// first, then successes, then draws.
double rng_hypergeometric(RngStream* s, int32_t population, int32_t successes, int32_t draws);
double rng_lognormal(RngStream* s);
// Here p comes first, the reverse of rng_binomial, and both parameters are doubles, so a swap goes
// unnoticed.
double rng_negbinomial(RngStream* s, double p, double k);
// Takes no mean or standard deviation; a caller who needs them applies them to the result.
double rng_normal(RngStream* s);
double rng_poisson(RngStream* s, double mean);
// The array's length travels separately in m, so the two must be kept in step by the caller.
double rng_table(RngStream* s, int32_t m, const double* p);
double rng_t(RngStream* s, double df);
double rng_triangular(RngStream* s, double h);
double rng_uniform(RngStream* s);
double rng_weibull(RngStream* s, double a, double b);

// The array forms take the same distribution parameters as the single draws above, in the same
// order, but return an int instead of the variate. They have no destination or count argument
// either, so neither can be chosen in the call itself.
int rng_bernoulli_array(RngStream* s, double p);
int rng_beta_array(RngStream* s, double a, double b);
int rng_binomial_array(RngStream* s, int32_t n, double p);
int rng_cauchy_array(RngStream* s);
int rng_chisquare_array(RngStream* s, double df);
int rng_erlang_array(RngStream* s, int32_t k);
int rng_exponential_array(RngStream* s);
int rng_f_array(RngStream* s, double d1, double d2);
int rng_gamma_array(RngStream* s, double a);
int rng_geometric_array(RngStream* s, double p);
int rng_hypergeometric_array(RngStream* s, int32_t population, int32_t successes, int32_t draws);
int rng_lognormal_array(RngStream* s);
int rng_negbinomial_array(RngStream* s, double p, double k);
int rng_normal_array(RngStream* s);
int rng_poisson_array(RngStream* s, double mean);
int rng_table_array(RngStream* s, int32_t m, const double* p);
int rng_t_array(RngStream* s, double df);
int rng_triangular_array(RngStream* s, double h);
int rng_uniform_array(RngStream* s);
int rng_weibull_array(RngStream* s, double a, double b);

}  // namespace ovr::rng
