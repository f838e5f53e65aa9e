// Generates the stored Gauss rules (Gauss-Hermite, Gauss-Legendre, Gauss-Laguerre,
// n = 2 .. 100) as a C++ source of constant tables.
//
// Nodes are bracketed by a sign-change scan in double precision and polished by
// Newton's method in 113-bit binary128 arithmetic on the three-term recurrences;
// weights are the Christoffel numbers 1 / Σ p_k(x)² of the orthonormal polynomials,
// a sum of positive terms that loses nothing to cancellation. Everything is rounded
// to double only when printed.
//
//   gaussgen OUTPUT.cpp          write the tables
//   gaussgen --check FILE.cpp    regenerate in memory; exit 1 unless FILE matches
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quad = __float128;

constexpr int kMinPoints = 2;
constexpr int kMaxPoints = 100;
constexpr int kScanPoints = 40000;
constexpr int kBisections = 80;
constexpr int kNewtonSteps = 8;

const quad kPi = static_cast<quad>(3.141592653589793) + static_cast<quad>(1.2246467991473532e-16);
const quad kLn2 = static_cast<quad>(0.6931471805599453) + static_cast<quad>(2.3190468138462996e-17);

quad sqrt_q(quad v) {
    if (v == 0) return 0;
    quad r = std::sqrt(static_cast<double>(v));
    for (int i = 0; i < 4; ++i) r = 0.5 * (r + v / r);
    return r;
}

quad abs_q(quad v) { return v < 0 ? -v : v; }

// ln v for v > 0: exact binary exponent plus the logarithm of a mantissa in [0.5, 1).
// ln 2 is needed to binary128 accuracy: the sum of two doubles gives it to ~1e-33.
double log_q(quad v) {
    int e = 0;
    while (v >= 1) {
        v *= 0.5;
        ++e;
    }
    while (v < 0.5) {
        v *= 2;
        --e;
    }
    // ln v = 2 atanh(z), z = (v - 1) / (v + 1) in [-1/3, 0): the series gains a
    // factor 9 per term.
    const quad z = (v - 1) / (v + 1);
    const quad z2 = z * z;
    quad term = z;
    quad series = 0;
    for (int k = 0; k < 80; ++k) {
        series += term / (2 * k + 1);
        term *= z2;
    }
    return static_cast<double>(2 * series + e * kLn2);
}

enum class Family { kHermite, kLegendre, kLaguerre };

// Three-term recurrence p_k = (a_k x + b_k) p_{k-1} - c_k p_{k-2} of the orthonormal
// polynomials of a family, k = 1 .. n, with p_0 a constant.
struct Recurrence {
    Family family;
    int n;
    quad p0;
    std::vector<quad> a, b, c;
    double p0_d;
    std::vector<double> a_d, b_d, c_d;
};

Recurrence make_recurrence(Family f, int n) {
    Recurrence r{f, n, 0, {}, {}, {}, 0, {}, {}, {}};
    switch (f) {
        case Family::kHermite:
            r.p0 = 1 / sqrt_q(sqrt_q(kPi));
            break;
        case Family::kLegendre:
            r.p0 = sqrt_q(0.5);
            break;
        case Family::kLaguerre:
            r.p0 = 1;
            break;
    }
    r.a.assign(n + 1, 0);
    r.b.assign(n + 1, 0);
    r.c.assign(n + 1, 0);
    for (int k = 1; k <= n; ++k) {
        switch (f) {
            case Family::kHermite:
                r.a[k] = sqrt_q(static_cast<quad>(2) / k);
                r.c[k] = sqrt_q(static_cast<quad>(k - 1) / k);
                break;
            case Family::kLegendre:
                // p_k = sqrt(k + 1/2) P_k with P_k = ((2k-1) x P_{k-1} - (k-1) P_{k-2}) / k.
                r.a[k] = sqrt_q(static_cast<quad>(4 * k * k - 1)) / k;
                if (k >= 2)
                    r.c[k] = (k - 1) * sqrt_q(static_cast<quad>(2 * k + 1) / (2 * k - 3)) / k;
                break;
            case Family::kLaguerre:
                r.a[k] = -static_cast<quad>(1) / k;
                r.b[k] = static_cast<quad>(2 * k - 1) / k;
                r.c[k] = static_cast<quad>(k - 1) / k;
                break;
        }
    }
    r.p0_d = static_cast<double>(r.p0);
    for (int k = 0; k <= n; ++k) {
        r.a_d.push_back(static_cast<double>(r.a[k]));
        r.b_d.push_back(static_cast<double>(r.b[k]));
        r.c_d.push_back(static_cast<double>(r.c[k]));
    }
    return r;
}

