// The MODEL and CLASS statements: distribution, link, response, degrees of
// freedom and the display requests of the fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "peltrax/driver/statement_parts.h"
#include "common/levelize/model_desc.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax::stmt {
namespace {

int32_t default_link(int32_t dist) {
    switch (dist) {
        case kDistPoisson:
        case kDistGamma:
        case kDistNegBin:
        case kDistGeometric:
        case kDistExponential:
            return kLinkLog;
        case kDistBinomial:
        case kDistBinary:
        case kDistBeta:
            return kLinkLogit;
        case kDistInvGauss:
            return kLinkPowerMinus2;
        case kDistMultinomial:
            return kLinkCumLogit;
        default:
            return kLinkIdentity;
    }
}

// A BYOBS variable must be in the data set or assigned by the statements.
struct ByObsVariable {
    ::ProgramSymbol* symbol = nullptr;
    const char* name = nullptr;
    bool numeric = true;
};

ByObsVariable byobs_variable(PelFitContext* ctx, const abi::StatementNode* m, int slot) {
    ByObsVariable out;
    const std::vector<int32_t> codes = slot_codes(m, slot);
    if (codes.empty()) return out;
    const std::string name = code_name(ctx, m, codes[0]);
    ::ProgramSymbol* s = find_var(ctx, name.c_str());
    HostVarDescriptor* d = nullptr;
    if (codes[0] >= 1 && hostGetVariableDescriptor(ctx->input, codes[0], &d) == 0 && d != nullptr) {
        out.numeric = d->type == kHostVarNumeric;
    } else if (assigned(s)) {
        out.numeric = s->type == kProgTypeNumeric;
    } else {
        hostIssueMessage(kCataloguePeltrax, msg::kUnknownName, int32_t(name.size()), name.c_str(), "MODEL");
        fail(ctx, m, kStepModelError);
    }
    if (s != nullptr) s->marks = uint8_t(s->marks & ~0x80);
    auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
    std::memcpy(text, name.data(), name.size());
    out.symbol = s;
    out.name = text;
    return out;
}

// The response's levels. A numeric response of a binary or multinomial
// model that CLASS does not list joins the CLASS variables, as a character
// one does, when the model is multinomial or the response has options, so
// its levels are read, ordered and named like theirs (a numeric binary
// response without options stays the indicator of the value 1). The MODEL
// statement's ORDER=, DESCENDING and REFERENCE= go into the response's class
// entry; its levels keep their order (the reference level is not moved to
// the end) and the levelization finds the reference level's position.
void settle_response_levels(PelFitContext* ctx, const abi::StatementNode* m, HostVarDescriptor* var, bool options,
                            int32_t dist) {
    ResponseSpec* r = ctx->response;
    const bool categorical = dist == kDistBinary || dist == kDistMultinomial || dist == kDistByObs;
    if (!categorical && !r->is_class) {
        if (options) {
            hostIssueMessage(kCataloguePeltrax, msg::kResponseOptionsIgnored);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
            r->descending = r->event_kind = r->ref_kind = r->order = 0;
        }
        return;
    }
    if (!r->is_class && var != nullptr && var->type == kHostVarNumeric &&
        (dist == kDistMultinomial || (dist == kDistBinary && options))) {
        fx::ModelVarEntry e;
        e.name = std::string(var->name, size_t(var->name_length));
        e.numeric = true;
        e.var = var;
        ctx->model->class_vars.push_back(std::move(e));
        r->is_class = 1;
        r->class_index = int32_t(ctx->model->class_vars.size()) - 1;
    }
    if (!r->is_class || r->class_index < 0) return;
    if (dist == kDistMultinomial && r->event_kind != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kEventWithMultinomial);
        r->event_kind = 0;
    }
    if (dist == kDistMultinomial && ctx->cumulative && r->ref_kind != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kReferenceWithCumulative);
        r->ref_kind = 0;
    }
    fx::ModelVarEntry& e = ctx->model->class_vars[size_t(r->class_index)];
    if (r->descending) e.descending = 1 - e.descending;
    static constexpr int32_t kOrders[] = {0, levelize::kOrderData, levelize::kOrderFormatted, levelize::kOrderFreq,
                                         levelize::kOrderInternal};
    if (r->order >= 1 && r->order <= 4) e.order = kOrders[r->order];
    if (r->ref_kind != 0) {
        e.ref_level = r->ref_kind == 1 ? fx::kRefFirst : r->ref_kind == 2 ? fx::kRefLast : fx::kRefGiven;
        if (r->ref_kind == 3 && r->ref_text != nullptr) e.ref_text = r->ref_text;
    }
    e.keep_position = 1;
    (void)m;
}

