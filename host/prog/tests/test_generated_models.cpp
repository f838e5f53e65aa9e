// The statement texts the procedure generates for its built-in links,
// variance functions and log likelihoods: values against closed forms and
// derivatives of orders 1 to 3 against central differences of the order below.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <string>

#include "host/prog/program.h"

using namespace host::prog;

namespace {

constexpr double SMALL = 1e-13;
// Bounds the residual before it is squared: 1.34e154 squared is about 1.8e308, close to the
// largest double, so a larger one would overflow.
constexpr double BIG = 1.3407807929942596e+154;
constexpr double FLOOR = -1e20;
constexpr double SINGRES = 1.110223024625157e-12;

// Writes the shortest digits that read back to the same double, so a bound in the statement text
// equals the constant here and the last test can compare with FLOOR exactly.
std::string g(double v) {
    char b[32];
    return std::string(b, std::to_chars(b, b + 32, v).ptr);
}

// Link texts, by link.
std::string link_text(const std::string& link, double p = 1.0) {
    // In each link _MU_ is assigned only when _CALCMU_ is true. _ETA_ comes from _MEAN_ and not
    // from _MU_, so it plays no part in the derivatives of _MU_.
    if (link == "identity") return "if (_CALCMU_) then _MU_ = _LINP_;_ETA_ = _MEAN_;";
    // The two forms are equal in value; the sign picks the one whose exp has no positive argument.
    // At _LINP_ = 800 that is exp(-800), where exp(800) would overflow.
    if (link == "logit")
        return "if (_CALCMU_) then do; if (_LINP_ > " + g(0.0) +
               ") then _MU_ = 1/(1+exp(-_LINP_)); else _MU_=exp(_LINP_)/(1+exp(_LINP_)); end;"
               "_ETA_ = log(_MEAN_/(1-_MEAN_));";
    if (link == "probit") return "if (_CALCMU_) then _MU_ = probnorm(_LINP_);_ETA_ = probit(_MEAN_);";
    if (link == "log") return "if (_CALCMU_) then _MU_ = exp(_LINP_);_ETA_ = log(_MEAN_);";
    if (link == "cloglog") return "if (_CALCMU_) then _MU_ = 1-exp(-exp(_LINP_));_ETA_ = log(-log(1-_MEAN_));";
    if (link == "loglog") return "if (_CALCMU_) then _MU_ = exp(-exp(-_LINP_));_ETA_ = -log(-log(_MEAN_));";
    if (link == "reciprocal")
        return "if (_CALCMU_) then do;if (abs(_LINP_) > " + g(SMALL) +
               ") then _MU_ = 1/_LINP_; else _MU_ = .;end;if (abs(_MEAN_)  > " + g(SMALL) +
               ") then _ETA_ = 1/_MEAN_; else _ETA_  = .;";
    if (link == "powerminus2")
        return "if (_CALCMU_) then do;if (_LINP_ > " + g(SMALL) +
               ") then _MU_ = 1/sqrt(_LINP_); else _MU_=.;end;_ETA_  = _MEAN_**(-2);";
    // power(p)
    return "if (abs(" + g(p) + ") < " + g(SMALL) +
           ") then do;if (_CALCMU_) then _MU_ = exp(_LINP_);_ETA_ = log(_MEAN_);end; else do;"
           "if (_CALCMU_) then _MU_ = _LINP_**(1/(" + g(p) + "));_ETA_ = _MEAN_**(" + g(p) + ");end;";
}

// One link with its inverse written in C++ as an independent check. p reaches only the power text,
// and lo to hi must keep the shifted points inside the domain of the link, so the reciprocal and
// root forms start at 0.5.
struct LinkCase {
    const char* name;
    double p;
    std::function<double(double)> mu;
    double lo, hi;  // linear predictor range
};

// Log-likelihood texts (the body between the header and the closing end).
std::string loglik_body(const std::string& dist, double df = 3) {
    const std::string Y = "__Y__", W = "__W__", F = "__F__", T = "__T__", R = "_REMLFAC_";
    // The residual is tested before it is squared. With Y = 1.3, _MU_ = 0.4, W = 2, F = 3, _PHI_ =
    // 0.8 and R = 1: log(0.4) = -0.916, 2 * 0.81 / 0.8 = 2.025, and -1.5 times their sum gives
    // -1.663.
    if (dist == "normal")
        return "__res__=(" + Y + " - _MU_);if (abs(__res__) > " + g(BIG) + ") or (_PHI_ < " + g(SINGRES) +
               ") then _LOGL_ = " + g(FLOOR) + ";else do;_LOGL_ = -0.5 * " + F + " * (" + R + " * log(_PHI_/" + W +
               ") + " + W + "*__res__*__res__/_PHI_);end;";
    if (dist == "poisson")
        return "if (_MU_ < " + g(SMALL) + ") or (_MU_ > " + g(BIG) + ") then _LOGL_ = " + g(FLOOR) +
               ";else _LOGL_ = " + F + " * " + W + " * (" + Y + "*log(_MU_) - _MU_);";
    // __m__ counts the trials without the event: Y = 4 of T = 10 gives 6, while Y = 12 gives -2
    // and so the floor. Both _MU_ and 1-_MU_ are bounded because both go through log.
    if (dist == "binomial")
        return "__r__ = " + Y + "; __m__ = " + T + " -__r__;if (__r__<0) or (__m__<0) then _LOGL_ = " + g(FLOOR) +
               ";else if (_MU_ < " + g(SMALL) + ") or ((1-_MU_) <" + g(SMALL) + ") then _LOGL_ = " + g(FLOOR) +
               ";else do; _LOGL_ =  " + F + " * " + W + " * (__r__*log(_MU_) + __m__*log(1-_MU_));end;";
    if (dist == "binary")
        return "__r__ = " + Y + " ;if (__r__<0) or (__r__>1) then _LOGL_ = " + g(FLOOR) + ";else if (_MU_ < " +
               g(SMALL) + ") or ((1-_MU_) < " + g(SMALL) + ") then _LOGL_ = " + g(FLOOR) + ";else do; _LOGL_ =  " +
               F + " * " + W + " * (__r__*log(_MU_) + (1-__r__)*log(1-_MU_));end;";
    // __z__ gets a bound of its own, since the inputs can pass theirs while the quotient is still
    // too small: with W and _PHI_ at 1, Y = 1e-12 over _MU_ = 1000 gives 1e-15.
    if (dist == "gamma")
        return "if (" + Y + " < " + g(SMALL) + ") or (_MU_ <  " + g(SMALL) + ") or (_PHI_ < " + g(SMALL) +
               ") then _LOGL_ = " + g(FLOOR) + ";else do;__z__ = " + W + " * " + Y + " / _PHI_/_MU_;if (__z__ < " +
               g(SMALL) + ") then _LOGL_ = " + g(FLOOR) + ";else do;_LOGL_ = " + W + "/_PHI_*log(__z__)-__z__-log(" +
               Y + ")-lgamma(" + W + "/_PHI_);_LOGL_ = " + F + " * _LOGL_; end;end;";
    // _LOGL_ is built up over several assignments that read its earlier value, so its derivative
    // statements have to follow these in the same order.
    if (dist == "invgauss")
        return "if (" + Y + " <=" + g(SMALL) + ") or (_MU_ <= " + g(SMALL) + ") or (_PHI_<=" + g(SMALL) +
               ") then _LOGL_ = " + g(FLOOR) + ";else do; __z__ = (" + Y + " - _MU_)/_MU_;_LOGL_ = " + W +
               " * __z__*__z__/(" + Y + " * _PHI_);_LOGL_ = _LOGL_ + log(_PHI_/" + W + ");_LOGL_ = -0.5 * " + F +
               " * _LOGL_;end;";
    if (dist == "negbin")
        return "if (" + Y + " < 0) or (_MU_ < " + g(SMALL) + ") or (_PHI_< " + g(SMALL) + ") then _LOGL_ = " +
               g(FLOOR) + ";else do; _LOGL_ = lgamma(" + Y + " + " + W + "/_PHI_)-lgamma(" + W +
               "/_PHI_);__z__ = _PHI_*_MU_/" + W + ";_LOGL_ = _LOGL_ + " + Y + "*log(__z__) - (" + Y + " + " + W +
               "/_PHI_)*log(1+__z__);_LOGL_ = " + F + " * _LOGL_;end;";
    // The negbin formula at _PHI_ = 1 without its lgamma terms, which do not depend on _MU_.
    if (dist == "geometric")
        return "if (" + Y + " < 0) or (_MU_ < " + g(SMALL) + ") then _LOGL_ = " + g(FLOOR) +
               ";else do;__z__ = _MU_/" + W + ";_LOGL_ = " + Y + "*log(__z__) - (" + Y + " + " + W +
               ")*log(1+__z__);_LOGL_ = " + F + " * _LOGL_;end;";
    // At W = 1 the long form reduces to the short one: log(Y/_MU_) - Y/_MU_ - log(Y) - lgamma(1)
    // is -log(_MU_) - Y/_MU_. The short form takes no logarithm of Y, so it needs no lower bound
    // on it.
    if (dist == "exponential")
        return "if (" + W + " = 1) then do;if (_MU_ < " + g(SMALL) + ") then _LOGL_=" + g(FLOOR) +
               "; else _LOGL_=-log(_MU_)-" + Y + "/_MU_;_LOGL_ = " + F + " * _LOGL_;end; else do;if (" + Y + " < " +
               g(SMALL) + ") or (_MU_ < " + g(SMALL) + ") then _LOGL_ = " + g(FLOOR) + ";else do; __z__ = " + W +
               " * " + Y + " /_MU_;if (__z__ < " + g(SMALL) + ") then _LOGL_ = " + g(FLOOR) +
               ";else do;_LOGL_ = " + W + " * log(__z__) -__z__-log(" + Y + ")-lgamma(" + W + ");_LOGL_ = " + F +
               " * _LOGL_;end; end; end;";
    if (dist == "t") {
        std::string s = "__res__=(" + Y + " - _MU_);if (abs(__res__) > " + g(BIG) + ") or (_PHI_ < " +
                        g(SINGRES) + ") then _LOGL_ = " + g(FLOOR) + ";else do;";
        // For 3 degrees of freedom the constant of the general form is put in as a number:
        // lgamma(2) - lgamma(1.5) - 0.5*log(3*pi) is 0 + 0.1208 - 1.1217 = -1.0009, and (3+1)/2 is
        // the factor 2.
        if (df == 3)
            s += "_LOGL_= -0.5*log(_PHI_/" + W + ") + " + g(-1.0008888496235098) + " -2*log(1+ " + W +
                 "/3*__res__*__res__/_PHI_);";
        else
            s += "__z__ = -0.5*log(_PHI_/" + W + ") + lgamma((" + g(df) + " + 1)/2)-lgamma(" + g(df) +
                 "/2)-0.5*log(" + g(df) + " * " + g(3.141592653589793) + ");_LOGL_= -((" + g(df) +
                 " +1)/2) * log(1+ " + W + "/" + g(df) + " * __res__*__res__/_PHI_) + __z__;";
        return s + "_LOGL_ = " + F + " * _LOGL_;end;";
    }
    // beta, with the linear continuation of the logarithm below SMALL
    const std::string S = g(SMALL);
    // Below S the logarithm is replaced by its tangent there, log(S) + (x-S)/S. It meets the
    // logarithm at x = S in value and slope and stays finite at x = 0, where it is log(S) - 1,
    // about -30.9. This is applied to the gamma values, to Y and to 1-Y.
    return " __z__ = _PHI_/" + W + ";__x1__ = lgamma(__z__); __x3__ = lgamma(_MU_*__z__);__x5__ = lgamma((1-_MU_)*__z__);"
           "if (__x1__=.) or (__x3__=.) or  (__x5__=.) then _LOGL_ = " + g(FLOOR) + ";else do;__logeps__=log(" + S +
           ");if (__x1__ < __logeps__) then do;__x2__ = gamma(__z__);_LOGL_ = log(" + S + ") + (__x2__-" + S + ")/" +
           S + ";end;else do; _LOGL_ =  __x1__; end;_LL0_ = _LOGL_;if (__x3__< __logeps__)  then do;"
           "__x4__ = gamma(_MU_*__z__);_LL1_ =  log(" + S + ") + (__x4__-" + S + ")/" + S +
           ";end;else do; _LL1_ =  __x3__; end; _LOGL_ =  _LOGL_ - _LL1_;_LOGL1_ = _LOGL_;"
           "if (__x5__<__logeps__)  then do;__x6__ = gamma((1-_MU_)*__z__);_LL2_ =  log(" + S + ") + (__x6__-" + S +
           ")/" + S + ";end;else do; _LL2_ = __x5__; end;_LOGL_ = _LOGL_ - _LL2_;_LOGL2_ = _LOGL_;if (" + Y + " < " +
           S + ") then _logy_ = log(" + S + ") + (" + Y + "-" + S + ")/" + S + ";else  _logy_ = log(" + Y +
           ");if (" + Y + " > 1-" + S + ") then _log1my_ = log(" + S + ") + ((1-" + Y + ")-" + S + ")/" + S +
           ";else _log1my_ = log(1-" + Y + ");_Z1_=(_MU_*__z__-1);_Z2_=((1-_MU_)*__z__ -1);"
           "_LOGL_ = _LOGL_ + (_MU_*__z__-1)*_logy_  + ((1-_MU_)*__z__ -1)*_log1my_;_LOGL_ = " + F +
           " * _LOGL_;end;";
}

// The procedure's cells, bound into the program.
struct Cells {
    // The defaults are neutral: weights and factors of 1, and calcmu at 1 so that the link texts
    // compute _MU_.
    double y = 0, w = 1, f = 1, t = 1, remlfac = 1, calcmu = 1, linp = 0, phi = 1;
};

// The program holds addresses inside c, so a Fixture must stay where it was built; the tests make
// it a local and pass it by reference. A symbol the text does not create stays negative, as logl
// does in the link tests.
struct Fixture {
    Cells c;
    Program p;
    int mu = -1, logl = -1, linp = -1, phi = -1;