// p_n(x), p_n'(x) and the Christoffel sum of p_0(x)^2 .. p_{n-1}(x)^2.
template <class T>
void evaluate(const Recurrence& r, T x, T* pn, T* dpn, T* sum) {
    const T* a;
    const T* b;
    const T* c;
    T p;
    if constexpr (sizeof(T) == sizeof(double)) {
        a = r.a_d.data();
        b = r.b_d.data();
        c = r.c_d.data();
        p = r.p0_d;
    } else {
        a = r.a.data();
        b = r.b.data();
        c = r.c.data();
        p = r.p0;
    }
    T p_prev = 0, dp_prev = 0, dp = 0, norm_sum = 0;
    for (int k = 1; k <= r.n; ++k) {
        norm_sum += p * p;
        const T factor = a[k] * x + b[k];
        const T p_next = factor * p - c[k] * p_prev;
        const T dp_next = a[k] * p + factor * dp - c[k] * dp_prev;
        p_prev = p;
        dp_prev = dp;
        p = p_next;
        dp = dp_next;
    }
    *pn = p;
    *dpn = dp;
    *sum = norm_sum;
}

double value_d(const Recurrence& r, double x) {
    double p, dp, s;
    evaluate<double>(r, x, &p, &dp, &s);
    return p;
}

struct Node {
    quad x, weight;
};

[[noreturn]] void fail(const char* what, int n) {
    std::fprintf(stderr, "gaussgen: %s (n = %d)\n", what, n);
    std::exit(2);
}

// Scan coordinate t in [0, 1] to x, chosen so that the roots are spread evenly.
double scan_to_x(Family f, int n, double t) {
    switch (f) {
        case Family::kHermite:
            return t * (std::sqrt(2.0 * n + 1.0) + 1.0);
        case Family::kLegendre:
            return std::cos((1.0 - t) * M_PI / 2.0);
        case Family::kLaguerre: {
            const double r = std::sqrt(4.0 * n + 10.0);
            return (t * r) * (t * r);
        }
    }
    return 0;
}

quad polish(const Recurrence& r, double lo, double hi) {
    double flo = value_d(r, lo);
    for (int i = 0; i < kBisections; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double fm = value_d(r, mid);
        if ((fm < 0) == (flo < 0)) {
            lo = mid;
            flo = fm;
        } else {
            hi = mid;
        }
    }
    quad x = 0.5 * (static_cast<quad>(lo) + static_cast<quad>(hi));
    for (int i = 0; i < kNewtonSteps; ++i) {
        quad p, dp, s;
        evaluate<quad>(r, x, &p, &dp, &s);
        if (dp == 0) break;
        x -= p / dp;
    }
    return x;
}

