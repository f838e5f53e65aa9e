// RANDOM statements: their structures, inputs and the rules that need no data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "peltrax/driver/statement_parts.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax::stmt {
namespace {

// TYPE=GANTE$ and the spatial kind LINPOW$ of the grammar, which no
// structure of the fit builds.
constexpr int32_t kTypeGante = 29;
constexpr int32_t kSpKindLinpow = 7;
constexpr int32_t kSpKindLear = 11;

// A direct product's block is the crossing A*B of two CLASS variables: the
// levels of A index the unstructured factor, those of B the second factor,
// row (level of A) * (levels of B) + (level of B). Any other effect list
// would leave the two orders unknown.
void direct_product_statement(PelFitContext* ctx, int32_t r) {
    const RandomStatement& st = ctx->randoms[r];
    const char* name = st.cov_type == kCovUNxAR1 ? "UN@AR(1)" : st.cov_type == kCovUNxCS ? "UN@CS" : "UN@UN";
    const fx::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, 1);
    const fx::EffectTerm* t = l != nullptr && l->effects.effects.size() == 1 ? l->effects.effects.front() : nullptr;
    const bool crossing = t != nullptr && t->cont_items.empty() && t->nest_items.empty() && t->nestv_items.empty() &&
                          t->cross_items.size() == 2 && t->cross_items[0] != t->cross_items[1];
    if (!crossing) {
        hostIssueMessage(kCataloguePeltrax, msg::kProductShape, name);
        fail(ctx, st.node, kStepModelError);
    }
}

// An R-side statement names at most one effect, of CLASS variables only,
// and not beside the residual keyword: each row's level of it is the row's
// place in the block.
void residual_effect_statement(PelFitContext* ctx, int32_t r) {
    namespace rs = slots::random;
    const RandomStatement& st = ctx->randoms[r];
    const fx::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, 1);
    const size_t count = l != nullptr ? l->effects.effects.size() : 0;
    if (count == 0) return;
    if (count > 1) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideEffects);
        fail(ctx, st.node, kStepSyntaxError);
    }
    if (slot_of(st.node, rs::kSlotResidual) != nullptr || slot_of(st.node, rs::kSlotResid) != nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideEffectAndResidual);
        fail(ctx, st.node, kStepSyntaxError);
    }
    const fx::EffectTerm* t = l->effects.effects.front();
    if (!t->cont_items.empty() || !t->nestv_items.empty() || t->cross_items.size() + t->nest_items.size() == 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kRsideContinuous, int32_t(t->name.size()), t->name.c_str());
        fail(ctx, st.node, kStepModelError);
    }
}

// The effects of one list of a RANDOM statement (none when it named none).
const std::vector<fx::EffectTerm*>* random_terms(PelFitContext* ctx, int32_t r, int slot) {
    const fx::StatementEffectList* l = ctx->session->effect_list_of(ctx->randoms[r].node, int16_t(slot));
    return l != nullptr ? &l->effects.effects : nullptr;
}

constexpr int32_t kTermEnd = -999999999;

// The terms' variables, each term closed by kTermEnd, to compare SUBJECT=
// and GROUP= effects.
std::vector<int32_t> term_codes(const std::vector<fx::EffectTerm*>* terms) {
    std::vector<int32_t> out;
    if (terms == nullptr) return out;
    for (const fx::EffectTerm* t : *terms) {
        for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items, &t->cont_items})
            out.insert(out.end(), list->begin(), list->end());
        out.push_back(kTermEnd);
    }
    return out;
}

bool effects_of_kind(const abi::StatementNode* n, int slot) { return slot_of(n, slot) != nullptr; }

// A keyword of the RANDOM statement (INTERCEPT, RESIDUAL) that is also the
// name of a variable of the data set: the keyword is meant, said in a note.
void check_input_variable(PelFitContext* ctx, const char* name, bool rside) {
    int32_t number = 0;
    if (hostFindVariable(ctx->input, name, int32_t(std::strlen(name)), &number, 0) != 0 || number < 1) return;
    hostIssueMessage(kCataloguePeltrax, rside ? msg::kKeywordIsVariableR : msg::kKeywordIsVariableG,
                     int32_t(std::strlen(name)), name);
}

