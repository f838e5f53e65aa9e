/*
 * Writes the program text that computes a fit's mean and linked mean, its variance and its
 * log-likelihood, and hands that text to the host's statement input. The settings are first
 * gathered from the fit context into a GeneratorInput; a selection on link or distribution then
 * appends fragments to a Pieces list, and submit sends them in order. The text functions build
 * from the same fragments but return them joined, without touching the host. Numeric limits and
 * variable names are fixed when the text is written, whereas names such as _MU_, _LINP_ and _PHI_
 * are left for the generated program to read.
 */
#include "peltrax/driver/generated_code.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "common/host/abi/service_stubs.h"

namespace ovr::peltrax {
namespace {

// One argument of a piece: a number for "%g", a name for "%*s".
struct Arg {
    // Tells which of the two values was given. The formatter does not test it: the placeholder
    // decides which member is read, so a name passed to "%g" would print 0 and a number passed to
    // "%*s" would print nothing.
    bool number;
    double value;
    std::string name;
    // Both constructors are implicit so that one braced list can mix numbers and names, as in
    // {in.y, in.small, in.floor}.
    Arg(double v) : number(true), value(v) {}                        // NOLINT
    Arg(const std::string& n) : number(false), value(0), name(n) {}  // NOLINT
};

// The shortest text that reads back as the same double.
std::string general(double v) {
    // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308,
    // so the conversion cannot run out of room and its error code is not read.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Keeps the fragments apart and in order, because submit passes them to the host one by one. A
// fragment need not be a whole statement; some end in an open "else" that the next one completes.
class Pieces {
  public:
    // Fills placeholders from left to right, one argument each, and copies other characters as
    // they are. With p = 0.5, "_ETA_ = _MEAN_**(%g);" becomes "_ETA_ = _MEAN_**(0.5);". Once the
    // arguments run out, a placeholder is copied literally, and surplus arguments are dropped, so
    // the list must match the format in order and count.
    void add(const char* format, std::initializer_list<Arg> args = {}) {
        std::string out;
        auto a = args.begin();
        for (const char* p = format; *p; ++p) {
            if (p[0] == '%' && p[1] == 'g' && a != args.end()) {
                out += general(a->value);
                ++a;
                ++p;
            } else if (p[0] == '%' && p[1] == '*' && p[2] == 's' && a != args.end()) {
                // Unlike in printf, the star takes no width argument: the name alone is consumed.
                // Inserted names are not scanned again, so a percent sign in one stays as it is.
                out += a->name;
                ++a;
                p += 2;
            } else {
                out += *p;
            }
        }
        pieces_.push_back(out);
    }
    // No separator is put between fragments, so any blank that is needed must be inside them.
    std::string text() const {
        std::string t;
        for (const std::string& p : pieces_) t += p;
        return t;
    }
    const std::vector<std::string>& pieces() const { return pieces_; }

  private:
    std::vector<std::string> pieces_;
};

// For the known links, writes the inverse link, which sets _MU_ from _LINP_ when _CALCMU_ is true,
// and the link itself, which sets _ETA_ from _MEAN_ regardless of that flag. The two must stay
// inverses of each other when a case is changed.
void link_pieces(Pieces& o, const GeneratorInput& in) {
    const double small = in.small, sing = in.sing, p = in.power;
    switch (in.link) {
        case kLinkIdentity:
            o.add("if (_CALCMU_) then _MU_ = _LINP_;");
            o.add("_ETA_ = _MEAN_;");
            break;
        case kLinkLogit:
        case kLinkCumLogit:
            // The two algebraically equal forms keep the argument of exp at or below zero. For
            // _LINP_ = 800 the first gives 1/(1+exp(-800)), which is 1, where exp(800) would
            // overflow; for -800 the second gives 0.
            o.add("if (_CALCMU_) then do; if (_LINP_ > %g) then _MU_ = 1/(1+exp(-_LINP_)); else "
                  "_MU_=exp(_LINP_)/(1+exp(_LINP_)); end;",
                  {0.0});
            o.add("_ETA_ = log(_MEAN_/(1-_MEAN_));");
            break;
        case kLinkProbit:
        case kLinkCumProbit:
            o.add("if (_CALCMU_) then _MU_ = probnorm(_LINP_);");
            o.add("_ETA_ = probit(_MEAN_);");
            break;
        case kLinkLog:
            o.add("if (_CALCMU_) then _MU_ = exp(_LINP_);");
            o.add("_ETA_ = log(_MEAN_);");
            break;
        case kLinkCloglog:
        case kLinkCumCll:
            o.add("if (_CALCMU_) then _MU_ = 1-exp(-exp(_LINP_));");
            o.add("_ETA_ = log(-log(1-_MEAN_));");
            break;
        case kLinkLoglog:
        case kLinkCumLoglog:
            o.add("if (_CALCMU_) then _MU_ = exp(-exp(-_LINP_));");
            o.add("_ETA_ = -log(-log(_MEAN_));");
            break;
        case kLinkReciprocal:
            o.add("if (_CALCMU_) then do;");
            // A value within small of zero has no usable reciprocal, so the result is set to
            // missing instead of dividing.
            o.add("if (abs(_LINP_) > %g) then _MU_ = 1/_LINP_; else _MU_ = .;", {small});
            o.add("end;");
            o.add("if (abs(_MEAN_)  > %g) then _ETA_ = 1/_MEAN_; else _ETA_  = .;", {small});
            break;
        case kLinkPowerMinus2:
            o.add("if (_CALCMU_) then do;");
            // There is no abs here, unlike in the reciprocal link: the square root needs a
            // positive argument, so negative values become missing too.
            o.add("if (_LINP_ > %g) then _MU_ = 1/sqrt(_LINP_); else _MU_=.;", {small});
            o.add("end;");
            o.add("_ETA_  = _MEAN_**(-2);");
            break;
        case kLinkPower:
            // An exponent near zero switches to the log link, since 1/p would blow up. The choice
            // is written into the program as a comparison of two constants, so both branches
            // appear in the text.
            o.add("if (abs(%g) < %g) then do;", {p, small});
            o.add("if (_CALCMU_) then _MU_ = exp(_LINP_);");
            o.add("_ETA_ = log(_MEAN_);");
            o.add("end; else do;");
            // The parentheses around the number keep a negative exponent valid: p = -2 gives
            // _LINP_**(1/(-2)).
            o.add("if (_CALCMU_) then _MU_ = _LINP_**(1/(%g));", {p});
            o.add("_ETA_ = _MEAN_**(%g);", {p});
            o.add("end;");
            break;
        case kLinkByObs:
            if (!in.v_numeric) {
                o.add("__clink = upcase(substr(left(%*s),1,4));", {in.v});
                // Each comparison yields 0 or 1 and at most one can hold, so the sum is the number
                // of the matching link. The blank in 'LOG ' keeps it distinct from 'LOGI' and
                // 'LOGL'.
                o.add("__nlink = 1*(__clink='IDEN') + 2*(__clink='LOGI') +");
                o.add("3*(__clink='PROB') + 4*(__clink='LOG ') +");
                o.add("5*(__clink='CLOG') + 6*(__clink='LOGL')+ ");
                o.add("7*(__clink='RECI') + 8*(__clink='POWM');");
                // An unrecognised name selects the identity link. The numbers made here must agree
                // with the WHEN values below.
                o.add("if (__nlink=0) then __nlink=1;");
            } else {
                // A numeric variable holds the link number itself, rounded to the nearest integer,
                // so 2.4 selects 2. Numbers outside 1 to 8 reach the OTHERWISE branch, which is
                // the identity link as well.
                o.add("__nlink = round(%*s,1);", {in.v});
            }
            // Each branch holds two statements: a do-group keeps both inside
            // their WHEN (the language takes one statement per WHEN).
            o.add("select (__nlink);");
            o.add(" when (1) do; if (_CALCMU_) then _MU_ = _LINP_;");
            o.add("_ETA_ = _MEAN_; end;");
            o.add(" when (2) do; if (_CALCMU_) then _MU_ = 1/(1+exp(-_LINP_));");
            o.add("_ETA_ = log(_MEAN_/(1-_MEAN_)); end;");
            o.add(" when (3) do; if (_CALCMU_) then _MU_ = probnorm(_LINP_);");
            o.add("_ETA_ = probit(_MEAN_); end;");
            o.add(" when (4) do; if (_CALCMU_) then _MU_ = exp(_LINP_);");
            o.add("_ETA_ = log(_MEAN_); end;");
            o.add(" when (5) do; if (_CALCMU_) then _MU_ = 1-exp(-exp(_LINP_));");
            o.add("_ETA_ = log(-log(1-_MEAN_)); end;");
            o.add(" when (6) do; if (_CALCMU_) then _MU_ = exp(-exp(-_LINP_));");
            o.add("_ETA_ = -log(-log(_MEAN_)); end;");
            o.add(" when (7) do;");
            o.add("if (_CALCMU_) then do;");
            o.add("if (abs(_LINP_) > %g) then _MU_ = 1/_LINP_;", {sing});
            o.add("else _MU_ = .;");
            o.add("end;");
            o.add("if (abs(_MEAN_)  > %g) then _ETA_ = 1/_MEAN_;", {sing});
            o.add("else _ETA_ = .; end;");
            o.add(" when (8) do;");
            o.add("if (_CALCMU_) then do;");
            o.add("if (abs(sqrt(_LINP_)) > %g) then _MU_ = 1/sqrt(_LINP_);", {sing});
            o.add("else _MU_ = .;");
            o.add("end;");
            o.add("_ETA_ = _MEAN_**(-2); end;");
            o.add(" otherwise do; if (_CALCMU_) then _MU_ = _LINP_;");
            o.add("_ETA_  = _MEAN_; end;");
            o.add("end;");
            break;
        default:  // GLOGIT and anything unknown
            // Both results are missing, and the variance and log-likelihood programs test for a
            // missing _MU_ before computing anything.
            o.add("_MU_ = .;");
            o.add("_ETA_ = .;");
            break;
    }
    o.add("run;");
}

// The first pieces of a DIST=BYOBS selection from a character variable.
// The value is left-aligned before its first four characters are taken, so
// that leading blanks do not turn a known name into an unknown one.
void byobs_distribution_number(Pieces& o, const GeneratorInput& in, bool variance) {
    if (in.v_numeric) {
        // Truncates instead of rounding, so 2.9 selects 2. The early return also skips the step
        // that turns 0 into 1, so a numeric 0 reaches the OTHERWISE branch and gives a missing
        // result.
        o.add("__ndist = int(%*s);", {in.v});
        return;
    }
    o.add("__cdist = upcase(substr(left(%*s),1,4));", {in.v});
    // Short names are matched with their trailing blanks, and four characters are just enough to
    // tell BINOMIAL (3) from BINARY (4).
    o.add("__ndist = 1*((__cdist='GAUS') or (__cdist='NORM'))+");
    o.add("2*((__cdist='POIS') or (__cdist='POI ')) +");
    o.add("3*((__cdist='BINO') or (__cdist='BIN '))+");
    o.add("4*(__cdist='BINA') + 5*((__cdist='GAMM') or (__cdist='GAM '))+");
    o.add("6*((__cdist='INVG') or (__cdist='IG  ')) +");
    o.add("7*((__cdist='NEGB') or (__cdist='NB  ')) +");
    if (variance) {
        o.add("10*((__cdist='TDIS') or (__cdist='TCEN') or (__cdist='T   '))+");
        o.add("11*(__cdist='LOGN') + 12*(__cdist='BETA') +");
        // Code 9 is left out under the same condition that drops WHEN (9) in variance_pieces; the
        // two tests belong together.
        o.add(in.censor ? "8*(__cdist='GEOM');" : "8*(__cdist='GEOM') + 9*(__cdist='EXPO');");
    } else {
        o.add("8*(__cdist='GEOM') + 9*(__cdist='EXPO') +");
        o.add("10*((__cdist='TDIS') or (__cdist='TCEN') or (__cdist='T   '))+");
        o.add("11*(__cdist='LOGN') + 12*(__cdist='BETA');");
    }
    // A name that matches nothing is treated as normal, code 1.
    o.add("if (__ndist=0) then __ndist=1;");
}

// The variance of DIST=T: DF/(DF-2), which is no variance at all for DF <= 2;
// there the text writes a missing value.
void t_variance(Pieces& o, const GeneratorInput& in, const char* lead) {
    const std::string l(lead);
    // The test is made while generating, so the program holds one assignment: 5 degrees of freedom
    // give "_VARIANCE_ = 5 / (5-2);", that is 5/3.
    if (in.t_df > 2)
        o.add((l + "_VARIANCE_ = %g / (%g-2);").c_str(), {in.t_df, in.t_df});
    else
        o.add((l + "_VARIANCE_ = .;").c_str());
}

// Writes the variance as a function of _MU_. The first fragment opens a do-group that the end
// after the switch closes, so each case must leave its own groups balanced. _PHI_ enters only for
// the negative binomial and the beta; a missing mean gives a missing variance.
void variance_pieces(Pieces& o, const GeneratorInput& in) {
    o.add("if (_MU_ = .) then _VARIANCE_ = .; else do;");
    switch (in.dist) {
        case kDistNormal:
        case kDistLognormal:
            o.add("_VARIANCE_ = 1.0;");
            break;
        case kDistPoisson:
        case kDistMultinomial:
            o.add("_VARIANCE_ = _MU_;");
            break;
        case kDistBinomial:
            // Zero trials give a missing value instead of a division by zero. The fragment stops
            // after "else", so the next one must follow directly.
            o.add("if (%*s = 0) then _VARIANCE_ = .; else ", {in.t});
            o.add("_VARIANCE_ = _MU_ * (1-_MU_)/%*s;", {in.t});
            break;
        case kDistBinary:
            o.add("_VARIANCE_ = _MU_ * (1-_MU_);");
            break;
        case kDistGamma:
        case kDistExponential:
            o.add("_VARIANCE_ = _MU_*_MU_;");
            break;
        case kDistInvGauss:
            o.add("_VARIANCE_ = (_MU_**3);");
            break;
        case kDistNegBin:
            // With _MU_ = 2 and _PHI_ = 0.5 this is 2 + 0.5*4 = 4; _PHI_ = 1 gives the geometric
            // variance.
            o.add("_VARIANCE_ = _MU_ + _PHI_ * (_MU_**2);");
            break;
        case kDistGeometric:
            o.add("_VARIANCE_ = _MU_ + (_MU_**2);");
            break;
        case kDistT:
            t_variance(o, in, "");
            break;
        case kDistBeta:
            o.add("_VARIANCE_ = _MU_ * (1-_MU_) / (1 + _PHI_);");
            break;
        case kDistByObs:
            byobs_distribution_number(o, in, true);
            // The WHEN numbers are those assigned by byobs_distribution_number and must change
            // together with them. Multinomial has no number, so it cannot be chosen per
            // observation.
            o.add("select (__ndist);");
            o.add(" when (1,11) _VARIANCE_ = 1.0;");
            o.add(" when (2) _VARIANCE_ = _MU_;");
            o.add(" when (3) if (%*s = 0) then _VARIANCE_ = .; else _VARIANCE_ =  _MU_ * (1-_MU_)/%*s;",
                  {in.t, in.t});
            o.add(" when (4) _VARIANCE_ =  _MU_ * (1-_MU_);");
            o.add(" when (5) _VARIANCE_ = _MU_*_MU_;");
            o.add(" when (6) _VARIANCE_ = (_MU_**3);");
            o.add(" when (7) _VARIANCE_ = _MU_ + _PHI_ * (_MU_**2);");
            o.add(" when (8) _VARIANCE_ = _MU_ + (_MU_**2);");
            if (!in.censor) o.add(" when (9) _VARIANCE_ = _MU_*_MU_;");
            if (in.t_df > 2)
                o.add(" when (10) _VARIANCE_ = %g/(%g-2);", {in.t_df, in.t_df});
            else
                o.add(" when (10) _VARIANCE_ = .;");
            o.add(" when (11) _VARIANCE_ = 1.0;");
            o.add(" when (12) _VARIANCE_ = _MU_ * (1-_MU_) / (1 + _PHI_);");
            o.add(" otherwise  _VARIANCE_ = .;");
            o.add("end;");
            break;
        default:
            o.add("_VARIANCE_ = 1.0;");
            break;
    }
    o.add("end;");
    o.add("run;");
}

// Writes the normal log-likelihood without its 2*pi constant, taking either _VARIANCE_ or _PHI_ as
// the scale s. The caller must have set __res__ first. With in.f, in.r and in.w all 1, a residual
// of 2 and s = 4, the result is -0.5*(log(4) + 4/4), about -1.193.
void normal_scale(Pieces& o, const GeneratorInput& in, bool variance_form) {
    const char* s = variance_form ? "_VARIANCE_" : "_PHI_";
    // The scale's name is joined into the format before add fills the numbers, so the arguments
    // follow the placeholders only. A huge residual or a tiny scale yields the floor value, which
    // keeps the log and the division below in range.
    const std::string test = std::string("if (abs(__res__) > %g) or (") + s + " < %g) then _LOGL_ = %g;";
    o.add(test.c_str(), {in.big, in.singres, in.floor});
    o.add("else do;");
    const std::string body = std::string("_LOGL_ = -0.5 * %*s * (%*s * log(") + s +
                             "/%*s) + %*s*__res__*__res__/" + s + ");";
    o.add(body.c_str(), {in.f, in.r, in.w, in.w});
    o.add("end;");
}

void binomial_text(Pieces& o, const GeneratorInput& in, bool byobs) {
    o.add("__r__ = %*s; __m__ = %*s -__r__;", {in.y, in.t});
    o.add("if (__r__<0) or (__m__<0) then _LOGL_ = %g;", {in.floor});
    o.add(byobs ? "else if (_MU_ < %g) or ((1-_MU_) < %g) then _LOGL_ = %g;"
                : "else if (_MU_ < %g) or ((1-_MU_) <%g) then _LOGL_ = %g;",
          {in.small, in.small, in.floor});
    o.add("else do;");
    o.add(" _LOGL_ =  %*s * %*s * (__r__*log(_MU_) + __m__*log(1-_MU_));", {in.f, in.w});
    o.add("end;");
}

void binary_text(Pieces& o, const GeneratorInput& in) {
    o.add("__r__ = %*s ;", {in.y});
    // Responses between 0 and 1 are accepted as well as the two end points; the formula then
    // weighs both logs.
    o.add("if (__r__<0) or (__r__>1) then _LOGL_ = %g;", {in.floor});
    o.add("else if (_MU_ < %g) or ((1-_MU_) < %g) then _LOGL_ = %g;", {in.small, in.small, in.floor});
    o.add("else do;");
    o.add(" _LOGL_ =  %*s * %*s * (__r__*log(_MU_) + (1-__r__)*log(1-_MU_));", {in.f, in.w});
    o.add("end;");
}

// Builds the value in _LOGL_ step by step: the scaled squared deviation, then log(_PHI_/w), and
// last the factor -0.5*f. For y = 2 and the rest 1, __z__ is 1 and the result is -0.5*(1/2 + 0) =
// -0.25. Terms in y alone and the 2*pi constant are left out.
void invgauss_text(Pieces& o, const GeneratorInput& in) {
    o.add("if (%*s <=%g) or (_MU_ <= %g) or (_PHI_<=%g) then _LOGL_ = %g;",
          {in.y, in.small, in.small, in.small, in.floor});
    o.add("else do; __z__ = (%*s - _MU_)/_MU_;", {in.y});
    o.add("_LOGL_ = %*s * __z__*__z__/(%*s * _PHI_);", {in.w, in.y});
    o.add("_LOGL_ = _LOGL_ + log(_PHI_/%*s);", {in.w});
    o.add("_LOGL_ = -0.5 * %*s * _LOGL_;", {in.f});
    o.add("end;");
}

// With __z__ = _PHI_*_MU_/w, adds the two lgamma terms to y*log(__z__) - (y +
// w/_PHI_)*log(1+__z__). The term lgamma(y+1) is absent, as it is free of the parameters. Zero
// responses are valid, but _PHI_ must not fall below small because it divides.
void negbin_text(Pieces& o, const GeneratorInput& in) {
    o.add("if (%*s < 0) or (_MU_ < %g) or (_PHI_< %g) then _LOGL_ = %g;",
          {in.y, in.small, in.small, in.floor});
    o.add("else do; _LOGL_ = lgamma(%*s + %*s/_PHI_)-lgamma(%*s/_PHI_);", {in.y, in.w, in.w});
    o.add("__z__ = _PHI_*_MU_/%*s;", {in.w});
    o.add("_LOGL_ = _LOGL_ + %*s*log(__z__) - (%*s + %*s/_PHI_)*log(1+__z__);", {in.y, in.y, in.w});
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    o.add("end;");
}

// The negative binomial kernel at _PHI_ = 1 without the lgamma terms. For w = 1 those would cancel
// against lgamma(y+1), so this is the full log probability: y = 1 and _MU_ = 1 give -2*log(2), the
// log of 1/4.
void geometric_text(Pieces& o, const GeneratorInput& in) {
    o.add("if (%*s < 0) or (_MU_ < %g) then _LOGL_ = %g;", {in.y, in.small, in.floor});
    o.add("else do;");
    o.add("__z__ = _MU_/%*s;", {in.w});
    o.add("_LOGL_ = %*s*log(__z__) - (%*s + %*s)*log(1+__z__);", {in.y, in.y, in.w});
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    o.add("end;");
}

void exponential_text(Pieces& o, const GeneratorInput& in) {
    if (in.censor) {
        o.add("if (%*s < %g) or (_MU_ < %g) then _LOGL_ = %g;", {in.y, in.small, in.small, in.floor});
        o.add("else do;");
        // A censored observation contributes the log of its survival probability, an uncensored
        // one the log density. For y = 2 and _MU_ = 2 these are -1 and -log(2)-1, about -1.693,
        // before the multipliers.
        o.add("if (_CENSOR_ > 0) then _LOGL_ = -%*s/_MU_;", {in.y});
        o.add(" else _LOGL_ = -log(_MU_) - %*s /_MU_;", {in.y});
        o.add("_LOGL_ = %*s * %*s * _LOGL_; end;", {in.f, in.w});
        return;
    }
    // At w = 1 the general form below reduces to -log(_MU_) - y/_MU_. Writing it separately avoids
    // log(y), so a zero response is still valid here, while the general branch gives it the floor.
    o.add("if (%*s = 1) then do;", {in.w});
    o.add("if (_MU_ < %g) then _LOGL_=%g; else _LOGL_=-log(_MU_)-%*s/_MU_;", {in.small, in.floor, in.y});
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    o.add("end; else do;");
    o.add("if (%*s < %g) or (_MU_ < %g) then _LOGL_ = %g;", {in.y, in.small, in.small, in.floor});
    o.add("else do; __z__ = %*s * %*s /_MU_;", {in.w, in.y});
    o.add("if (__z__ < %g) then _LOGL_ = %g;", {in.small, in.floor});
    o.add("else do;");
    o.add("_LOGL_ = %*s * log(__z__) -__z__-log(%*s)-lgamma(%*s);", {in.w, in.y, in.w});
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    // Closes three groups: the one for w other than 1, the one past the range test and the one
    // past the __z__ test.
    o.add("end; end; end;");
}

void t_text(Pieces& o, const GeneratorInput& in) {
    o.add("__res__=(%*s - _MU_);", {in.y});
    o.add("if (abs(__res__) > %g) or (_PHI_ < %g) then _LOGL_ = %g;", {in.big, in.singres, in.floor});
    o.add("else do;");
    // With 3 degrees of freedom the factor (df+1)/2 is 2 and the lgamma terms are a constant, so
    // the shorter text needs no lgamma calls at run time.
    if (std::fabs(in.t_df - 3.0) < in.sing) {
        // log(2 / (pi sqrt(3))), the constant of the t density with 3 degrees of freedom.
        o.add("_LOGL_= -0.5*log(_PHI_/%*s) + %g -2*log(1+ %*s/3*__res__*__res__/_PHI_);",
              {in.w, -1.0008888496235098, in.w});
    } else {
        // __z__ collects the part that does not involve the residual; the next statement adds the
        // part that does.
        o.add("__z__ = -0.5*log(_PHI_/%*s) + lgamma((%g + 1)/2)-lgamma(%g/2)-0.5*log(%g * %g);",
              {in.w, in.t_df, in.t_df, 3.141592653589793, in.t_df});
        o.add("_LOGL_= -((%g +1)/2) * log(1+ %*s/%g * __res__*__res__/_PHI_) + __z__;",
              {in.t_df, in.w, in.t_df});
    }
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    o.add("end;");
}

// Adds lgamma(z) - lgamma(mu*z) - lgamma((1-mu)*z) and the two terms in log(y) and log(1-y), with
// z = _PHI_/w. Where the argument of a log would fall below s, the log is replaced by its tangent
// at s, log(s) + (x-s)/s, which joins smoothly at x = s and stays finite at 0.
void beta_text(Pieces& o, const GeneratorInput& in) {
    const double s = in.small;
    o.add(" __z__ = _PHI_/%*s;", {in.w});
    o.add("__x1__ = lgamma(__z__); ");
    o.add("__x3__ = lgamma(_MU_*__z__);");
    o.add("__x5__ = lgamma((1-_MU_)*__z__);");
    // This must come before the comparisons with __logeps__: a missing value compares below any
    // number and would otherwise enter the tangent branch.
    o.add("if (__x1__=.) or (__x3__=.) or  (__x5__=.) then _LOGL_ = %g;", {in.floor});
    o.add("else do;");
    o.add("__logeps__=log(%g);", {s});
    // __x1__ is already a log, so it is compared with log(s); the tangent needs the gamma value
    // itself, which is computed only in this branch.
    o.add("if (__x1__ < __logeps__) then do;");
    o.add("__x2__ = gamma(__z__);");
    o.add("_LOGL_ = log(%g) + (__x2__-%g)/%g;", {s, s, s});
    o.add("end;");
    o.add("else do; _LOGL_ =  __x1__; end;");
    o.add("_LL0_ = _LOGL_;");
    o.add("if (__x3__< __logeps__)  then do;");
    o.add("__x4__ = gamma(_MU_*__z__);");
    o.add("_LL1_ =  log(%g) + (__x4__-%g)/%g;", {s, s, s});
    o.add("end;");
    o.add("else do; _LL1_ =  __x3__; end;");
    o.add(" _LOGL_ =  _LOGL_ - _LL1_;");
    o.add("_LOGL1_ = _LOGL_;");
    o.add("if (__x5__<__logeps__)  then do;");
    o.add("__x6__ = gamma((1-_MU_)*__z__);");
    o.add("_LL2_ =  log(%g) + (__x6__-%g)/%g;", {s, s, s});
    o.add("end;");
    o.add("else do; _LL2_ = __x5__; end;");
    o.add("_LOGL_ = _LOGL_ - _LL2_;");
    o.add("_LOGL2_ = _LOGL_;");
    // With s = 0.01, y = 0.005 gives log(0.01) - 0.5, about -5.105. The pair below does the same
    // for 1-y, so responses of exactly 0 or 1 still give finite logs.
    o.add("if (%*s < %g) then _logy_ = log(%g) + (%*s-%g)/%g;", {in.y, s, s, in.y, s, s});
    o.add("else  _logy_ = log(%*s);", {in.y});
    o.add("if (%*s > 1-%g) then _log1my_ = log(%g) + ((1-%*s)-%g)/%g;", {in.y, s, s, in.y, s, s});
    o.add("else _log1my_ = log(1-%*s);", {in.y});
    o.add("_Z1_=(_MU_*__z__-1);");
    o.add("_Z2_=((1-_MU_)*__z__ -1);");
    o.add("_LOGL_ = _LOGL_ + (_MU_*__z__-1)*_logy_  + ((1-_MU_)*__z__ -1)*_log1my_;");
    o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
    o.add("end;");
}

// Writes _LOGL_ for one observation. Missing inputs are tested first, because a missing _MU_ would
// also pass the "below small" tests and come out as the floor instead of missing. The do-group
// opened here is closed after the switch.
void loglik_pieces(Pieces& o, const GeneratorInput& in) {
    o.add("if (_MU_=.) or (_LINP_=.) then _LOGL_ = .;");
    o.add("else do;");
    // With LAPLACE or QUAD and a variance assigned by the user's statements, the normal and
    // lognormal cases use _VARIANCE_ as the scale; otherwise, and in the per-observation
    // selection, they use _PHI_.
    const bool integral = in.method == kMethodLaplace || in.method == kMethodQuad;
    switch (in.dist) {
        case kDistNormal:
        case kDistLognormal:
            o.add("__res__=(%*s - _MU_);", {in.y});
            normal_scale(o, in, integral && in.user_variance);
            break;
        case kDistPoisson:
            o.add("if (_MU_ < %g) or (_MU_ > %g) then _LOGL_ = %g;", {in.small, in.big, in.floor});
            // The log of y factorial is left out: y = 3 and _MU_ = 2 with unit multipliers give
            // 3*log(2) - 2, about 0.079.
            o.add("else _LOGL_ = %*s * %*s * (%*s*log(_MU_) - _MU_);", {in.f, in.w, in.y});
            break;
        case kDistBinomial:
            binomial_text(o, in, false);
            break;
        case kDistBinary:
            binary_text(o, in);
            break;
        case kDistGamma:
            o.add("if (%*s < %g) or (_MU_ <  %g) or (_PHI_ < %g) then _LOGL_ = %g;",
                  {in.y, in.small, in.small, in.small, in.floor});
            o.add("else do;");
            // __z__ is the response over the gamma scale, with shape w/_PHI_. It needs its own
            // test, since a small y over a large _MU_ can fall below small although both passed
            // the first one. With w and _PHI_ at 1 the result equals the exponential log density.
            o.add("__z__ = %*s * %*s / _PHI_/_MU_;", {in.w, in.y});
            o.add("if (__z__ < %g) then _LOGL_ = %g;", {in.small, in.floor});
            o.add("else do;");
            o.add("_LOGL_ = %*s/_PHI_*log(__z__)-__z__-log(%*s)-lgamma(%*s/_PHI_);", {in.w, in.y, in.w});
            o.add("_LOGL_ = %*s * _LOGL_; end;", {in.f});
            o.add("end;");
            break;
        case kDistInvGauss:
            invgauss_text(o, in);
            break;
        case kDistNegBin:
            negbin_text(o, in);
            break;
        case kDistGeometric:
            geometric_text(o, in);
            break;
        case kDistExponential:
            exponential_text(o, in);
            break;
        case kDistT:
            t_text(o, in);
            break;
        case kDistBeta:
            beta_text(o, in);
            break;
        case kDistByObs:
            byobs_distribution_number(o, in, false);
            o.add("select (__ndist);");
            o.add(" when (1,11) do;");
            o.add("__res__=(%*s - _MU_);", {in.y});
            normal_scale(o, in, false);
            o.add("end;");
            o.add(" when (2) do;");
            o.add("if (_MU_ < %g) or (_MU_ > %g) then _LOGL_ = %g;", {in.sing, in.big, in.floor});
            o.add("else _LOGL_ = %*s * %*s * (%*s*log(_MU_) - _MU_);", {in.f, in.w, in.y});
            o.add("end;");
            o.add(" when (3) do;");
            binomial_text(o, in, true);
            o.add("end;");
            o.add(" when (4) do;");
            binary_text(o, in);
            o.add("end;");
            o.add(" when (5) do;");
            o.add("if (%*s <=%g) or (_MU_ <= %g) or (_PHI_ <=%g) then _LOGL_ = %g;",
                  {in.y, in.small, in.small, in.small, in.floor});
            o.add("else do;");
            o.add("__z__ = %*s * %*s / _PHI_/_MU_;", {in.w, in.y});
            o.add("if (__z__ <= %g) then _LOGL_ = %g;", {in.small, in.floor});
            o.add("else do;");
            o.add("_LOGL_ = %*s/_PHI_*log(__z__)-__z__-log(%*s)-lgamma(%*s/_PHI_);", {in.w, in.y, in.w});
            o.add("_LOGL_ = %*s * _LOGL_; end;", {in.f});
            o.add("end;");
            o.add("end;");
            o.add(" when (6) do;");
            invgauss_text(o, in);
            o.add("end;");
            o.add(" when (7) do;");
            negbin_text(o, in);
            o.add("end;");
            o.add(" when (8) do;");
            geometric_text(o, in);
            o.add("end;");
            o.add(" when (9) do;");
            exponential_text(o, in);
            o.add("end;");
            o.add(" when (10) do;");
            t_text(o, in);
            o.add("end;");
            o.add(" when (12) do;");
            // Unlike beta_text, this branch gives the floor to responses or means within small of
            // 0 or 1, so it can take the logs and lgamma values directly.
            o.add("if (%*s < %g) or (%*s > 1-%g) or (_MU_ < %g)or (_MU_ > 1-%g) or (_PHI_< %g) then _LOGL_ = %g;",
                  {in.y, in.small, in.y, in.small, in.small, in.small, in.small, in.floor});
            o.add("else do; __z__ = _PHI_/%*s;", {in.w});
            o.add("_LOGL_ = lgamma(__z__)-lgamma(_MU_*__z__)-lgamma((1-_MU_)*__z__);");
            o.add("_LOGL_ = _LOGL_ + (_MU_*__z__-1)*log(%*s)  + ((1-_MU_)*__z__ -1)*log(1-%*s);",
                  {in.y, in.y});
            o.add("_LOGL_ = %*s * _LOGL_;", {in.f});
            o.add("end;");
            o.add("end;");
            // Reached by numeric codes outside 1 to 12; unknown names were already mapped to 1.
            o.add(" otherwise  _LOGL_ = .;");
            o.add("end;");
            break;
        default:  // multinomial and anything unknown: nothing between the header and its end
            break;
    }
    o.add("end;");
    o.add("run;");
}


// Writes the pieces into the statement input; 8 when it cannot take text.
int32_t submit(const Pieces& o, int32_t done) {
    // All checks come before the first fragment is sent, so a refusal with 8 leaves no partial
    // program in the input.
    const abi::StatementListRecord* list = parse_list();
    if (list == nullptr || list->parse_status != 0 || list->current == nullptr) return 8;
    void* input = hostGetStatementInput(nullptr, nullptr);
    if (input == nullptr || hostStatementInputBusy(input) != 0) return 8;
    // The order of the list is the order of the program, and done is returned unchanged
    // afterwards.
    for (const std::string& p : o.pieces()) hostSubmitStatement(input, p.data(), int32_t(p.size()));
    return done;
}

}  // namespace

// Gathers the settings shared by the three generators. Where the bounds or a name are null, the
// fields keep the values a new GeneratorInput has. The selecting variable in.v is not set here,
// because it differs between link and distribution.
GeneratorInput generator_input(const PelFitContext* ctx) {
    GeneratorInput in;
    in.dist = ctx->dist;
    in.link = ctx->link;
    in.method = ctx->method;
    in.user_variance = ctx->specials != nullptr && ctx->specials->variance_assigned != 0;
    in.censor = ctx->sym_censor != nullptr;
    if (ctx->bounds != nullptr) {
        in.small = ctx->bounds->small;
        in.big = ctx->bounds->big;
        in.floor = ctx->bounds->floor;
    }
    in.sing = ctx->singular;
    in.singres = ctx->singres;
    in.power = ctx->link_exponent;
    in.t_df = ctx->t_df;
    // A numeric response is read under its own name; a character one through "__Y__".
    if (ctx->response_name != nullptr) in.y = ctx->response_name;
    if (ctx->trials_name != nullptr) in.t = ctx->trials_name;
    return in;
}

// Returns what gen_link_code would submit for the same input, as one string; the two functions
// below do so for the variance and the log-likelihood.
std::string link_text(const GeneratorInput& in) {
    Pieces o;
    link_pieces(o, in);
    return o.text();
}
std::string variance_text(const GeneratorInput& in) {
    Pieces o;
    variance_pieces(o, in);
    return o.text();
}
std::string loglik_text(const GeneratorInput& in) {
    Pieces o;
    loglik_pieces(o, in);
    return o.text();
}

int32_t gen_link_code(PelFitContext* ctx, HostProgram*) {
    GeneratorInput in = generator_input(ctx);
    if (ctx->link_var_name != nullptr) {
        // For the link program in.v is the link variable; the other two generators put the
        // distribution variable in the same field, so an input must not be shared between them.
        in.v = ctx->link_var_name;
        in.v_numeric = ctx->link_var_numeric != 0;
    }
    Pieces o;
    link_pieces(o, in);
    // Success is -2 here but -1 in the other two generators, while 8 is the common refusal code.
    return submit(o, -2);
}

int32_t gen_variance_code(PelFitContext* ctx, HostProgram*) {
    GeneratorInput in = generator_input(ctx);
    if (ctx->dist_var_name != nullptr) {
        in.v = ctx->dist_var_name;
        in.v_numeric = ctx->dist_var_numeric != 0;
    }
    Pieces o;
    variance_pieces(o, in);
    return submit(o, -1);
}

int32_t gen_loglik_code(PelFitContext* ctx, HostProgram*) {
    GeneratorInput in = generator_input(ctx);
    if (ctx->dist_var_name != nullptr) {
        in.v = ctx->dist_var_name;
        in.v_numeric = ctx->dist_var_numeric != 0;
    }
    Pieces o;
    loglik_pieces(o, in);
    return submit(o, -1);
}

}  // namespace ovr::peltrax