// Nodes in decreasing order: the non-negative half for the symmetric families, all
// n for Laguerre.
std::vector<Node> rule(Family f, int n) {
    const bool symmetric = f != Family::kLaguerre;
    const int expected = symmetric ? (n + 1) / 2 : n;
    const Recurrence rec = make_recurrence(f, n);
    std::vector<Node> nodes;
    double t_prev = symmetric ? 1e-9 : 0.0;
    double prev = value_d(rec, scan_to_x(f, n, t_prev));
    for (int i = 1; i <= kScanPoints; ++i) {
        const double t = static_cast<double>(i) / kScanPoints;
        const double v = value_d(rec, scan_to_x(f, n, t));
        if ((v < 0) != (prev < 0)) {
            nodes.push_back({polish(rec, scan_to_x(f, n, t_prev), scan_to_x(f, n, t)), 0});
        }
        prev = v;
        t_prev = t;
    }
    if (symmetric && n % 2 == 1) nodes.insert(nodes.begin(), Node{0, 0});
    if (static_cast<int>(nodes.size()) != expected) fail("wrong number of nodes", n);
    quad total = 0;
    for (Node& node : nodes) {
        quad p, dp, s;
        evaluate<quad>(rec, node.x, &p, &dp, &s);
        node.weight = 1 / s;
        total += (symmetric && node.x != 0) ? 2 * node.weight : node.weight;
    }
    // Sanity: the weights integrate the constant 1 (√π, 2, 1).
    const quad mass = f == Family::kHermite ? sqrt_q(kPi) : (f == Family::kLegendre ? 2 : 1);
    if (abs_q(total / mass - 1) > 1e-28) fail("weights do not sum to the mass of the weight", n);
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (!(nodes[i].x > nodes[i - 1].x)) fail("nodes not distinct", n);
    std::vector<Node> decreasing(nodes.rbegin(), nodes.rend());
    return decreasing;
}

void emit_family(std::ostringstream& out, const char* name, Family f, bool log_weights) {
    std::vector<int> offsets{0};
    std::ostringstream nodes_text, weights_text;
    char buf[64];
    for (int n = kMinPoints; n <= kMaxPoints; ++n) {
        const std::vector<Node> r = rule(f, n);
        nodes_text << "    // n = " << n << "\n";
        weights_text << "    // n = " << n << "\n";
        for (const Node& node : r) {
            std::snprintf(buf, sizeof buf, "    %.17g,\n", static_cast<double>(node.x));
            nodes_text << buf;
            const double w = log_weights ? log_q(node.weight) : static_cast<double>(node.weight);
            std::snprintf(buf, sizeof buf, "    %.17g,\n", w);
            weights_text << buf;
        }
        offsets.push_back(offsets.back() + static_cast<int>(r.size()));
    }
    out << "const int k" << name << "Offsets[" << offsets.size() << "] = {";
    for (std::size_t i = 0; i < offsets.size(); ++i)
        out << (i % 10 == 0 ? "\n    " : " ") << offsets[i] << ",";
    out << "\n};\n\n";
    out << "const double k" << name << "Nodes[" << offsets.back() << "] = {\n"
        << nodes_text.str() << "};\n\n";
    out << "const double k" << name << (log_weights ? "LogWeights[" : "Weights[") << offsets.back()
        << "] = {\n"
        << weights_text.str() << "};\n\n";
}

std::string generate() {
    std::ostringstream out;
    out << "// Stored Gauss rules for n = 2 .. 100, written by tools/gaussgen (do not edit;\n"
           "// rerun the generator). Nodes in decreasing order; Hermite (weight e^-x^2) and\n"
           "// Legendre ([-1, 1]) keep the non-negative half, Laguerre (weight e^-x) all n.\n"
           "// clang-format off\n"
           "#include \"common/numeric/gauss_rule_tables.h\"\n\n"
           "namespace ovr::numeric::gauss_tables {\n\n";
    emit_family(out, "Hermite", Family::kHermite, true);
    emit_family(out, "Legendre", Family::kLegendre, false);
    emit_family(out, "Laguerre", Family::kLaguerre, true);
    out << "}  // namespace ovr::numeric::gauss_tables\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "gaussgen: cannot read %s\n", argv[2]);
            return 2;
        }
        std::stringstream existing;
        existing << in.rdbuf();
        if (existing.str() != generate()) {
            std::fprintf(stderr, "gaussgen: %s differs from the generated tables\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: gaussgen OUTPUT.cpp | gaussgen --check FILE.cpp\n");
        return 2;
    }
    const std::string text = generate();
    std::ofstream out(argv[1], std::ios::binary);
    out << text;
    if (!out) {
        std::fprintf(stderr, "gaussgen: cannot write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