// STDCOEF, CENTER and NOCENTER. The standardized coefficients are those of
// the design columns (x - mean) / sd; the integral approximations refuse
// them. The columns are centred unless NOCENTER asks otherwise (STDCOEF and
// CENTER centre whatever NOCENTER says), except under EMPIRICAL=FIROEEQ,
// whose leverages are those of the columns as given; a multinomial response
// has neither.
void centring_options(PelFitContext* ctx, const abi::StatementNode* m, int32_t dist) {
    namespace ms = slots::model;
    const bool stdcoef = abi::node_flag(m, ms::kFlagStdcoef);
    ctx->standardized_coefficients = ctx->centre_design = 0;
    if (ctx->method == kMethodLaplace || ctx->method == kMethodQuad) {
        if (stdcoef) {
            hostIssueMessage(kCataloguePeltrax, msg::kScoringMethod, "STDCOEF",
                             ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD");
            fail(ctx, m, kStepModelError);
        }
        return;
    }
    if (dist == kDistMultinomial) return;
    ctx->standardized_coefficients = stdcoef ? 1 : 0;
    ctx->centre_design =
        stdcoef || abi::node_flag(m, ms::kFlagCenter) || !abi::node_flag(m, ms::kFlagNocenter) ? 1 : 0;
    // The empirical kind is kept one higher: FIROEEQ (4) is 5.
    constexpr uint8_t kEmpiricalFiroeeq = 5;
    if (ctx->centre_design && ctx->empirical_covariance == kEmpiricalFiroeeq) {
        hostIssueMessage(kCataloguePeltrax, msg::kCentringFiroeeq);
        ctx->centre_design = 0;
    }
}

}  // namespace

// The CLASS statement's TRUNCATE: the levels are cut to its width (16 when
// no number is given) instead of each variable's own.
// (Its options live on the procedure's node.)
void class_truncate(PelFitContext* ctx, const abi::StatementNode* proc) {
    if (proc == nullptr || !abi::node_flag(proc, slots::proc::kFlagClassTruncate)) return;
    double width = 0;
    const bool given = slot_number(proc, slots::proc::kSlotClassTruncate, &width);
    fx::apply_class_level_widths(*ctx->model, fx::class_truncate_option(given, width));
}

// The CLASS statement's REF= options: the global one after the slash is the
// model's default and every CLASS variable's reference level; one after a
// variable's name sets that variable's. The levelization finds the level and
// moves it last, where the design's codings put the reference.
void class_reference_levels(PelFitContext* ctx, const abi::StatementNode* proc) {
    namespace ps = slots::proc;
    if (proc == nullptr) return;
    fx::apply_class_references(*ctx->model, *proc,
                               {ps::kSlotClassRefPositions, ps::kSlotClassRefKinds, ps::kSlotClassRefTexts,
                                ps::kSlotClassGlobalRef});
}