// Whether every RANDOM statement but the residual-only ones names SUBJECT=
// (whether the subjects nest is read from the data). *needed: whether any
// statement needs one.
bool subjects_given(PelFitContext* ctx, bool* needed) {
    int32_t needing = 0, given = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        const bool has = random_terms(ctx, r, slots::random::kSlotSubject) != nullptr;
        const bool grouped = random_terms(ctx, r, slots::random::kSlotGroup) != nullptr;
        if (!(st.residual && !has && !grouped && st.cov_type == 1)) ++needing;
        if (has) ++given;
    }
    *needed = needing > 0;
    return given >= needing;
}

// The variables of each statement's SUBJECT= effect, one set per statement
// that names one.
std::vector<std::vector<int32_t>> subject_variables(PelFitContext* ctx) {
    std::vector<std::vector<int32_t>> out;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        std::vector<int32_t> v = term_codes(random_terms(ctx, r, slots::random::kSlotSubject));
        v.erase(std::remove(v.begin(), v.end(), kTermEnd), v.end());
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        out.push_back(std::move(v));
    }
    return out;
}

// Whether one SUBJECT= effect has its variables in every other one.
bool outer_subject_exists(PelFitContext* ctx) {
    const std::vector<std::vector<int32_t>> sets = subject_variables(ctx);
    for (const std::vector<int32_t>& a : sets) {
        bool inside_all = true;
        for (const std::vector<int32_t>& b : sets)
            inside_all = inside_all && std::includes(b.begin(), b.end(), a.begin(), a.end());
        if (inside_all) return true;
    }
    return sets.empty();
}

// Whether an R-side statement is plain: TYPE=VC, neither SUBJECT= nor
// GROUP=, at most one effect.
bool plain_rside(PelFitContext* ctx, int32_t r) {
    namespace rs = slots::random;
    const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, rs::kSlotEffects);
    return ctx->randoms[r].cov_type == kCovVC && random_terms(ctx, r, rs::kSlotSubject) == nullptr &&
           random_terms(ctx, r, rs::kSlotGroup) == nullptr && (effects == nullptr || effects->size() <= 1);
}

// Whether an effect of the list refers to an EFFECT statement's effect.
bool has_constructed(const std::vector<fx::EffectTerm*>* terms) {
    if (terms == nullptr) return false;
    for (const fx::EffectTerm* t : *terms)
        for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
            for (int32_t c : *list)
                if (c <= fx::kEffectNameFirst) return true;
    return false;
}

// The rules of a G-side smoother's and spatial structure's options: the
// knots a penalised spline's basis needs, the order of a radial smoother,
// and the GROUP= the spatial LEAR structure cannot take.
void smoother_rules(PelFitContext* ctx, int32_t r, size_t count) {
    namespace rs = slots::random;
    const RandomStatement& st = ctx->randoms[r];
    const abi::StatementNode* n = st.node;
    const auto refuse = [&](int32_t number) {
        hostIssueMessage(kCataloguePeltrax, number);
        fail(ctx, n, kStepModelError);
    };
    if (st.cov_type == kCovSP && st.type_param == kSpKindLear && random_terms(ctx, r, rs::kSlotGroup) != nullptr)
        refuse(msg::kLearGroup);
    if (st.cov_type != kCovPSPLINE && st.cov_type != kCovRSMOOTH) return;
    const std::vector<double> equal = slot_doubles(n, rs::kSlotKnotCount);
    double v = 0;
    if (st.cov_type == kCovPSPLINE) {
        const double knots = equal.empty() || std::isnan(equal[0]) ? 10 : equal[0];
        if (knots < 1) refuse(msg::kPsplineKnots);
        const double degree = slot_number(n, rs::kSlotTypeParam, &v) ? v : 3;
        const double difference = slot_number(n, rs::kSlotDifference, &v) ? v : 3;
        const double kind = slot_number(n, rs::kSlotPenalty, &v) ? v : 2;
        const double basis = degree + knots + 1;
        const double check = degree + std::max(degree, 1.0) + knots;
        const double penalised = kind == 1 || kind == 4 ? basis + difference : basis - difference;
        if ((degree != 0 && check < 2 * degree) || (degree == 0 && check <= 0) || penalised <= 0)
            refuse(msg::kPsplineTooFewKnots);
        return;
    }
    if (slot_number(n, rs::kSlotKnotMethod, &v) && v == 2)
        for (double c : equal)
            if (c < 2) refuse(msg::kRsmoothKnots);
    if (slot_number(n, rs::kSlotTypeParam, &v) && !(v > 0.5 * double(count))) refuse(msg::kRsmoothOrder);
}