    // Each cell gets a symbol even when the text does not name it, which is why the link tests can
    // differentiate by _PHI_. Bound cells count as external, so a run does not set them to
    // missing.
    void bind() {
        p.declare("__Y__", &c.y);
        p.declare("__W__", &c.w);
        p.declare("__F__", &c.f);
        p.declare("__T__", &c.t);
        p.declare("_REMLFAC_", &c.remlfac);
        p.declare("_CALCMU_", &c.calcmu);
        p.declare("_LINP_", &c.linp);
        p.declare("_PHI_", &c.phi);
    }
    void compile(const std::string& text) {
        bind();
        p.add_text(text);
        ASSERT_EQ(p.compile(), 0) << (p.errors().empty() ? "" : p.errors()[0].message) << "\n" << text;
        mu = p.find("_MU_");
        logl = p.find("_LOGL_");
        linp = p.find("_LINP_");
        phi = p.find("_PHI_");
    }
    // Moves two cells, runs once and reads one symbol. The status must be 0, so an invalid
    // operation elsewhere in the text, in _ETA_ for instance, fails the test as well.
    double at(int sym, double lp, double ph) {
        c.linp = lp;
        c.phi = ph;
        EXPECT_EQ(p.run(), 0) << p.last_run().first_error;
        return *p.value(sym);
    }
};

// Checks derivative entries of order k (row-major over wrt) against central
// differences of the order k-1 symbols `base`.
void check_against_differences(Fixture& fx, const std::vector<int>& base, const DerivativeResult& d, double lp,
                               double ph, const std::string& what) {
    // The order must match the wrt lists passed to derive, since entries are found as i * nw + j.
    // At order 2, i = 1 and j = 0 give entry 2: the derivative by _PHI_, differentiated again by
    // _LINP_.
    const std::vector<double*> wrt_cells = {&fx.c.linp, &fx.c.phi};
    const size_t nw = wrt_cells.size();
    ASSERT_EQ(d.entries.size(), base.size() * nw);
    for (size_t j = 0; j < nw; ++j) {
        // The step grows with the point: 1e-5 for sizes up to 1, then 3e-5 at 3. The truncation
        // error goes with h squared, around 1e-10, far below the tolerance.
        const double h = 1e-5 * std::max(1.0, std::fabs(j == 0 ? lp : ph));
        std::vector<double> plus(base.size()), minus(base.size()), analytic(d.entries.size());
        // Both cells are set again for each variable, because the pass before left its own at the
        // point minus h.
        fx.c.linp = lp;
        fx.c.phi = ph;
        fx.p.run();
        for (size_t i = 0; i < d.entries.size(); ++i) analytic[i] = *fx.p.value(d.entries[i]);
        *wrt_cells[j] += h;
        fx.p.run();
        for (size_t i = 0; i < base.size(); ++i) plus[i] = *fx.p.value(base[i]);
        *wrt_cells[j] -= 2 * h;
        fx.p.run();
        for (size_t i = 0; i < base.size(); ++i) minus[i] = *fx.p.value(base[i]);
        for (size_t i = 0; i < base.size(); ++i) {
            const double fd = (plus[i] - minus[i]) / (2 * h);
            const double a = analytic[i * nw + j];
            // The tolerance is absolute near zero and relative for large entries: 2e-5 at 0, about
            // 2e-3 at 100.
            EXPECT_NEAR(a, fd, 2e-5 * (1 + std::fabs(a)))
                << what << ": entry " << i << " wrt " << (j ? "_PHI_" : "_LINP_") << " at linp=" << lp
                << " phi=" << ph;
        }
    }
}

}  // namespace