void model_statement(PelFitContext* ctx, const abi::StatementNode* m) {
    namespace ms = slots::model;
    SpecialVarFlags* sp = ctx->specials;
    ctx->no_intercept = abi::node_flag(m, ms::kFlagNoint);
    double v = 0;
    ctx->ddfm = slot_number(m, ms::kSlotDdfm, &v) ? int32_t(v) : -1;
    ctx->kr_variant = ctx->ddfm >= 5 && abi::node_flag(m, ms::kFlagKrVariant) ? 1 : 0;
    const std::vector<double> ddf = slot_doubles(m, ms::kSlotDdf);
    ctx->ddf_count = ddf.size();
    ctx->ddf = proc_new<double>(ctx, std::max<int64_t>(1, int64_t(ddf.size())));
    for (size_t k = 0; k < ddf.size(); ++k) ctx->ddf[k] = ddf[k] < 0 ? fx::missing_value() : ddf[k];
    ctx->t_df = slot_number(m, ms::kSlotTdf, &v) ? v : 3.0;
    ctx->start_linear_predictor = slot_number(m, ms::kSlotReflinp, &v) ? v : fx::missing_value();
    // LWEIGHT=: the rows of the Type 1 to 3 hypotheses come from the
    // unweighted cross-products of the design whatever the value.
    if (slot_of(m, ms::kSlotLweight) != nullptr)
        hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, "LWEIGHT=");
    // ZETA=: the smallest pivot of the Type 2 and 3 hypotheses.
    if (ctx->bounds != nullptr && slot_number(m, ms::kSlotZeta, &v) && v > 0) ctx->bounds->zeta = v;
    ctx->has_trials = slot_of(m, ms::kSlotTrials) != nullptr;
    if (ctx->has_trials) {
        // Events/trials: the generated texts read the trials under its own name.
        const std::vector<int32_t> t = slot_codes(m, ms::kSlotTrials);
        if (!t.empty()) {
            const std::string name = code_name(ctx, m, t[0]);
            auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
            std::memcpy(text, name.data(), name.size());
            ctx->trials_name = text;
            ctx->trials_var = t[0];
        }
    }
    ctx->has_offset = slot_of(m, ms::kSlotOffset) != nullptr;
    if (const std::vector<int32_t> o = slot_codes(m, ms::kSlotOffset); !o.empty()) {
        const std::string name = code_name(ctx, m, o[0]);
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(name.size()) + 1));
        std::memcpy(text, name.data(), name.size());
        ctx->offset_name = text;
        ctx->offset_var = o[0];
    }
    if (const std::vector<int32_t> o = slot_codes(m, ms::kSlotObsWeight); !o.empty()) {
        ctx->obs_weight_name = proc_name(ctx, code_name(ctx, m, o[0]));
        ctx->obs_weight_var = o[0];
    }
    // Response.
    const std::vector<int32_t> resp = slot_codes(m, ms::kSlotResponse);
    if (resp.empty()) {
        hostIssueMessage(kCataloguePeltrax, msg::kNoResponse);
        fail(ctx, m, kStepModelError);
    }
    const std::string rname = code_name(ctx, m, resp[0]);
    ::ProgramSymbol* rsym = find_var(ctx, rname.c_str());
    ctx->sym_y = rsym;
    ctx->response_var = resp[0];
    if (resp[0] < 1 && !assigned(rsym)) {
        hostIssueMessage(kCataloguePeltrax, msg::kResponseUnknown, int32_t(rname.size()), rname.c_str());
        fail(ctx, m, kStepModelError);
    }
    bool response_is_class = false;
    int32_t class_index = -1;
    for (size_t i = 0; i < ctx->model->class_vars.size(); ++i)
        if (fx::names_equal(ctx->model->class_vars[i].name, rname)) {
            response_is_class = true;
            class_index = int32_t(i);
        }
    bool character = rsym != nullptr && rsym->type != kProgTypeNumeric;
    HostVarDescriptor* response_var = nullptr;
    if (HostVarDescriptor* d = nullptr;
        resp[0] >= 1 && hostGetVariableDescriptor(ctx->input, resp[0], &d) == 0 && d != nullptr) {
        character = d->type != kHostVarNumeric;
        response_var = d;
    }
    // A character response is categorical whether or not CLASS lists it: one
    // that is not listed joins the CLASS variables as their last entry (Class
    // Level Information leaves it out), so its levels are read with theirs.
    if (character && !response_is_class && response_var != nullptr) {
        fx::ModelVarEntry e;
        e.name = rname;
        e.numeric = false;
        e.var = response_var;
        ctx->model->class_vars.push_back(std::move(e));
        response_is_class = true;
        class_index = int32_t(ctx->model->class_vars.size()) - 1;
    }
    if (!character) {
        // A numeric response is read by the generated texts under its own name.
        auto* text = static_cast<char*>(proc_alloc(ctx, int64_t(rname.size()) + 1));
        std::memcpy(text, rname.data(), rname.size());
        ctx->response_name = text;
    }
    ctx->response = proc_new<ResponseSpec>(ctx);
    ctx->response->class_index = class_index;
    ctx->response->is_class = response_is_class;
    // Response options: DESCENDING turns the response's level order round;
    // EVENT= names the level modelled (FIRST 1, LAST 2, a formatted value 3).
    ctx->response->descending = abi::node_flag(m, ms::kFlagResponseDescending) ? 1 : 0;
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotEvent); e != nullptr && e->list != nullptr && e->value.count > 0)
        ctx->response->event_kind = -*static_cast<const int32_t*>(e->list);
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotEventText); e != nullptr && e->list != nullptr) {
        const char* t = static_cast<const char*>(e->list);
        const size_t len = std::strlen(t);
        ctx->response->event_text = static_cast<char*>(proc_alloc(ctx, int64_t(len) + 1));
        std::memcpy(ctx->response->event_text, t, len);
    }
    // REFERENCE= (REF=) names the level the others are set against: FIRST 1,
    // LAST 2, a formatted value 3 (0 when not given).
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotReference); e != nullptr && e->list != nullptr && e->value.count > 0)
        ctx->response->ref_kind = -*static_cast<const int32_t*>(e->list);
    if (const abi::OptionSlot* e = slot_of(m, ms::kSlotReferenceText); e != nullptr && e->list != nullptr) {
        const char* t = static_cast<const char*>(e->list);
        const size_t len = std::strlen(t);
        ctx->response->ref_text = static_cast<char*>(proc_alloc(ctx, int64_t(len) + 1));
        std::memcpy(ctx->response->ref_text, t, len);
    }
    if (v = 0; abi::node_flag(m, ms::kFlagResponseOrder) && slot_number(m, ms::kSlotResponseOrder, &v))
        ctx->response->order = int32_t(v);
    const bool response_options = ctx->response->descending || ctx->response->event_kind != 0 ||
                                  ctx->response->ref_kind != 0 || ctx->response->order != 0;

    // Distribution.
    bool quasi_likelihood = false;
    const bool given = slot_number(m, ms::kSlotDist, &v);
    int32_t dist = given ? int32_t(v) : kDistNotGiven;
    if (sp->logl_assigned) {
        if (given) {
            hostIssueMessage(kCataloguePeltrax, msg::kLoglOverridesDist);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        dist = kDistUserLogL;
    } else if (dist == kDistByObs) {
        if (sp->variance_assigned) {
            hostIssueMessage(kCataloguePeltrax, msg::kByObsWithVariance);
            fail(ctx, m, kStepModelError);
        }
        const ByObsVariable b = byobs_variable(ctx, m, ms::kSlotDistVar);
        ctx->dist_var = b.symbol;
        ctx->dist_var_name = b.name;
        ctx->dist_var_numeric = b.numeric;
    } else {
        if (given && response_is_class && dist != kDistBinary && dist != kDistMultinomial) {
            hostIssueMessage(kCataloguePeltrax, 691);
            fail(ctx, m, kStepModelError);
        }
        // A variance of the user's own with G-side random effects under the
        // Laplace approximation or quadrature: the normal log likelihood
        // with that variance.
        bool g_side = false;
        for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side || !ctx->randoms[r].residual;
        if (sp->variance_assigned && g_side && (ctx->method == kMethodLaplace || ctx->method == kMethodQuad)) {
            const char* method = ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD";
            if (dist == kDistNotGiven) {
                dist = kDistNormal;
                hostIssueMessage(kCataloguePeltrax, msg::kUserVarianceNormal, int32_t(std::strlen(method)), method);
            } else if (dist != kDistNormal) {
                hostIssueMessage(kCataloguePeltrax, msg::kUserVarianceNeedsNormal, int32_t(std::strlen(method)),
                                 method);
                fail(ctx, m, kStepModelError);
            }
        }
        // A variance of the user's own beside a DIST= in a model without
        // random effects: the distribution gives the link, the fit is a
        // quasi-likelihood. (Pseudo-likelihood with random effects keeps
        // the distribution for the scale of its pseudo-data.)
        const bool categorical = (character || response_is_class) &&
                                 (dist == kDistBinary || dist == kDistMultinomial);
        if (sp->variance_assigned && given && !categorical && ctx->random_count == 0) {
            hostIssueMessage(kCataloguePeltrax, msg::kUserVarianceBesideDist);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
            quasi_likelihood = true;
        }
        if (!sp->variance_assigned) {
            if (!ctx->has_trials) {
                if (dist == kDistNotGiven) dist = (character || response_is_class) ? kDistMultinomial : kDistNormal;
            } else if (dist == kDistNotGiven) {
                dist = kDistBinomial;
            } else if (dist != kDistBinomial) {
                hostIssueMessage(kCataloguePeltrax, msg::kTrialsDist);
                fail(ctx, m, kStepModelError);
            }
        }
    }
    // DIST=T(DF): the variance DF/(DF-2) needs DF above 2, and no DF at or
    // below 0 makes a t distribution.
    if (dist == kDistT) {
        if (!(ctx->t_df > 0)) {
            hostIssueMessage(kCataloguePeltrax, msg::kTDfNotPositive, ctx->t_df);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->t_df <= 2 && ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl) {
            hostIssueMessage(kCataloguePeltrax, msg::kTDfPseudoLikelihood, ctx->t_df);
            fail(ctx, m, kStepModelError);
        }
    }
    ctx->dist = dist;
    // The censoring mark belongs to the exponential distribution.
    if (ctx->sym_censor != nullptr && dist != kDistExponential)
        hostIssueMessage(kCataloguePeltrax, msg::kCensorOtherDist);

    // Link.
    int32_t link = 0;
    if (sp->mu_assigned) {
        if (slot_of(m, ms::kSlotLink) != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kMuOverridesLink);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        link = kLinkUserMean;
    } else {
        ctx->link_exponent = dist == kDistInvGauss ? -2.0 : 1.0;
        const bool link_given = slot_number(m, ms::kSlotLink, &v);
        if (link_given && int32_t(v) == kLinkByObs) {
            const ByObsVariable b = byobs_variable(ctx, m, ms::kSlotLinkVar);
            ctx->link_var = b.symbol;
            ctx->link_var_name = b.name;
            ctx->link_var_numeric = b.numeric;
            link = kLinkByObs;
        } else if (dist == kDistByObs && !link_given) {
            ctx->link_var = declare(ctx, "_MIXLINK_", &ctx->cell_mixlink, 1.0);
            if (ctx->link_var != nullptr) ctx->link_var->marks |= 0x20;
            ctx->link_var_name = "_MIXLINK_";
            ctx->link_var_numeric = 1;
            link = kLinkByObs;
            hostIssueMessage(kCataloguePeltrax, msg::kLinkByObsDefault);
        } else if (link_given) {
            link = int32_t(v);
            if (link == kLinkPower) {
                double p = 1.0;
                slot_number(m, ms::kSlotPower, &p);
                ctx->link_exponent = p;
                if (std::fabs(p) < ctx->singular) link = kLinkLog;
            }
        }
        if (link == 0 && dist != kDistByObs) link = default_link(dist);
        if (link == 0) {
            hostIssueMessage(kCataloguePeltrax, msg::kNoLink);
            fail(ctx, m, kStepSyntaxError);
        }
        if (link == kLinkGlogit && dist != kDistMultinomial) {
            hostIssueMessage(kCataloguePeltrax, msg::kGlogitOtherDist);
            fail(ctx, m, kStepModelError);
        }
        // The multilevel grid has no layout for the categories' predictors
        // of generalized logits: the quadrature takes every random effect of
        // a subject at once.
        if (link == kLinkGlogit && dist == kDistMultinomial && ctx->intapprox != nullptr &&
            ctx->intapprox->fast_quadrature) {
            ctx->intapprox->fast_quadrature = 0;
            hostIssueMessage(kCataloguePeltrax, msg::kFastquadCleared);
        }
    }
    ctx->link = link;
    if (quasi_likelihood) ctx->dist = dist = kDistNotGiven;
    if (dist == kDistMultinomial) {
        ctx->cumulative = link >= kLinkCumProbit && link <= kLinkCumLoglog;
        ctx->ordinal_response = ctx->cumulative;
        if (!ctx->cumulative && link != kLinkGlogit) {
            hostIssueMessage(kCataloguePeltrax, 554);
            fail(ctx, m, kStepModelError);
        }
        if (ctx->no_intercept) {
            hostIssueMessage(kCataloguePeltrax, 52);
            fail(ctx, m, kStepModelError);
        }
    }
    centring_options(ctx, m, dist);
    ctx->closed_form_deviance = (dist >= 1 && dist <= 8) || dist == 11 || dist == 12 || dist == 14 ||
                                dist == 15 || (dist == 9 && ctx->sym_censor == nullptr);
    // Models whose expected information the engine does not form.
    if (ctx->scoring_count >= 0) {
        const int32_t refused = dist == kDistMultinomial && !ctx->cumulative ? msg::kScoringGlogit
                                : dist == kDistUserLogL                       ? msg::kScoringLoglik
                                : ctx->sym_censor != nullptr                 ? msg::kScoringCensor
                                : !ctx->closed_form_deviance && dist != 17   ? msg::kScoringNoDeviance
                                                                             : 0;
        if (refused != 0) {
            hostIssueMessage(kCataloguePeltrax, refused);
            fail(ctx, m, kStepModelError);
        }
    }
    if (ctx->scoring_final_hessian) {
        const int32_t off = dist == kDistMultinomial && !ctx->cumulative ? msg::kExphessianGlogit
                            : dist == kDistUserLogL                       ? msg::kExphessianLoglik
                            : ctx->sym_censor != nullptr                 ? msg::kExphessianCensor
                            : !ctx->closed_form_deviance && dist != 17   ? msg::kExphessianNoDeviance
                                                                         : 0;
        if (off != 0) {
            hostIssueMessage(kCataloguePeltrax, off);
            ctx->scoring_final_hessian = 0;
        }
    }
    // A character response is categorical and needs a categorical distribution.
    ctx->categorical = dist == kDistBinary || dist == kDistMultinomial || dist == kDistByObs || character;
    if (character && dist != kDistBinary && dist != kDistMultinomial) {
        hostIssueMessage(kCataloguePeltrax, msg::kCharResponse);
        fail(ctx, m, kStepError);
    }
    settle_response_levels(ctx, m, response_var, response_options, dist);
    ctx->response->kind = dist == kDistMultinomial ? (ctx->cumulative ? 2 : 1) : 3;
    if (dist == kDistMultinomial && !ctx->cumulative) ctx->link = kLinkLog;
}