// The random structure kind of the statements (see PelFitContext::random_kind).
int32_t structure_kind(PelFitContext* ctx) {
    int32_t plain = 0, dimension = 0, g_effects = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, slots::random::kSlotEffects);
        const int32_t count = effects != nullptr ? int32_t(effects->size()) : 0;
        if (!ctx->randoms[r].residual) g_effects += count;
        else if (plain_rside(ctx, r)) ++plain;
        else dimension += std::max(count, 1);
    }
    if (g_effects > 0) return dimension != 0 ? 4 : 2;
    if (dimension != 0 || plain > 1) return 3;
    return plain == 1 ? 1 : 0;
}

}  // namespace

// Level weights: WEIGHT= of a G-side RANDOM statement weights its level, the
// MODEL's OBSWEIGHT= each observation; both only with METHOD=QUAD. An R-side
// statement has no level to weight.
void level_weight_statements(PelFitContext* ctx) {
    bool level_weights = ctx->obs_weight_name != nullptr;
    for (int32_t i = 0; i < ctx->random_count; ++i) {
        const RandomStatement& r = ctx->randoms[i];
        if (r.weight_name == nullptr) continue;
        if (r.residual) {
            hostIssueMessage(kCataloguePeltrax, msg::kResidualLevelWeight);
            fail(ctx, r.node, kStepModelError);
        }
        level_weights = true;
    }
    if (level_weights && ctx->method != kMethodQuad) {
        hostIssueMessage(kCataloguePeltrax, msg::kLevelWeightsNeedQuad);
        fail(ctx, ctx->random_count > 0 ? ctx->randoms[0].node : ctx->model_node, kStepModelError);
    }
}