TEST(ProgGeneratedModels, LinksGiveTheMeanAndItsDerivatives) {
    // The last two rows share the power text. p = 0.5 gives _LINP_**(1/0.5), the square, while p =
    // 0 falls under the SMALL test and takes the exp branch, leaving the 1/(0) of the other branch
    // aside.
    const LinkCase links[] = {
        {"identity", 1, [](double x) { return x; }, -2, 2},
        {"logit", 1, [](double x) { return 1 / (1 + std::exp(-x)); }, -3, 3},
        {"probit", 1, [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }, -2, 2},
        {"log", 1, [](double x) { return std::exp(x); }, -2, 2},
        {"cloglog", 1, [](double x) { return 1 - std::exp(-std::exp(x)); }, -2, 1},
        {"loglog", 1, [](double x) { return std::exp(-std::exp(-x)); }, -1, 2},
        {"reciprocal", 1, [](double x) { return 1 / x; }, 0.5, 3},
        {"powerminus2", 1, [](double x) { return 1 / std::sqrt(x); }, 0.5, 3},
        {"power", 0.5, [](double x) { return x * x; }, 0.5, 3},
        {"power", 0, [](double x) { return std::exp(x); }, -1, 1},
    };
    for (const LinkCase& lc : links) {
        Fixture fx;
        fx.compile(link_text(lc.name, lc.p) + "run;");
        const std::vector<int> wrt = {fx.linp, fx.phi};
        // The entries of one order are the input of the next, so two variables give 2, 4 and 8
        // entries. One run then computes the values of the three orders together.
        const DerivativeResult d1 = fx.p.derive({fx.mu}, wrt);
        const DerivativeResult d2 = fx.p.derive(d1.entries, wrt);
        const DerivativeResult d3 = fx.p.derive(d2.entries, wrt);
        EXPECT_EQ(d1.nonzero, 1) << lc.name;  // the mean never depends on _PHI_
        for (int k = 0; k <= 4; ++k) {
            // Five points from lo to hi, for logit -3, -1.5, 0, 1.5 and 3. At 0 the two shifted
            // runs use different branches of the text, and the difference still holds because both
            // are the same function.
            const double x = lc.lo + (lc.hi - lc.lo) * k / 4.0;
            EXPECT_NEAR(fx.at(fx.mu, x, 1.0), lc.mu(x), 1e-14 * (1 + std::fabs(lc.mu(x)))) << lc.name << " " << x;
            check_against_differences(fx, {fx.mu}, d1, x, 1.0, std::string(lc.name) + " order 1");
            check_against_differences(fx, d1.entries, d2, x, 1.0, std::string(lc.name) + " order 2");
            check_against_differences(fx, d2.entries, d3, x, 1.0, std::string(lc.name) + " order 3");
        }
    }
}

