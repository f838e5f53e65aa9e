/*
 * Turns the distribution and link values of one observation into integer codes and decides whether
 * the group can be fitted with them. Numbers are range-checked and truncated; texts are normalised
 * and looked up by prefix in two word tables. obs_dist_link_codes settles the distribution first,
 * because a computed link is derived from it, and only then the link. Input it turns down either
 * gives a non-zero return after a message or ends the procedure. The only state written is the two
 * output codes and, for a computed link, its program cell.
 */
#include "peltrax/data/dist_link.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_messages.h"

namespace ovr::peltrax {
namespace {

// `text` is a prefix in upper case; a trailing blank in it is compared too, so it demands that the
// value's word end there.
struct Word {
    const char* text;
    int32_t code;
};

// The first match wins, so a word that begins another one with a different code would have to
// follow it. "BIN " keeps its blank so that BINA can still reach 4.
constexpr Word kDistWords[] = {
    {"GAUS", 1}, {"NORM", 1}, {"POIS", 2}, {"POI", 2},  {"BINO", 3}, {"BIN ", 3}, {"BINA", 4},
    {"GAMM", 5}, {"GAM", 5},  {"INVG", 6}, {"IG", 6},   {"NEGB", 7}, {"NB", 7},   {"GEOM", 8},
    {"EXPO", 9}, {"TCEN", 10}, {"TDIS", 10}, {"T", 10}, {"LOGN", 11}, {"BETA", 12}, {"WEIB", 13},
    {"MULT", 14}};
// "LOG " matches "log" because the field is blank-filled, while "logit" goes to LOGI and "loglog"
// to LOGL.
constexpr Word kLinkWords[] = {{"IDEN", 1}, {"LOGI", 2}, {"PROB", 3}, {"LOG ", 4},  {"CLOG", 5},
                               {"LOGL", 6}, {"RECI", 7}, {"POWM", 8}, {"POM ", 9},  {"CUMP", 10},
                               {"CUML", 11}, {"CUMC", 12}, {"SPEC", 15}};

constexpr int kTextWidth = 32;

// The value left-justified and upper-cased in a blank-filled field.
void normalise(const char* text, int64_t length, char* out) {
    std::memset(out, ' ', kTextWidth);
    int64_t i = 0;
    while (i < length && text[i] == ' ') ++i;
    // Characters past the field width are dropped, and `out` gets no terminating null, so it must
    // be compared by length. An empty or blank value leaves the field all blank, which matches no
    // word.
    for (int64_t j = 0; i < length && j < kTextWidth; ++i, ++j)
        out[j] = char(std::toupper(static_cast<unsigned char>(text[i])));
}

template <size_t N>
int32_t match(const Word (&words)[N], const char* text, int64_t length, int32_t none) {
    char field[kTextWidth];
    normalise(text, length, field);
    for (const Word& w : words)
        if (std::memcmp(field, w.text, std::strlen(w.text)) == 0) return w.code;
    return none;
}

const char* dist_display(int32_t code) {
    switch (code) {
        case 13:
            return "Weibull";
        case 14:
            return "Multinomial";
        case 15:
            return "Multivariate";
        default:
            return "UNKNOWN";
    }
}

// Names only codes the per-observation check rejects; 1 to 8 pass it and are not displayed. Both
// unknown codes, 17 and 99, fall to the default.
const char* link_display(int32_t code) {
    switch (code) {
        case 9:
            return "Power of Mean";
        case 10:
            return "Cumulative Probit";
        case 11:
            return "Cumulative Logit";
        case 12:
            return "Cumulative Compl. Log-log";
        case 13:
            return "Cumulative Log-log";
        case 14:
            return "Generalized Logit";
        case 15:
            return "Mixture";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

int32_t dist_from_number(double v) {
    // Range first: a NaN, an infinity or a huge value has no integer.
    if (!(v >= 1.0 && v < 15.0)) return kDistUnknown;
    // The fraction is cut off: 3.7 gives 3, and 14.9 gives 14, the largest code a number can
    // yield.
    return int32_t(v);
}

int32_t link_from_number(double v) {
    if (!(v >= 1.0 && v < 16.0)) return kLinkUnknownNumber;
    return int32_t(v);
}

int32_t dist_from_text(const char* text, int64_t length) { return match(kDistWords, text, length, kDistUnknown); }
int32_t link_from_text(const char* text, int64_t length) {
    return match(kLinkWords, text, length, kLinkUnknownText);
}

int32_t dist_from_value(const ByObsValue& v) {
    return v.numeric ? dist_from_number(v.number) : dist_from_text(v.text, v.length);
}
int32_t link_from_value(const ByObsValue& v) {
    return v.numeric ? link_from_number(v.number) : link_from_text(v.text, v.length);
}

// For example, the text "poisson" gives distribution 2, whose default is 4, the code "LOG " has
// among the link words.
int32_t default_link_of(int32_t dist) {
    switch (dist) {
        case 1:
        case 10:
        case 11:
        case 16:
            return 1;
        case 2:
        case 5:
        case 7:
        case 8:
        case 9:
        case 13:
            return 4;
        case 3:
        case 4:
        case 12:
            return 2;
        case 6:
            return 8;
        default:
            return 0;
    }
}

int32_t obs_dist_link_codes(PelFitContext* ctx, const ByObsValue* dist, const ByObsValue* link, int32_t* dist_out,
                            int32_t* link_out) {
    int32_t d = ctx->dist;
    if (dist != nullptr) {
        // The variable's defined length is tested, not the value's: "T" in a variable of length 8
        // passes, "POI" in one of length 3 does not.
        if (!dist->numeric && dist->defined_length < 4) {
            hostIssueMessage(kCataloguePeltrax, msg::kByObsDistShort);
            return 1;
        }
        d = dist_from_value(*dist);
        if (d == 13 || d == 14 || d == kDistUnknown) {
            *dist_out = d;
            hostIssueMessage(kCataloguePeltrax, datamsg::kDistNotPerObs, dist_display(d));
            exit_procedure(kStepModelError, 0, ctx->program);
        }
    }
    *dist_out = d;
    if (link == nullptr) {
        *link_out = ctx->link;
        return 0;
    }
    if (link->computed) {
        // Without a distribution code there is no default to look up, so *link_out keeps what the
        // caller put there.
        if (d == 0) return 0;
        const int32_t l = default_link_of(d);
        if (l == 0) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDistNotPerObs, dist_display(d));
            // d is not 0 here, so returning it tells the caller to skip the group.
            return d;
        }
        if (link->cell != nullptr) *link->cell = double(l);
        // The caller reads the code too (an identity link moves the offset).
        *link_out = l;
        return 0;
    }
    if (!link->numeric && link->defined_length < 4) {
        hostIssueMessage(kCataloguePeltrax, msg::kByObsLinkShort);
        return 1;
    }
    const int32_t l = link_from_value(*link);
    *link_out = l;
    // Codes 9 to 15 are known links but still refused here, as are 17 and 99.
    if (l >= 1 && l <= 8) return 0;
    hostIssueMessage(kCataloguePeltrax, datamsg::kLinkNotPerObs, link_display(l));
    // No return follows, so this relies on exit_procedure not coming back.
    exit_procedure(kStepModelError, 0, ctx->program);
}

}  // namespace ovr::peltrax