void random_statements(PelFitContext* ctx) {
    namespace rs = slots::random;
    std::vector<const abi::StatementNode*> nodes;
    for (const abi::StatementNode* n = parse_list()->first; n != nullptr; n = n->next)
        if (std::strcmp(n->keyword, "RANDOM") == 0) nodes.push_back(n);
    ctx->random_count = int32_t(nodes.size());
    ctx->randoms = proc_new<RandomStatement>(ctx, std::max<int64_t>(1, int64_t(nodes.size())));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const abi::StatementNode* n = nodes[i];
        RandomStatement& r = ctx->randoms[i];
        r.node = n;
        double v = 1;
        r.cov_type = slot_number(n, rs::kSlotType, &v) ? int32_t(v) : 1;
        r.fa_variant = r.cov_type == -14 ? 1 : r.cov_type == -13 ? 2 : 0;
        if (r.cov_type == -14 || r.cov_type == -13) r.cov_type = kCovFA;
        double param = 1;
        bool has_param = false, bad_param = false;
        if (r.cov_type == 13 || r.cov_type == 19) {
            // ARMA(1,1): a list of exactly the two orders 1 and 1.
            const std::vector<double> orders = slot_doubles(n, rs::kSlotTypeParam);
            has_param = slot_of(n, rs::kSlotTypeParam) != nullptr;
            bad_param = has_param && (orders.size() != 2 || orders[0] != 1 || orders[1] != 1);
        } else {
            has_param = slot_number(n, rs::kSlotTypeParam, &param);
            if (has_param && param == -999) param = 2147483647;
            // Types 4, 5, 20 and 22 take no order but 1; no order is below 1.
            const bool first_order_only = r.cov_type == 4 || r.cov_type == 5 || r.cov_type == 20 || r.cov_type == 22;
            bad_param = has_param && (!(param >= 1) || (first_order_only && param != 1));
        }
        // ARMAH(1,1), GANTE and SP(LINPOW) have no element formula: their
        // blocks would be zero or the identity, a fit of another model.
        const bool no_elements = r.cov_type == kCovARMAH11 || r.cov_type == kTypeGante ||
                                 (r.cov_type == kCovSP && has_param && param == kSpKindLinpow);
        if (bad_param || no_elements) {
            hostIssueMessage(kCataloguePeltrax, msg::kBadCovType);
            fail(ctx, n, kStepModelError);
        }
        r.type_param = has_param && !bad_param ? int32_t(std::min(param, 2147483647.0)) : 1;
        r.residual = abi::node_flag(n, rs::kFlagResidual) || slot_of(n, rs::kSlotResidual) != nullptr ||
                     slot_of(n, rs::kSlotResid) != nullptr;
        r.nofullz = abi::node_flag(n, rs::kFlagNofullz);
        // The G-side random effects then have columns only for the level
        // combinations the used observations meet.
        if (r.nofullz && !r.residual) ctx->nofullz = 1;
        // An R-side statement has no random-effect columns to leave out.
        if (r.nofullz && r.residual) hostIssueMessage(kCataloguePeltrax, msg::kOptionWithoutEffect, "RANDOM / NOFULLZ");
        const std::vector<int32_t> w = slot_codes(n, rs::kSlotWeight);
        r.weight_var = w.empty() ? 0 : w[0];
        r.weight_name = w.empty() ? nullptr : proc_name(ctx, code_name(ctx, n, w[0]));
        // V=, VC=, VCI=, VCORR=, VI= name subjects by number from 1.
        for (int k : {rs::kSlotV, rs::kSlotVc, rs::kSlotVci, rs::kSlotVcorr, rs::kSlotVi}) {
            for (double s : slot_doubles(n, k)) {
                if (std::isnan(s) || s >= 1) continue;
                hostIssueMessage(kCataloguePeltrax, msg::kVSubjectBelowOne, s);
                ctx->running_status = std::max(ctx->running_status, 0);
            }
        }
    }
    if (ctx->random_count == 0) ctx->method = kMethodNone;
    ctx->random_kind = structure_kind(ctx);
}