TEST(ProgGeneratedModels, IdentityLinkHasNoSecondDerivative) {
    Fixture fx;
    fx.compile(link_text("identity") + "run;");
    const DerivativeResult d1 = fx.p.derive({fx.mu}, {fx.linp, fx.phi});
    // The first derivative is the constant 1, so nothing is left to differentiate.
    const DerivativeResult d2 = fx.p.derive(d1.entries, {fx.linp, fx.phi});
    EXPECT_EQ(d1.nonzero, 1);
    EXPECT_EQ(d2.nonzero, 0);
    fx.p.run();
    EXPECT_EQ(*fx.p.value(d1.entries[0]), 1.0);
    EXPECT_EQ(*fx.p.value(d1.entries[1]), 0.0);
    EXPECT_EQ(fx.p.symbol(d1.entries[0]).name, "@_MU_/@_LINP_");
    EXPECT_EQ(fx.p.symbol(d2.entries[0]).name, "@@_MU_/@_LINP_/@_LINP_");
}

TEST(ProgGeneratedModels, VarianceDependsOnTheScaleOnlyWhereItShould) {
    struct V {
        const char* text;
        int nonzero;
    };
    // The count is out of one entry, by _PHI_ alone. The log link keeps _PHI_ out of _MU_, so it
    // shows only what the variance text itself contributes.
    const V cases[] = {
        {"_VARIANCE_ = _MU_;", 0},
        {"_VARIANCE_ = _MU_ + _PHI_ * (_MU_**2);", 1},
        {"_VARIANCE_ = _MU_ * (1-_MU_) / (1 + _PHI_);", 1},
        {"if (__T__ = 0) then _VARIANCE_ = .; else _VARIANCE_ = _MU_ * (1-_MU_)/__T__;", 0},
    };
    for (const V& v : cases) {
        Fixture fx;
        fx.compile(link_text("log") + "run;if (_MU_ = .) then _VARIANCE_ = .; else do;" + v.text + "end;run;");
        const int var = fx.p.find("_VARIANCE_");
        const DerivativeResult d = fx.p.derive({var}, {fx.phi});
        EXPECT_EQ(d.nonzero, v.nonzero) << v.text;
        if (v.nonzero) {
            const DerivativeResult d2 = fx.p.derive(d.entries, {fx.phi});
            fx.c.linp = 0.3;
            fx.c.phi = 0.7;
            fx.p.run();
            const double mu = std::exp(0.3);
            // The text picks the closed form. With _MU_ = exp(0.3) = 1.34986, the linear text
            // gives the square, 1.8221, and its second derivative is zero; the quotient gives
            // 1.34986 * 0.34986 / 2.89 = 0.1634 and still depends on _PHI_.
            const double expected = std::string(v.text).find("1 + _PHI_") != std::string::npos
                                        ? -mu * (1 - mu) / std::pow(1.7, 2)
                                        : mu * mu;
            EXPECT_NEAR(*fx.p.value(d.entries[0]), expected, 1e-12) << v.text;
            EXPECT_EQ(d2.nonzero, std::string(v.text).find("1 + _PHI_") != std::string::npos ? 1 : 0);
        }
    }
}

