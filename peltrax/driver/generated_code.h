// Programming-statement text for the built-in inverse link and link, variance
// function and log likelihood of one observation. Each generator writes its
// text into the host's statement input piece by piece; the caller compiles it
// into the same program as the user's statements.
#pragma once

#include <cstdint>
#include <string>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// What the generators read of the fit context.
struct GeneratorInput {
    int32_t dist = kDistNormal;
    int32_t link = kLinkIdentity;
    int32_t method = kMethodNone;
    bool user_variance = false;  // the statements assign _VARIANCE_
    bool censor = false;         // the statements use _CENSOR_
    double small = 1e-13, big = 1.3407807929942596e+154, floor = -1e+20;
    double sing = 1.110223024625157e-12, singres = 1.110223024625157e-12;
    double power = 1.0;  // LINK=POWER exponent
    double t_df = 3.0;
    // Names of the program variables the text reads.
    std::string y = "__Y__", w = "__W__", f = "__F__", t = "__T__", r = "_REMLFAC_";
    // DIST=BYOBS or LINK=BYOBS variable: name and whether it is numeric.
    std::string v;
    bool v_numeric = true;
};

GeneratorInput generator_input(const PelFitContext* ctx);

// Each returns -2 (link) or -1 (variance, log likelihood) after writing, 8
// when the statement input cannot take text (nothing written).
int32_t gen_link_code(PelFitContext* ctx, HostProgram* program);
int32_t gen_variance_code(PelFitContext* ctx, HostProgram* program);
int32_t gen_loglik_code(PelFitContext* ctx, HostProgram* program);

// The texts themselves, as the generators submit them (pieces concatenated).
std::string link_text(const GeneratorInput& in);
std::string variance_text(const GeneratorInput& in);
std::string loglik_text(const GeneratorInput& in);

}  // namespace ovr::peltrax