// TYPE=SP coordinates and the LDATA= data set of TYPE=LIN, after the model is
// built: a coordinate variable joins the continuous variables the data pass
// reads (once, however many statements name it), so that every used
// observation carries its coordinates in its work-file record.
void random_inputs(PelFitContext* ctx) {
    namespace rs = slots::random;
    fx::ModelDesc* md = ctx->model;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        RandomStatement& st = ctx->randoms[r];
        const abi::StatementNode* n = st.node;
        if (st.residual) residual_effect_statement(ctx, r);
        // The knot range belongs to the radial smoother alone.
        if (st.cov_type != kCovRSMOOTH)
            for (const auto& [slot, option] : {std::pair{rs::kSlotKnotMax, "KNOTMAX="},
                                               std::pair{rs::kSlotKnotMin, "KNOTMIN="}})
                if (slot_of(n, slot) != nullptr) {
                    hostIssueMessage(kCataloguePeltrax, msg::kKnotRangeIgnored, option);
                    ctx->running_status = std::max(ctx->running_status, kStepWarning);
                }
        if (st.cov_type == kCovUNxAR1 || st.cov_type == kCovUNxCS || st.cov_type == kCovUNxUN)
            direct_product_statement(ctx, r);
        double rule = 2;
        st.coord_rule = slot_number(n, rs::kSlotGcoord, &rule) && rule >= 1 && rule <= 3 ? int32_t(rule) : 2;
        if (st.cov_type == kCovSP) {
            const std::vector<int32_t> codes = slot_codes(n, rs::kSlotCoords);
            if (codes.empty() || codes.size() > size_t(kMaxCoordinates)) {
                hostIssueMessage(kCataloguePeltrax, msg::kCoordinateCount, kMaxCoordinates);
                fail(ctx, n, kStepModelError);
            }
            for (int32_t code : codes) {
                const std::string name = code_name(ctx, n, code);
                HostVarDescriptor* d = nullptr;
                if (code < 1 || hostGetVariableDescriptor(ctx->input, code, &d) != 0 || d == nullptr ||
                    d->type != kHostVarNumeric) {
                    hostIssueMessage(kCataloguePeltrax, msg::kNotNumeric, int32_t(name.size()), name.c_str());
                    fail(ctx, n, kStepModelError);
                }
                int32_t at = -1;
                for (size_t j = 0; j < md->cont_vars.size() && at < 0; ++j)
                    if (fx::names_equal(md->cont_vars[j].name, name)) at = int32_t(j);
                if (at < 0) {
                    fx::ModelVarEntry e;
                    e.name = name;
                    e.numeric = true;
                    e.var = d;
                    md->cont_vars.push_back(e);
                    at = int32_t(md->cont_vars.size()) - 1;
                }
                st.coord_at[st.coord_count++] = at;
            }
        }
        if (st.cov_type == kCovPSPLINE) {
            // Degree 3, ten interior knots, third differences, penalty kind 2.
            double v = 0;
            st.spline_degree = slot_number(n, rs::kSlotTypeParam, &v) ? int32_t(v) : 3;
            const std::vector<double> knots = slot_doubles(n, rs::kSlotKnotCount);
            st.spline_knots = knots.empty() ? 10 : int32_t(knots[0]);
            st.spline_difference = slot_number(n, rs::kSlotDifference, &v) ? int32_t(v) : 3;
            st.spline_penalty = slot_number(n, rs::kSlotPenalty, &v) ? int32_t(v) : 2;
            st.spline_condition = slot_number(n, rs::kSlotCondition, &v) ? v : 500.0;
            st.print_knots = abi::node_flag(n, rs::kFlagKnotInfo);
        }
        if (st.cov_type == kCovRSMOOTH) {
            double v = 0;
            const double nan = std::nan("");
            st.smoother_order = slot_number(n, rs::kSlotTypeParam, &v) ? v : nan;
            st.knot_method = slot_number(n, rs::kSlotKnotMethod, &v) ? int32_t(v) : 0;
            st.knot_type = slot_number(n, rs::kSlotKnotType, &v) && v != 0 ? 1 : 0;
            st.bucket_size = slot_number(n, rs::kSlotBucket, &v) ? v : nan;
            st.requested_knots = slot_number(n, rs::kSlotKnotsRequested, &v) && v >= 1 && v < 1e15 ? int64_t(v) : -1;
            st.knot_nearest = abi::node_flag(n, rs::kFlagNearest);
            st.no_log_term = abi::node_flag(n, rs::kFlagNoLog);
            st.print_tree = abi::node_flag(n, rs::kFlagTreeInfo);
            st.print_knots = abi::node_flag(n, rs::kFlagKnotInfo);
            const std::vector<double> counts = slot_doubles(n, rs::kSlotKnotCount);
            st.grid_count_n = int32_t(std::min(counts.size(), size_t(kMaxCoordinates)));
            for (int32_t j = 0; j < st.grid_count_n; ++j) {
                const double c = counts[size_t(j)];
                st.grid_counts[j] = c >= 2 && c <= 1e6 ? int32_t(c) : (c > 1e6 ? 1000000 : 2);
            }
            const std::vector<double> lo = slot_doubles(n, rs::kSlotKnotMin);
            const std::vector<double> hi = slot_doubles(n, rs::kSlotKnotMax);
            for (int32_t j = 0; j < kMaxCoordinates; ++j) {
                st.knot_lower[j] = size_t(j) < lo.size() ? lo[size_t(j)] : nan;
                st.knot_upper[j] = size_t(j) < hi.size() ? hi[size_t(j)] : nan;
            }
            if (st.knot_method == 1) {
                const abi::OptionSlot* o = slot_of(n, rs::kSlotKnotData);
                auto* ds = o != nullptr ? static_cast<HostDataSet*>(o->value.handle) : nullptr;
                if (ds == nullptr) {
                    hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetUnreadable, "KNOTMETHOD=");
                    fail(ctx, n, kStepError);
                }
                st.knot_data = ds;
            }
        }
        if (const abi::OptionSlot* o = slot_of(n, rs::kSlotLdata)) {
            auto* ds = static_cast<HostDataSet*>(o->value.handle);
            if (ds == nullptr || hostBindVariable(ctx->input, ds) != 0) {
                hostIssueMessage(kCataloguePeltrax, msg::kOptionDataSetUnreadable, "LDATA=");
                fail(ctx, n, kStepError);
            }
            st.ldata = ds;
        }
    }
}