// The Satterthwaite and Kenward-Roger df of the integral approximations:
// they need the derivatives of the marginal variance matrix, which these
// methods do not form.
void integral_ddfm_check(PelFitContext* ctx, const abi::StatementNode* model) {
    if ((ctx->method != kMethodLaplace && ctx->method != kMethodQuad) || ctx->ddfm < 4) return;
    hostIssueMessage(kCataloguePeltrax, msg::kIntegralDdfm, ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD");
    fail(ctx, model, kStepModelError);
}

// Containment cannot be decided for the columns of a constructed effect:
// with G-side random effects the degrees of freedom come from the
// Kenward-Roger method, or, for the integral approximations, from the
// residual.
void constructed_ddfm(PelFitContext* ctx) {
    if (ctx->method == kMethodNone || ctx->model->constructs.empty() || (ctx->ddfm != -1 && ctx->ddfm != 0)) return;
    bool g_side = false;
    for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side || !ctx->randoms[r].residual;
    if (!g_side) return;
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    const bool given = ctx->ddfm == 0;
    hostIssueMessage(kCataloguePeltrax, integral ? (given ? msg::kContainResidual : msg::kDefaultResidual)
                                                 : (given ? msg::kContainKr : msg::kDefaultKr));
    ctx->ddfm = integral ? 2 : 5;
}

// MODEL (or PROC) ODDSRATIO: exp of a difference of the linear predictor is an odds
// ratio only under the logit, cumulative logit and generalized logit links,
// and the odds ratios are formed by effect only when no fixed effect has
// constructed columns; otherwise the request is dropped with a note.
FitRequests odds_ratio_rules(PelFitContext* ctx, FitRequests r) {
    if (!r.oddsratio) return r;
    // A nominal response's generalized logits are fitted through the log link.
    const bool nominal = ctx->dist == kDistMultinomial && !ctx->cumulative;
    if (ctx->link != kLinkLogit && ctx->link != kLinkCumLogit && ctx->link != kLinkGlogit && !nominal) {
        hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioLink);
        r.oddsratio = 0;
        return r;
    }
    for (const fx::EffectEntry& e : ctx->model->effects)
        if (!e.construct_refs.empty()) {
            hostIssueMessage(kCataloguePeltrax, msg::kOddsRatioConstructed);
            r.oddsratio = 0;
            break;
        }
    return r;
}

