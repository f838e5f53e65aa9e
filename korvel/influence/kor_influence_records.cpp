// The shared records of the influence diagnostics: result rows, tuple
// counts, combinations and the table of kept tuples; see kor_influence.h.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/numeric/gamma.h"
#include "korvel/influence/kor_influence.h"

// Puts a row into its empty state: missing for the statistics, -1 for the counters and indexes.
// The estimates array is optional, but if present must hold estimate_count values.
void influence_results_reset(KorInfluenceResults* row, int32_t estimate_count) {
    const double miss = missing_value();
    for (double* d : {&row->residual, &row->press_residual, &row->student, &row->rstudent, &row->leverage,
                      &row->observed, &row->predicted, &row->predicted_deleted, &row->rmse, &row->cook_d,
                      &row->dffits, &row->cov_ratio, &row->likelihood_distance, &row->mdffits,
                      &row->cov_trace, &row->press, &row->cook_d_cp, &row->mdffits_cp, &row->cov_ratio_cp,
                      &row->cov_trace_cp})
        *d = miss;
    row->iterations = row->set_obs_count = row->level_index = row->obs_index = -1;
    if (row->estimates)
        for (int32_t i = 0; i < estimate_count; ++i) row->estimates[i] = miss;
}

// Writes no terminator and returns the length. The caller's buffer needs 11 characters, the length
// of -2147483648.
int32_t kor_int_to_text(int32_t v, char* buffer) {
    char digits[12];
    int32_t n = 0;
    // The magnitude in 64 bits, so that the most negative value has one.
    int64_t m = v < 0 ? -int64_t(v) : int64_t(v);
    // A do loop, so that zero still yields one digit. Digits come out lowest first and are
    // reversed below.
    do {
        digits[n++] = char('0' + m % 10);
        m /= 10;
    } while (m > 0);
    int32_t len = 0;
    if (v < 0) buffer[len++] = '-';
    while (n > 0) buffer[len++] = digits[--n];
    return len;
}

double kor_tuple_count(int32_t n, int32_t k) {
    if (k < 0 || n < 0 || k > n) return 0;
    // Uses the symmetry of the coefficient to shorten the loop: C(10, 8) is computed as C(10, 2),
    // with c going 1, 9, 9 * 10 / 2 = 45.
    k = std::min(k, n - k);
    // C(n, i) = C(n, i - 1) (n - i + 1) / i stays an integer at every step;
    // the product is exact while it stays below 2^53.
    constexpr double kExact = 9007199254740992.0;
    double c = 1;
    for (int32_t i = 1; i <= k; ++i) {
        const double next = c * double(n - k + i);
        // From here on the product may lose exactness, so the count comes from log-gamma instead,
        // capped at the largest double.
        if (next >= kExact) {
            const double l = ovr::numeric::log_gamma(double(n) + 1) - ovr::numeric::log_gamma(double(k) + 1) -
                             ovr::numeric::log_gamma(double(n - k) + 1);
            return l >= 709.782712893384 ? 1.7976931348623157e308 : std::exp(l);
        }
        c = next / double(i);
    }
    return c;
}

// Given 10 tuples, keep = 5 yields 5 and keep = 20 yields 11; without keep the result is 11, and
// from 50 tuples on it is 50.
int32_t kor_keep_rows(double tuples, bool keep_given, int32_t keep) {
    if (keep_given) {
        if (keep < 1 || keep == 2147483647 || tuples > 2147483646.0) return 50;
        return int32_t(std::min(double(keep), std::floor(tuples) + 1));
    }
    return tuples < 50 ? int32_t(std::floor(tuples) + 1) : 50;
}

void first_combination(KorCombination* c) {
    for (int32_t i = 0; i < c->k; ++i) c->members[i] = i + 1;
}

// Steps to the next combination in lexicographic order: the rightmost member below its limit grows
// and those after it follow on. With n = 5 and k = 3, 1 4 5 becomes 2 3 4. After the last one it
// returns false and changes nothing.
bool next_combination(KorCombination* c) {
    int32_t i = c->k - 1;
    while (i >= 0 && c->members[i] == c->n - c->k + i + 1) --i;
    if (i < 0) return false;
    ++c->members[i];
    for (int32_t j = i + 1; j < c->k; ++j) c->members[j] = c->members[j - 1] + 1;
    return true;
}

// Inserts the scratch row, filled beforehand, into a table sorted by descending rank value. Ties
// go after earlier rows.
void influence_keep_tuple(KorKeepTable* t, double* failed) {
    double* fresh = t->scratch();
    const double x = fresh[t->rank_column];
    if (std::isnan(x)) {
        *failed += 1;
        return;
    }
    if (!(x > t->threshold) || t->capacity <= 0) return;
    int32_t place = 0;
    while (place < t->kept && t->row(place)[t->rank_column] >= x) ++place;
    if (place >= t->capacity) return;
    const int32_t last = std::min(t->kept, t->capacity - 1);
    // Moves from the bottom up so that no row is overwritten before it is copied; in a full table
    // the lowest row drops out.
    for (int32_t i = last; i > place; --i)
        std::memcpy(t->row(i), t->row(i - 1), sizeof(double) * size_t(t->width));
    std::memcpy(t->row(place), fresh, sizeof(double) * size_t(t->width));
    if (t->kept < t->capacity) ++t->kept;
    // Until the table is full the threshold stays as set, so smaller values can still enter.
    if (t->kept == t->capacity) t->threshold = t->row(t->kept - 1)[t->rank_column];
}

void kor_tuple_text(const int32_t* members, int32_t k, int32_t digits, char* buffer, int32_t width) {
    if (width <= 0) return;
    std::memset(buffer, ' ', size_t(width));
    int32_t at = 0;
    char number[12];
    for (int32_t i = 0; i < k && at < width; ++i) {
        if (i > 0) {
            for (char c : {',', ' '})
                if (at < width) buffer[at++] = c;
        }
        const int32_t len = kor_int_to_text(members[i], number);
        // Padding just skips ahead over blanks already set: 3 and 12 with two digits give " 3,
        // 12".
        for (int32_t pad = len; pad < digits && at < width; ++pad) ++at;
        for (int32_t j = 0; j < len && at < width; ++j) buffer[at++] = number[j];
    }
}