// The integral approximations integrate over G-side random effects only: an
// R-side statement ends the step.
void integral_rside_check(PelFitContext* ctx) {
    if (ctx->method != kMethodLaplace && ctx->method != kMethodQuad) return;
    // Kind 2 holds plain R-side statements beside the G-side effects.
    if (ctx->random_kind == 0) return;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        if (!ctx->randoms[r].residual) continue;
        hostIssueMessage(kCataloguePeltrax, msg::kIntegralRside, ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD");
        fail(ctx, ctx->randoms[r].node, kStepModelError);
    }
    // The empirical covariance of these fits sums the subjects' scores of
    // the marginal likelihood: the classical sandwich, its DF factor and its
    // MBN adjustment; the leverage-based variants (ROOT, FIRORES, FIROEEQ)
    // have no hat matrix here.
    if (ctx->empirical_covariance != 0) {
        const char* method = ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD";
        constexpr int32_t kClassical = 0, kDf = 1, kMbn = 5;  // EMPIRICAL= kinds
        const int32_t kind = ctx->empirical_covariance - 1;
        if (kind != kClassical && kind != kDf && kind != kMbn) {
            hostIssueMessage(kCataloguePeltrax, msg::kIntegralEmpiricalVariant, method);
            fail(ctx, ctx->randoms[0].node, kStepModelError);
        }
        hostIssueMessage(kCataloguePeltrax, msg::kIntegralEmpirical, method);
    }
}

// The name of a term's one variable: a CLASS variable's or a continuous
// one's, by its position in the procedure's lists.
static std::string term_variable_name(PelFitContext* ctx, const fx::EffectTerm& t) {
    const fx::EffectParseEnv& env = ctx->session->env();
    const bool cls = !t.cross_items.empty();
    const int32_t code = cls ? t.cross_items.front() : t.cont_items.empty() ? -1 : t.cont_items.front();
    const std::vector<std::string>& names = cls ? env.class_names : env.continuous_names;
    return code >= 0 && std::size_t(code) < names.size() ? names[std::size_t(code)] : std::string();
}

// Generalized logits: a G-side effect may be shared by all the logits (no
// GROUP=) or have one block per logit (GROUP= the response); a GROUP= of
// another variable would mix the logits' blocks, and the R-side has no
// place for the logits at all.
void glogit_random_rules(PelFitContext* ctx) {
    namespace rs = slots::random;
    if (ctx->dist != kDistMultinomial || ctx->cumulative || ctx->random_kind == 0) return;
    if (ctx->method == kMethodNone || ctx->method == kMethodComposite) return;
    const std::vector<int32_t> resp = slot_codes(ctx->model_node, slots::model::kSlotResponse);
    const std::string response = resp.empty() ? std::string() : code_name(ctx, ctx->model_node, resp[0]);
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        if (st.residual) {
            hostIssueMessage(kCataloguePeltrax, msg::kGlogitResidual);
            fail(ctx, st.node, kStepModelError);
        }
        const std::vector<fx::EffectTerm*>* group = random_terms(ctx, r, rs::kSlotGroup);
        if (group == nullptr || random_terms(ctx, r, rs::kSlotEffects) == nullptr) continue;
        const fx::EffectTerm* t = group->size() == 1 ? group->front() : nullptr;
        const std::vector<int32_t> codes = term_codes(group);
        const bool single = t != nullptr && codes.size() == 2 && t->nestv_items.empty() && t->nest_items.empty();
        const bool is_response = single && fx::names_equal(term_variable_name(ctx, *t), response);
        if (is_response && !t->cont_items.empty()) hostIssueMessage(kCataloguePeltrax, msg::kGlogitContinuousGroup);
        if (!is_response) {
            hostIssueMessage(kCataloguePeltrax, msg::kGlogitGroup, int32_t(response.size()), response.c_str());
            fail(ctx, st.node, kStepModelError);
        }
    }
}

