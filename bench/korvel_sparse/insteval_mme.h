// The mixed-model equations [X Z y]'[X Z y] of the lecture-evaluation data
// (random s, d and dept crossed; intercept and the service indicator fixed;
// the response last), built as the set-up builds them: upper triangle by rows
// (the same array as lower by columns), zero entries dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::bench {

// values[0] to values[n - 1] are the diagonal. The off-diagonal entries of row k sit at pattern[k]
// up to pattern[k + 1], with the column in pattern and the number at the same index in values. For
// n = 3 with entries (0,1) and (0,2), pattern is 4, 6, 6, 6, 1, 2.
struct Mme {
    int32_t n = 0;
    int32_t random_first = 0, random_count = 0;
    std::vector<int32_t> pattern;
    std::vector<double> values;
};

// The environment variable, when set, wins over the path compiled in.
inline std::string insteval_path() {
    const char* env = std::getenv("OVR_INSTEVAL_CSV");
    return env ? env : OVR_INSTEVAL_DEFAULT;
}

// Returns false, leaving *out untouched, when the file cannot be opened.
inline bool build_insteval_mme(const std::string& path, Mme* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // header: s d studage lectage service dept y
    struct Obs {
        std::string s, d, dept;
        double service, y;
    };
    std::vector<Obs> obs;
    auto unquote = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), '"'), t.end());
        return t;
    };
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string f[7];
        for (auto& x : f) std::getline(ss, x, ',');
        obs.push_back({unquote(f[0]), unquote(f[1]), unquote(f[5]),
                       std::atof(unquote(f[4]).c_str()), std::atof(f[6].c_str())});
    }
    // Maps the identifiers to consecutive indices in numeric order, since the map is sorted by
    // number: 3, 10 and 7 become 0, 2 and 1.
    auto levels = [&](auto key) {
        std::map<long, int32_t> m;
        for (const auto& o : obs) m[std::atol(key(o).c_str())] = 0;
        int32_t i = 0;
        for (auto& [k, v] : m) v = i++;
        return m;
    };
    const auto ls = levels([](const Obs& o) { return o.s; });
    const auto ld = levels([](const Obs& o) { return o.d; });
    const auto lp = levels([](const Obs& o) { return o.dept; });
    const int32_t p = 2;
    const int32_t S = static_cast<int32_t>(ls.size()), D = static_cast<int32_t>(ld.size()),
                  P = static_cast<int32_t>(lp.size());
    const int32_t n = p + S + D + P + 1;
    std::vector<double> diag(n, 0.0);
    std::vector<std::unordered_map<int32_t, double>> rows(n);
    for (const auto& o : obs) {
        // The blocks follow one another, so the six columns are strictly increasing and each
        // product with b > a falls in the upper triangle.
        const int32_t cols[6] = {0,
                                 1,
                                 p + ls.at(std::atol(o.s.c_str())),
                                 p + S + ld.at(std::atol(o.d.c_str())),
                                 p + S + D + lp.at(std::atol(o.dept.c_str())),
                                 n - 1};
        const double v[6] = {1.0, o.service, 1.0, 1.0, 1.0, o.y};
        for (int a = 0; a < 6; ++a) {
            diag[cols[a]] += v[a] * v[a];
            for (int b = a + 1; b < 6; ++b) rows[cols[a]][cols[b]] += v[a] * v[b];
        }
    }
    Mme m;
    m.n = n;
    m.random_first = p;
    m.random_count = S + D + P;
    // The first n + 1 places are reserved for the row pointers, so the vector's size after each
    // row is directly the start of the next.
    m.pattern.assign(n + 1, 0);
    m.values.assign(n + 1, 0.0);
    m.pattern[0] = n + 1;
    for (int32_t k = 0; k < n; ++k) {
        std::vector<std::pair<int32_t, double>> r(rows[k].begin(), rows[k].end());
        // The hash map has no order, while the rows must have ascending columns.
        std::sort(r.begin(), r.end());
        for (auto [c, v] : r)
            if (v != 0.0) {
                m.pattern.push_back(c);
                m.values.push_back(v);
            }
        m.pattern[k + 1] = static_cast<int32_t>(m.pattern.size());
        m.values[k] = diag[k];
    }
    // The place between diagonal and off-diagonal entries holds the number of the latter.
    m.values[n] = m.pattern[n] - m.pattern[0];
    *out = std::move(m);
    return true;
}

}  // namespace korvel::bench
