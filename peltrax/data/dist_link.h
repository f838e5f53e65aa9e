// Distribution and link codes taken from data values (DIST=BYOBS, LINK=BYOBS).
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

inline constexpr int32_t kDistUnknown = 17;
inline constexpr int32_t kLinkUnknownNumber = 17;
inline constexpr int32_t kLinkUnknownText = 99;

// One value of a distribution or link variable: a number, or a text with its
// current and defined lengths. `cell` is the program cell of a link variable
// the statements create (its default is written there).
struct ByObsValue {
    uint8_t numeric;
    uint8_t computed;
    double number;
    const char* text;
    int64_t length;
    int64_t defined_length;
    double* cell;
};

// Codes of one numeric value: the value tested as a double before it is
// converted, so NaN, infinities and huge values give the unknown code.
int32_t dist_from_number(double v);
int32_t link_from_number(double v);
// Codes of a text: left-justified, upper-cased, compared with each word over
// the word's own length in table order.
int32_t dist_from_text(const char* text, int64_t length);
int32_t link_from_text(const char* text, int64_t length);
int32_t dist_from_value(const ByObsValue& v);
int32_t link_from_value(const ByObsValue& v);
// The default link of a distribution code, 0 when it has none.
int32_t default_link_of(int32_t dist);

// Both codes of the current observation. 0: usable; non-zero: skip the
// group. Ends the step with 3000 for a distribution or link that cannot be
// used per observation.
int32_t obs_dist_link_codes(PelFitContext* ctx, const ByObsValue* dist, const ByObsValue* link, int32_t* dist_out,
                            int32_t* link_out);

}  // namespace ovr::peltrax