// What the integral approximations cannot honour: the V-matrix displays
// of a RANDOM statement (no marginal variance matrix is formed) and PARMS
// NOBOUND under quadrature.
void integral_method_checks(PelFitContext* ctx) {
    if (ctx->method != kMethodLaplace && ctx->method != kMethodQuad) return;
    const char* method = ctx->method == kMethodLaplace ? "LAPLACE" : "QUAD";
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const abi::StatementNode* n = ctx->randoms[r].node;
        for (int f = slots::random::kFlagVFirst; f <= slots::random::kFlagVLast; ++f) {
            if (!abi::node_flag(n, f)) continue;
            hostIssueMessage(kCataloguePeltrax, msg::kIntegralVDisplay, method);
            fail(ctx, n, kStepModelError);
        }
    }
    abi::StatementNode* parms = nullptr;
    if (ctx->method == kMethodQuad && find_statements("PARMS", &parms) != 0 && parms != nullptr &&
        abi::node_flag(parms, slots::parms::kFlagNobound)) {
        hostIssueMessage(kCataloguePeltrax, msg::kQuadNobound);
        fail(ctx, parms, kStepModelError);
    }
}

// The rules of each RANDOM statement's structure that need no data: they
// end the step at once, before any group is read.
void random_statement_rules(PelFitContext* ctx) {
    namespace rs = slots::random;
    bool rside_seen = false;
    std::vector<int32_t> rside_subject, rside_group;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        const abi::StatementNode* n = st.node;
        const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, rs::kSlotEffects);
        const size_t count = effects != nullptr ? effects->size() : 0;
        bool continuous = false;
        if (effects != nullptr)
            for (const fx::EffectTerm* t : *effects) continuous = continuous || !t->cont_items.empty();
        const bool subject = random_terms(ctx, r, rs::kSlotSubject) != nullptr;
        // An EFFECT statement's constructed variable has no levels to take
        // subjects, R-side places or spatial coordinates from.
        const char* constructed = has_constructed(random_terms(ctx, r, rs::kSlotSubject)) ? "SUBJECT="
                                  : !has_constructed(effects)                             ? nullptr
                                  : st.residual                                           ? "R-side RANDOM"
                                  : st.cov_type == kCovSP                                 ? "TYPE=SP"
                                                                                          : nullptr;
        if (constructed != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kConstructedNotAllowed, constructed);
            fail(ctx, n, kStepModelError);
        }
        if (st.residual) {
            int32_t refused = 0;
            if (st.cov_type == kCovRSMOOTH) refused = msg::kRsideRsmooth;
            else if (st.cov_type == kCovPSPLINE) refused = msg::kRsidePspline;
            if (refused != 0) {
                hostIssueMessage(kCataloguePeltrax, refused);
                fail(ctx, n, kStepModelError);
            }
            // Beyond VC, UN(1) and TOEP(1) a structure without subjects is
            // one block of all the observations.
            const bool diagonal = st.cov_type == kCovVC ||
                                  ((st.cov_type == kCovUN || st.cov_type == kCovTOEP) && st.type_param == 1 &&
                                   slot_of(n, rs::kSlotTypeParam) != nullptr);
            if (!subject && !diagonal) hostIssueMessage(kCataloguePeltrax, msg::kRsideWithoutSubject);
            const std::vector<int32_t> sub = term_codes(random_terms(ctx, r, rs::kSlotSubject));
            const std::vector<int32_t> grp = term_codes(random_terms(ctx, r, rs::kSlotGroup));
            // Effects nested in one another (block, plot(block), row(block))
            // add up in R; subjects that share no variable cannot.
            bool shared = sub.empty() && rside_subject.empty();
            for (int32_t c : sub)
                shared = shared || (c != kTermEnd && std::find(rside_subject.begin(), rside_subject.end(), c) !=
                                                         rside_subject.end());
            if (rside_seen && !shared) {
                hostIssueMessage(kCataloguePeltrax, msg::kRsideSubjectsDiffer);
                fail(ctx, n, kStepModelError);
            }
            if (rside_seen && grp != rside_group) {
                hostIssueMessage(kCataloguePeltrax, msg::kRsideGroupsDiffer);
                fail(ctx, n, kStepModelError);
            }
            rside_seen = true;
            rside_subject = sub;
            rside_group = grp;
        } else if ((st.cov_type == kCovPSPLINE || st.cov_type == kCovRSMOOTH) && has_constructed(effects)) {
            hostIssueMessage(kCataloguePeltrax, msg::kSmootherConstructed,
                             st.cov_type == kCovPSPLINE ? "PSPLINE" : "RSMOOTH");
            fail(ctx, n, kStepModelError);
        } else if ((st.cov_type == kCovPSPLINE || st.cov_type == kCovRSMOOTH) && !continuous) {
            hostIssueMessage(kCataloguePeltrax, msg::kSmootherNoContinuous);
            fail(ctx, n, kStepModelError);
        } else if (st.cov_type == kCovPSPLINE && count > 1) {
            hostIssueMessage(kCataloguePeltrax, msg::kPsplineOneEffect);
            fail(ctx, n, kStepModelError);
        }
        if (st.cov_type == kCovLIN && slot_of(n, rs::kSlotLdata) == nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kLinWithoutLdata, st.type_param);
            fail(ctx, n, kStepModelError);
        }
        if (st.cov_type != kCovLIN && slot_of(n, rs::kSlotLdata) != nullptr) {
            hostIssueMessage(kCataloguePeltrax, msg::kLdataOtherType);
            ctx->running_status = std::max(ctx->running_status, kStepWarning);
        }
        if (!st.residual) smoother_rules(ctx, r, count);
    }
}