TEST(ProgGeneratedModels, LogLikelihoodsMatchClosedFormsAndDerivatives) {
    // logl is the closed form in C++. It is given the mean from the program, so a mismatch in
    // value points to the likelihood text and not to the link. df matters only to the t rows.
    struct D {
        const char* dist;
        const char* link;
        double y, w, f, t, df;
        std::function<double(double mu, double phi, double y, double w, double f, double t)> logl;
        double lp, phi;
    };
    const double pi = 3.141592653589793;
    const D cases[] = {
        {"normal", "identity", 1.3, 2, 3, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             return -0.5 * f * (std::log(phi / w) + w * (y - mu) * (y - mu) / phi);
         },
         0.4, 0.8},
        {"poisson", "log", 3, 1.5, 2, 1, 3,
         [](double mu, double, double y, double w, double f, double) { return f * w * (y * std::log(mu) - mu); },
         0.7, 1},
        {"binomial", "logit", 4, 1, 2, 10, 3,
         [](double mu, double, double y, double w, double f, double t) {
             return f * w * (y * std::log(mu) + (t - y) * std::log(1 - mu));
         },
         -0.4, 1},
        {"binary", "probit", 1, 2, 1, 1, 3,
         [](double mu, double, double y, double w, double f, double) {
             return f * w * (y * std::log(mu) + (1 - y) * std::log(1 - mu));
         },
         0.3, 1},
        {"gamma", "log", 2.5, 1.5, 2, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             const double z = w * y / phi / mu;
             return f * (w / phi * std::log(z) - z - std::log(y) - std::lgamma(w / phi));
         },
         0.6, 0.7},
        {"invgauss", "log", 1.7, 1.2, 1, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             const double z = (y - mu) / mu;
             return -0.5 * f * (w * z * z / (y * phi) + std::log(phi / w));
         },
         0.2, 0.6},
        {"negbin", "log", 4, 1, 2, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             const double z = phi * mu / w;
             return f * (std::lgamma(y + w / phi) - std::lgamma(w / phi) + y * std::log(z) -
                         (y + w / phi) * std::log(1 + z));
         },
         1.1, 0.4},
        {"geometric", "log", 3, 1, 1, 1, 3,
         [](double mu, double, double y, double w, double f, double) {
             return f * (y * std::log(mu / w) - (y + w) * std::log(1 + mu / w));
         },
         0.5, 1},
        {"exponential", "log", 2, 1, 3, 1, 3,
         [](double mu, double, double y, double, double f, double) { return f * (-std::log(mu) - y / mu); }, 0.2,
         1},
        {"exponential", "log", 2, 2.5, 1, 1, 3,
         [](double mu, double, double y, double w, double f, double) {
             const double z = w * y / mu;
             return f * (w * std::log(z) - z - std::log(y) - std::lgamma(w));
         },
         0.2, 1},
        {"t", "identity", 1.5, 1, 2, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             const double r = y - mu;
             return f * (-0.5 * std::log(phi / w) - 1.0008888496235098 - 2 * std::log(1 + w / 3 * r * r / phi));
         },
         0.3, 0.9},
        {"t", "identity", 1.5, 1, 2, 1, 5,
         [pi](double mu, double phi, double y, double w, double f, double) {
             // 5 degrees of freedom take the general text, which builds the constant with lgamma;
             // the row before uses the fixed number for 3.
             const double r = y - mu, df = 5;
             const double z = -0.5 * std::log(phi / w) + std::lgamma((df + 1) / 2) - std::lgamma(df / 2) -
                              0.5 * std::log(df * pi);
             return f * (-((df + 1) / 2) * std::log(1 + w / df * r * r / phi) + z);
         },
         0.3, 0.9},
        {"beta", "logit", 0.3, 1, 2, 1, 3,
         [](double mu, double phi, double y, double w, double f, double) {
             const double z = phi / w;
             return f * (std::lgamma(z) - std::lgamma(mu * z) - std::lgamma((1 - mu) * z) +
                         (mu * z - 1) * std::log(y) + ((1 - mu) * z - 1) * std::log(1 - y));
         },
         -0.2, 4},
    };
    for (const D& c : cases) {
        Fixture fx;
        fx.c.y = c.y;
        fx.c.w = c.w;
        fx.c.f = c.f;
        fx.c.t = c.t;
        const std::string text = link_text(c.link) + "run;if (_MU_=.) or (_LINP_=.) then _LOGL_ = .;else do;" +
                                 loglik_body(c.dist, c.df) + "end;run;";
        fx.compile(text);
        const std::string what = std::string(c.dist) + "/" + c.link + (c.w != 1 ? " weighted" : "");
        const std::vector<int> wrt = {fx.linp, fx.phi};
        // The value of _LOGL_ depends on _LINP_ through _MU_, so these entries also test the chain
        // rule across the link and the likelihood.
        const DerivativeResult l1 = fx.p.derive({fx.logl}, wrt);
        const DerivativeResult l2 = fx.p.derive(l1.entries, wrt);
        const DerivativeResult l3 = fx.p.derive(l2.entries, wrt);
        EXPECT_GT(l1.nonzero, 0) << what;
        for (int k = -1; k <= 1; ++k) {
            const double lp = c.lp + 0.25 * k;
            const double mu = fx.at(fx.mu, lp, c.phi);
            const double expected = c.logl(mu, c.phi, c.y, c.w, c.f, c.t);
            EXPECT_NEAR(fx.at(fx.logl, lp, c.phi), expected, 1e-12 * (1 + std::fabs(expected))) << what;
            check_against_differences(fx, {fx.logl}, l1, lp, c.phi, what + " order 1");
            check_against_differences(fx, l1.entries, l2, lp, c.phi, what + " order 2");
            check_against_differences(fx, l2.entries, l3, lp, c.phi, what + " order 3");
        }
    }
}

TEST(ProgGeneratedModels, BoundsGiveTheFloorAndMissingMeansGiveMissing) {
    Fixture fx;
    fx.c.y = 12;  // events above trials
    fx.c.t = 10;
    fx.compile(link_text("logit") + "run;if (_MU_=.) or (_LINP_=.) then _LOGL_ = .;else do;" +
               loglik_body("binomial") + "end;run;");
    EXPECT_EQ(fx.at(fx.logl, 0.1, 1), FLOOR);
    fx.c.calcmu = 0;  // the mean is then left as it is: missing at the start of a run
    // With no assignment to _MU_ in this run, the wrapper around the likelihood answers before its
    // bounds are tested, though Y is still above T. at() goes on expecting status 0, so testing
    // for missing must not count as an invalid operation.
    EXPECT_TRUE(std::isnan(fx.at(fx.logl, 0.1, 1)));
}