// The display requests of the PROC and MODEL statements that the fit reads.
FitRequests fit_requests(const abi::StatementNode* proc, const abi::StatementNode* m) {
    namespace ms = slots::model;
    namespace ps = slots::proc;
    FitRequests r{};
    r.solution = abi::node_flag(m, ms::kFlagSolution);
    r.covb = abi::node_flag(m, ms::kFlagCovb);
    r.covbi = abi::node_flag(m, ms::kFlagCovbi);
    r.covb_details = r.covb && abi::node_flag(m, ms::kFlagCovbDetails);
    r.corrb = abi::node_flag(m, ms::kFlagCorrb);
    // The PROC statement's ODDSRATIO asks for the table MODEL ODDSRATIO gives,
    // with that option's defaults.
    r.oddsratio = abi::node_flag(m, ms::kFlagOddsratio) || abi::node_flag(proc, ps::kFlagOddsRatio);
    // The odds ratios' limits are Wald limits: profile-likelihood limits of
    // odds ratios are not formed.
    if (r.oddsratio && abi::node_flag(m, ms::kFlagOddsRatioPlr))
        hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, "ODDSRATIO(CL=PLR)");
    // ALPHA= asks for the limits as CL does, and the limits bring the
    // estimates they belong to.
    double alpha = 0;
    const bool alpha_given = slot_number(m, ms::kSlotAlpha, &alpha) && !std::isnan(alpha);
    r.cl = abi::node_flag(m, ms::kFlagCl) || alpha_given;
    if (r.cl) r.solution = 1;
    if (alpha_given && !(alpha > 0 && alpha < 1)) hostIssueMessage(kCataloguePeltrax, msg::kAlphaRange, "MODEL");
    r.chisq = abi::node_flag(m, ms::kFlagChisq);
    r.intercept = abi::node_flag(m, ms::kFlagIntercept);
    r.hessian = abi::node_flag(proc, ps::kFlagHessian);
    r.gradient = abi::node_flag(proc, ps::kFlagGradient);
    for (double t : slot_doubles(m, ms::kSlotHtype))
        if (t >= 1 && t <= 3) r.tests_wanted = uint8_t(r.tests_wanted | (1u << (int32_t(t) - 1)));
    const bool all_coefficients = abi::node_flag(m, ms::kFlagE);
    const int flags[3] = {ms::kFlagE1, ms::kFlagE2, ms::kFlagE3};
    for (int t = 0; t < 3; ++t)
        if (all_coefficients || abi::node_flag(m, flags[t])) r.coef_wanted = uint8_t(r.coef_wanted | (1u << t));
    double v = 0;
    r.alpha = slot_number(m, ms::kSlotAlpha, &v) && v > 0 && v < 1 ? v : 0.05;
    return r;
}

// The empirical (sandwich) covariance of the estimates: its degrees of
// freedom come from the default rule, not from the model-based
// Satterthwaite or Kenward-Roger approximations, which are noted and
// dropped; a multinomial response has it only through the integral
// approximations with random effects.
void empirical_rules(PelFitContext* ctx) {
    if (ctx->empirical_covariance == 0) return;
    if (ctx->ddfm >= 4 && ctx->ddfm <= 6) {
        hostIssueMessage(kCataloguePeltrax, ctx->ddfm == 4 ? msg::kEmpiricalSatterthwaite : msg::kEmpiricalKenwardRoger);
        ctx->ddfm = -1;
        ctx->kr_variant = 0;
    }
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    if (ctx->dist == kDistMultinomial && (ctx->random_count == 0 || !integral)) {
        hostIssueMessage(kCataloguePeltrax, msg::kEmpiricalMultinomial);
        fail(ctx, ctx->model_node, kStepModelError);
    }
}

}  // namespace ovr::peltrax::stmt