void random_keywords(PelFitContext* ctx) {
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        const RandomStatement& st = ctx->randoms[r];
        if (const std::vector<fx::EffectTerm*>* effects = random_terms(ctx, r, slots::random::kSlotEffects))
            for (const fx::EffectTerm* t : *effects)
                if (t->cross_items.empty() && t->nest_items.empty() && t->cont_items.empty() &&
                    fx::names_equal(t->name, "Intercept"))
                    check_input_variable(ctx, "Intercept", st.residual != 0);
        if (st.residual && (effects_of_kind(st.node, slots::random::kSlotResid)))
            check_input_variable(ctx, "RESID", true);
        else if (st.residual && effects_of_kind(st.node, slots::random::kSlotResidual))
            check_input_variable(ctx, "RESIDUAL", true);
    }
}

// Quadrature integrates over the random effects of one subject at a time,
// and the empirical covariance sums over subjects: both need the subject.
// Quadrature needs one SUBJECT= effect that every other one contains (id in
// id*item); subjects that share none (id and item) leave it no subject,
// unless the multilevel grid (FASTQUAD) takes subjects nested in the data.
void subject_checks(PelFitContext* ctx) {
    if (ctx->random_count == 0) return;
    bool needed = false;
    const bool found = subjects_given(ctx, &needed);
    const abi::StatementNode* n = ctx->randoms[0].node;
    const bool multilevel = ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature;
    if (found && ctx->method == kMethodQuad && !multilevel && !outer_subject_exists(ctx)) {
        hostIssueMessage(kCataloguePeltrax, msg::kSubjectsNotNested);
        fail(ctx, n, kStepModelError);
    }
    if (!needed || found) return;
    if (ctx->method == kMethodQuad) {
        hostIssueMessage(kCataloguePeltrax, msg::kSubjectsNotNested);
        fail(ctx, n, kStepModelError);
    }
    if (ctx->empirical_covariance != 0) {
        hostIssueMessage(kCataloguePeltrax, msg::kEmpiricalNoSubject);
        fail(ctx, n, kStepModelError);
    }
}

}  // namespace ovr::peltrax::stmt
