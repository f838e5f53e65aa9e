// Statement processing: the parse of the step's statements into the combined
// model description, the input data, the response and weight, the RANDOM and
// REPEATED statements with their SUBJECT= and GROUP= effects, and the
// settings of the fit context with their defaults and consistency rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/effect_messages.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/lsmeans/statement_options.h"
#include "common/host/find_statements.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "common/host/random_seed.h"
#include "common/host/step_startup.h"
#include "common/host/thread_options.h"
#include "korvel/driver/grammar/kor_grammar_descriptor.h"
#include "korvel/driver/grammar/kor_parse_hooks.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/inference/kor_lcomb_statements.h"
#include "korvel/inference/kor_predicted_residuals.h"
#include "korvel/prior/kor_prior_binding.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
namespace abi = ovr::abi;

namespace {

constexpr uint16_t kPropGraphicsEnabled = 1334;

// The output manager's graphics switch.
bool graphics_on(const KorFitContext* ctx) {
    if (!ctx->table_writer || !ctx->table_writer->manager) return false;
    OutputRequestArg a = arg_out_slot(kPropGraphicsEnabled, 0);
    if (obj_default_request(ctx->table_writer->manager, kOutputGetProperties, 1, &a) != 0) return false;
    return (a.value.out.slot & 0xFF) != 0;  // the host answers in the slot half
}

// PROC statement slots and flags.
constexpr int kProcByList = 0;
constexpr int kProcClassList = 2;
constexpr int kProcIdList = 3;
constexpr int kProcMethod = 4;
constexpr int kProcMaxIter = 5;
constexpr int kProcMaxSubIter = 6;
constexpr int kProcConvKind = 7;
constexpr int kProcConvValue = 8;
constexpr int kProcAlpha = 12;
constexpr int kProcOrder = 13;
constexpr int kProcTechnique = 14;
constexpr int kProcMaxFunc = 15;
constexpr int kProcStep = 16;
constexpr int kProcMaxTime = 27;
constexpr int kProcScoring = 17;
constexpr int kProcWeightList = 18;
constexpr int kProcCl = 19;
constexpr int kProcCovtest = 20;
constexpr int kProcNoClPrint = 25;
constexpr int kProcThreadedChol = 42;
constexpr int kProcThreadedSweep = 44;
constexpr int kProcFlagNoBound = 3;
// The CLASS statement's TRUNCATE and its width (on the procedure's node).
constexpr int kClassFlagTruncate = 32;
constexpr int kClassTruncateWidth = 23;
// The CLASS statement's REF= options (on the procedure's node).
constexpr fx::ClassReferenceSlots kClassReferenceSlots{45, 46, 47, 48};
constexpr int kProcFlagAsyCov = 5;
constexpr int kProcFlagAsyCorr = 21;
constexpr int kProcFlagNoItPrint = 8;
constexpr int kProcFlagNoProfile = 15;
constexpr int kProcFlagPall = 16;
constexpr int kProcFlagPlik = 9;
constexpr int kProcFlagEmpirical = 20;
constexpr int kProcFlagNoInfo = 22;
constexpr int kProcFlagLogNote = 23;
constexpr int kProcFlagIdPresent = 14;
constexpr int kProcFlagSparse = 31;
constexpr int kProcFlagAnovaf = 30;
constexpr int kProcFlagAnovafr = 54;
constexpr int kProcFlagAllowTypeUn = 55;
constexpr int kProcFlagIc = 27;
constexpr int kProcFlagRanks = 56;
constexpr int kProcFlagDfbw = 25;
constexpr int kProcFlagSeq = 4;
constexpr int kProcFlagPder = 6;
constexpr int kProcFlagPother = 7;
constexpr int kProcFlagItDetails = 11;
constexpr int kProcFlagAbsolute = 17;
constexpr int kProcFlagRational = 18;
constexpr int kProcFlagOrd = 19;
constexpr int kProcFlagRatio = 28;
constexpr int32_t kMsgDdfmSattEmpirical = 311;
constexpr int32_t kMsgDdfmKrEmpirical = 312;
constexpr int32_t kMsgAnovafEmpirical = 313;
constexpr int32_t kMsgAnovafr = 427;
constexpr int32_t kMsgAnovafRandom = 428;
constexpr int32_t kMsgAnovafNoSubject = 429;
// MODEL slots and flags.
constexpr int kModelResponses = 0;
constexpr int kModelAlpha = 1;
constexpr int kModelSingular = 2;
constexpr int kModelZeta = 3;
constexpr int kModelSingChol = 8;
constexpr int kModelHtype = 9;
constexpr int kModelModres = 10;
constexpr int kModelSingRes = 12;
constexpr int kModelDdfm = 13;
constexpr int kModelOutp = 14;
constexpr int kModelOutpm = 15;
constexpr int kModelAlphaP = 16;
constexpr int kModelFlagNoInt = 1;
constexpr int kModelFlagE = 2;
constexpr int kModelFlagE1 = 4;
constexpr int kModelFlagE2 = 5;
constexpr int kModelFlagE3 = 6;
constexpr int kModelFlagE4 = 7;
constexpr int kModelFlagNoTest = 12;
constexpr int kModelFlagSolution = 13;
constexpr int kModelFlagCl = 17;
constexpr int kModelFlagContain = 33;
constexpr int kModelFlagVciry = 24;  // VCIRY, VCIY, VIR, VIY, VDIAG
constexpr int kModelFlagNoContain = 34;
constexpr int kModelFlagFullX = 36;
constexpr int kModelFlagResidual = 38;
constexpr int kModelFlagInfluence = 40;
constexpr int kModelFlagKrFirstOrder = 44;
constexpr int kModelFlagNoUnique = 43;
constexpr int kModelFlagCovb = 8;
constexpr int kModelFlagCovbi = 9;
constexpr int kModelFlagCorrb = 10;
constexpr int kProcFlagMmeq = 12;
constexpr int kProcFlagMmeqSol = 13;
// RANDOM and REPEATED slots and flags.
constexpr int kCovEffects = 1;
constexpr int kCovSubject = 2;
constexpr int kCovGroup = 3;
constexpr int kCovType = 4;
constexpr int kCovCoords = 5;
constexpr int kCovArgument = 8;
constexpr int kRandomAlpha = 9;
constexpr int kRandomGdata = 10;
constexpr int kRandomBdata = 11;
constexpr int kRandomLdata = 12;
constexpr int kRepeatedLdata = 22;
constexpr int kRepeatedLocalExp = 26;
constexpr int kRepeatedLocalAdd = 27;
constexpr int kRepeatedLocalQuad = 28;
constexpr int kRepeatedFlagPom = 19;
constexpr int kRepeatedPomData = 25;
constexpr int32_t kMsgKr2WithResidual = 1193;
// PARMS slots and flags.
constexpr int kParmsValues = 1;
constexpr int kParmsGroups = 2;
constexpr int kParmsData = 3;
constexpr int kParmsHold = 4;
constexpr int kParmsEqcons = 0;
constexpr int kParmsLowerb = 5;
constexpr int kParmsUpperb = 6;
constexpr int kParmsFlagNoIter = 1;
constexpr int kParmsFlagRatios = 3;
constexpr int kParmsFlagNumDer = 5;
constexpr int kParmsFlagLogDetH = 7;
constexpr int kParmsFlagNoBound = 9;
constexpr int kParmsFlagGroups = 10;
constexpr int32_t kMsgOptionDataSet = 310;
constexpr int32_t kMsgOptionRange = 1931;  // (option, the values it takes)
constexpr int32_t kMsgAnovaWithParms = 161;
constexpr int32_t kMsgSscpWithParms = 165;
constexpr int32_t kMsgModresWithAnova = 167;
constexpr int kRandomDisplayFirst = 13;    // V, VC, VCI, VCORR, VI
constexpr int kRepeatedDisplayFirst = 11;  // R, RC, RCI, RCORR, RI
constexpr int kRandomFlagSolution = 1;
constexpr int kRandomFlagRatios = 2;
constexpr int kRandomFlagG = 5;       // G, GC, GCI, GCIU, GCORR, GI, GIU
constexpr int kRandomFlagV = 13;      // V, VC, VCI, VCORR, VI
constexpr int kRepeatedFlagR = 4;     // R, RC, RCI, RCORR, RI, RCIR, RCIY, RIR, RIY, RDIAG
constexpr int kRandomFlagCl = 3;
constexpr int kRandomFlagNoFullZ = 18;
constexpr int kRandomFlagNoLocal = 4;
constexpr int kRepeatedFlagLocal = 1;
constexpr int kRepeatedFlagLocalW = 2;
constexpr int kRepeatedFlagNonLocalW = 3;
constexpr int kRepeatedFlagHlm = 15;
constexpr int kRepeatedFlagLocalVar = 14;
constexpr int kRepeatedPomDer = 23;
constexpr int kRepeatedPomTol = 24;
constexpr int kRepeatedIterm = 29;
constexpr int kRepeatedFlagHlps = 16;
constexpr int kRepeatedFlagSscp = 20;
constexpr int kRepeatedFlagIntercept = 40;  // then RESIDUAL, DIAG
// Words taken without effect: PROC CONVERGE=, the BY list words from
// _ALL_ on (_ALL_, _NUMERIC_, _CHARACTER_, _CHAR_, NUMERIC, CHARACTER),
// MODEL DFP, PLOT, VCIRM and the valued words from BEST= on, LSMEANS BY, NO,
// PAIR, SIMPLE, TO, YES, INTERCEPT, CODE READ.
constexpr int kProcFlagConverge = 66;
constexpr int kModelFlagDfp = 60;
constexpr int kModelFlagBest = 63;
constexpr int kLsmeansFlagBy = 60;
constexpr int kLsmeansFlagIntercept = 14;
// LSMESTIMATE and SLICE: PLOTS= and the words after it (flags 60 on).
constexpr int kLsmeFlagPlots = 60;
constexpr int kLsmeAdjust = 7;
constexpr int kLsmeAtNames = 34;
constexpr int kLsmeAdjustSimulate = 5;  // grammar code of ADJUST=SIMULATE
constexpr int kCodeFlagRead = 8;
// MAKE.
constexpr int kMakeTable = 0;
constexpr int kMakeOut = 1;
constexpr int32_t kMsgMake = 40;
// LSMEANS and ESTIMATE.
constexpr int kLsmeansAlpha = 5;
constexpr int kLsmeansAdjust = 8;
constexpr int kLsmeansFlagAdjdfeRow = 22;
constexpr int kEstimateAlpha = 16;
constexpr int32_t kMsgAdjustApproximateDf = 100;
constexpr int32_t kMsgLastStatementUsed = 303;
constexpr int32_t kMsgModelFirst = 322;
constexpr int32_t kMsgOptionWithoutEffect = 1920;
constexpr int32_t kMsgStatementNotCarriedOut = 1921;  // the statement, what to use instead
// PERFORMANCE.
constexpr int kPerfThreads = 1;
constexpr int kPerfCpuCount = 2;
constexpr int kPerfFlagNoThreads = 2;

constexpr double kDefaultTolerance = 1.110223024625157e-12;
constexpr int32_t kStatusSyntax = 2000;
constexpr int32_t kMsgAlphaRange = 916;
constexpr int32_t kMsgAlphaPRange = 1950;
constexpr int32_t kMsgSeedNegative = 430;
constexpr int32_t kMsgSeedTooLarge = 431;
constexpr int32_t kMsgSimSeedUsed = 236;
constexpr int32_t kMsgSimSeedReplaced = 237;
// LSMEANS: the ADJUST= codes (slot 8, SIMULATE -5) and SEED= of SIMULATE( ).
constexpr int kLsmAdjustCodes = 8;
constexpr int kLsmSimSeed = 15;
constexpr int32_t kAdjustCodeSimulate = -5;

int32_t truncated(const abi::OptionSlot* s, int32_t fallback) {
    if (!s) return fallback;
    const double v = s->value.number;
    if (!std::isfinite(v)) return fallback;
    return int32_t(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// Options the grammar takes that change nothing in this procedure yet: each
// is named in a note, so that none passes as if it had worked. `slot` tells
// a valued option (read from its slot) from a flag.
struct WordWithoutEffect {
    bool slot;
    int index;
    const char* name;
};
void note_without_effect(const abi::StatementNode* node, std::initializer_list<WordWithoutEffect> words) {
    for (const WordWithoutEffect& w : words)
        if (w.slot ? kor_option(node, w.index) != nullptr : kor_flag(node, w.index))
            hostIssueMessage(kCatalogueKorvel, kMsgOptionWithoutEffect, w.name);
}


double number(const abi::OptionSlot* s, double fallback) {
    return s && std::isfinite(s->value.number) ? s->value.number : fallback;
}

// The 32-bit codes of a list slot.
std::vector<int32_t> codes(const abi::StatementNode* node, int n) {
    const abi::OptionSlot* s = kor_option(node, n);
    std::vector<int32_t> out;
    if (!s || !s->list || s->value.count <= 0) return out;
    const auto* items = static_cast<const int32_t*>(s->list);
    out.assign(items, items + s->value.count);
    return out;
}

// The doubles of a number-list slot.
std::vector<double> numbers(const abi::StatementNode* node, int n) {
    const abi::OptionSlot* s = kor_option(node, n);
    std::vector<double> out;
    if (!s || !s->list || s->value.count <= 0) return out;
    const auto* items = static_cast<const double*>(s->list);
    out.assign(items, items + s->value.count);
    return out;
}

// A SEED= value: 0 when absent; at least 2147483647 ends the step; a
// negative one asks for a seed from the clock (-1).
int32_t given_seed(const abi::OptionSlot* seed) {
    double v = seed && std::isfinite(seed->value.number) ? std::trunc(seed->value.number) : 0;
    if (v >= 2147483647.0) {
        hostIssueMessage(kCatalogueKorvel, kMsgSeedTooLarge, int32_t(2147483647));
        hostExitStep(3000, 0);
    }
    if (v < 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgSeedNegative);
        v = -1;
    }
    return int32_t(v);
}

// The seed of the LSMEANS simulations: the SEED= of the last statement that
// gives one (a different earlier one is noted as replaced), resolved and
// published when some statement simulates; 0 without a simulation.
void read_simulation_seed(KorFitContext* ctx, const abi::StatementNode* proc) {
    bool simulation = false;
    ctx->sim_seed = 0;
    for (const abi::StatementNode* n = proc; n; n = n->next) {
        if (std::strncmp(n->keyword, "LSMEAN", 6) != 0) continue;
        const std::vector<int32_t> adjust = codes(n, kLsmAdjustCodes);
        if (adjust.empty() || adjust.front() != kAdjustCodeSimulate) continue;
        simulation = true;
        const int32_t seed = given_seed(kor_option(n, kLsmSimSeed));
        if (seed == 0) continue;
        if (ctx->sim_seed != 0 && seed != ctx->sim_seed) hostIssueMessage(kCatalogueKorvel, kMsgSimSeedReplaced, seed);
        ctx->sim_seed = seed;
    }
    if (!simulation) return;
    const int32_t requested = ctx->sim_seed;
    resolve_random_seed(&ctx->sim_seed, kSeedPublishStart);
    if (ctx->sim_seed != requested) hostIssueMessage(kCatalogueKorvel, kMsgSimSeedUsed, ctx->sim_seed);
}

void issue_text(int32_t number, const char* text) {
    hostIssueMessage(kCatalogueKorvel, number, int32_t(std::strlen(text)), text);
}

// Messages of the effects library go to the host with their arguments (a
// text argument travels as its pointer, a number as a 32-bit integer).
bool term_is_intercept(const fx::EffectTerm& t) { return t.empty(); }

// Appends the effect of a term to the combined model and returns its reference.
KorEffectRef append_effect(KorSetupState* st, const fx::EffectTerm& term) {
    KorEffectRef ref;
    fx::EffectEntry e;
    if (term_is_intercept(term)) {
        e.name = "Intercept";
        ref.intercept = true;
    } else {
        fx::init_effect_entry(e, term);
    }
    ref.continuous = !e.cont_vars.empty();
    ref.name = e.name;
    ref.entry = int32_t(st->model.effects.size());
    st->model.effects.push_back(std::move(e));
    return ref;
}

const std::vector<fx::EffectTerm*>* statement_terms(const fx::StatementParseSession& s,
                                                     const char* keyword, int n, int16_t slot) {
    const fx::StatementEffectList* l = s.effect_list(keyword, n, slot);
    return l ? &l->effects.effects : nullptr;
}

// A response or weight variable: its entry for the level context.
fx::ModelVarEntry variable_entry(HostDataSet* data, int32_t number, bool* numeric) {
    fx::ModelVarEntry e;
    HostVarDescriptor* d = nullptr;
    if (hostGetVariableDescriptor(data, number, &d) == 0 && d) {
        e.name.assign(d->name, size_t(std::max<int16_t>(d->name_length, 0)));
        e.var = d;
        e.numeric = d->type == kHostVarNumeric;
    }
    *numeric = e.var && e.numeric;
    return e;
}

int32_t read_cov_statement(KorFitContext* ctx, KorSetupState* st, const abi::StatementNode* node,
                           bool repeated, int ordinal) {
    KorCovStatement cs;
    cs.node = node;
    cs.repeated = repeated;
    cs.ordinal = ordinal;
    const char* kw = repeated ? "REPEATED" : "RANDOM";
    if (const auto* terms = statement_terms(*st->session, kw, ordinal, kCovEffects))
        for (const fx::EffectTerm* t : *terms) cs.effects.push_back(append_effect(st, *t));
    if (!repeated && cs.effects.empty()) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kRandomNoEffects);
        return kStatusSyntax;
    }
    for (int slot : {kCovSubject, kCovGroup}) {
        const auto* terms = statement_terms(*st->session, kw, ordinal, int16_t(slot));
        if (!terms || terms->empty()) continue;
        if (terms->size() > 1) {
            issue_text(kormsg::kTwoSubjects, slot == kCovSubject ? "SUBJECT=" : "GROUP=");
            return kStatusSyntax;
        }
        KorEffectRef r = append_effect(st, *terms->front());
        if (slot == kCovSubject) {
            cs.has_subject = true;
            cs.subject = r;
        } else {
            cs.has_group = true;
            cs.group = r;
        }
    }
    if (const abi::OptionSlot* t = kor_option(node, kCovType)) {
        cs.type_given = true;
        cs.type_code = truncated(t, 1);
    }
    if (const abi::OptionSlot* a = kor_option(node, kCovArgument)) {
        cs.arg_present = true;
        if (cs.type_code == int32_t(kCovArma11) || cs.type_code == int32_t(kCovArmah11))
            cs.arg_list = numbers(node, kCovArgument);
        else
            cs.arg = a->value.number;
    }
    // Option data sets: the parser opened them; the first GDATA=/BDATA= wins,
    // LDATA= goes with its statement.
    auto bind = [&](int slot, const char* option) -> HostDataSet* {
        const abi::OptionSlot* o = kor_option(node, slot);
        if (!o) return nullptr;
        auto* ds = static_cast<HostDataSet*>(o->value.handle);
        if (!ds || hostBindVariable(st->data, ds) != 0) {
            issue_text(kMsgOptionDataSet, option);
            hostExitStep(kStepError, 0);
        }
        return ds;
    };
    if (!repeated) {
        if (HostDataSet* g = bind(kRandomGdata, "GDATA=")) {
            if (!ctx->gdata) ctx->gdata = g;
        }
        if (HostDataSet* b = bind(kRandomBdata, "BDATA=")) {
            if (!ctx->bdata) ctx->bdata = b;
        }
        if (HostDataSet* l = bind(kRandomLdata, "LDATA=")) {
            const int32_t n = st->random_statement_total;
            if (!ctx->random_ldata) {
                ctx->random_ldata = static_cast<HostDataSet**>(kor_alloc(procedure_pool(), n, sizeof(HostDataSet*)));
                ctx->ldata_matrices = static_cast<double**>(kor_alloc(procedure_pool(), n, sizeof(double*)));
            }
            if (ordinal < n) ctx->random_ldata[ordinal] = l;
        }
    } else if (HostDataSet* l = bind(kRepeatedLdata, "LDATA=")) {
        if (!ctx->random_ldata) ctx->repeated_ldata = l;
    }
    cs.coord_vars = codes(node, kCovCoords);
    cs.coord_count = int32_t(cs.coord_vars.size());
    for (const int32_t v : cs.coord_vars) {
        bool numeric = false;
        const fx::ModelVarEntry e = variable_entry(st->data, v, &numeric);
        if (!numeric) {
            hostIssueMessage(kCatalogueKorvel, kormsg::kNotNumeric, int32_t(e.name.size()), e.name.c_str(),
                             "input");
            return kStatusSyntax;
        }
    }
    cs.nolocal = !repeated && kor_flag(node, kRandomFlagNoLocal);
    // LOCAL=EXP and LOCAL=QUAD: their covariates join the combined model.
    if (repeated) {
        const std::pair<int, std::vector<KorEffectRef>*> lists[] = {{kRepeatedLocalExp, &st->local_exp},
                                                                    {kRepeatedLocalQuad, &st->local_quad},
                                                                    {kRepeatedLocalAdd, &st->local_add}};
        for (const auto& [slot, list] : lists)
            if (const auto* terms = statement_terms(*st->session, kw, ordinal, int16_t(slot)))
                for (const fx::EffectTerm* t : *terms) list->push_back(append_effect(st, *t));
        st->local_exp_given = kor_option(node, kRepeatedLocalExp) != nullptr;
        st->local_quad_given = kor_option(node, kRepeatedLocalQuad) != nullptr;
        st->local_add_given = kor_option(node, kRepeatedLocalAdd) != nullptr;
        // LOCAL=ADD adds its terms to R beside the residual identity.
        if (st->local_add_given) ctx->repeated_cs_seen = 1;
    }
    // One structure slot for a TYPE= other than VC, else one per effect; a
    // REPEATED statement without effects covers the residual, unless its
    // LOCAL= functions alone make up R.
    const bool local_alone = repeated && (st->local_exp_given || st->local_quad_given || st->local_add_given ||
                                          kor_flag(node, kRepeatedFlagPom));
    const int32_t n = std::max<int32_t>(int32_t(cs.effects.size()), repeated && !local_alone ? 1 : 0);
    cs.slots = cs.type_code != 1 ? 1 : n;
    if (!repeated) {
        // ALPHA= outside (0, 1) is noted with the value used in its place.
        if (const abi::OptionSlot* a = kor_option(node, kRandomAlpha)) {
            if (a->value.number > 0 && a->value.number < 1) {
                ctx->random_alpha = a->value.number;
            } else {
                hostIssueMessage(kCatalogueKorvel, kMsgAlphaRange, "RANDOM", 0.05);
                ctx->random_alpha = 0.05;
            }
            ctx->random_cl = 1;
            ctx->random_solution = 1;
        }
        if (kor_flag(node, kRandomFlagSolution)) ctx->random_solution = 1;
        if (kor_flag(node, kRandomFlagRatios)) ctx->random_ratios = 1;
        if (kor_flag(node, kRandomFlagNoFullZ)) ctx->levelize_flag8_off = 1;
        if (kor_flag(node, kRandomFlagCl)) {
            ctx->random_cl = 1;
            ctx->random_solution = 1;
        }
    } else {
        // LOCAL, LOCALW and NONLOCALW give R a variance of its own beside
        // the structure; LOCALW and NONLOCALW also say where the weights go.
        // Without a WEIGHT statement every weight is 1 (W = I), and both are
        // LOCAL: R = S + I, the variance of R's own scaling that identity.
        if (kor_flag(node, kRepeatedFlagLocal)) ctx->residual_fixed_flag = 1;
        ctx->weight_mode = 0;
        if (kor_flag(node, kRepeatedFlagLocalW)) {
            if (ctx->has_weight) ctx->weight_mode = 1;
            ctx->residual_fixed_flag = 1;
        } else if (kor_flag(node, kRepeatedFlagNonLocalW)) {
            if (ctx->has_weight) ctx->weight_mode = 2;
            ctx->residual_fixed_flag = 1;
        }
        // LOCAL=POM: the power of each row's mean under the fixed effects
        // its data set gives.
        if (kor_flag(node, kRepeatedFlagPom)) {
            ctx->pom_requested = 1;
            ctx->pom_data = bind(kRepeatedPomData, "POM");
            if (ctx->pom_data == nullptr) {
                issue_text(kMsgOptionDataSet, "POM");
                hostExitStep(kStepError, 0);
            }
        }
        if (kor_flag(node, kRepeatedFlagHlm)) ctx->hlm_requested = 1;
        ctx->local_var = kor_flag(node, kRepeatedFlagLocalVar);
        ctx->pom_der = number(kor_option(node, kRepeatedPomDer), 0.001);
        ctx->pom_tol = number(kor_option(node, kRepeatedPomTol), 1e-8);
        note_without_effect(node, {{false, kRepeatedFlagLocalVar, "LOCALVAR"},
                                   {true, kRepeatedPomDer, "POMDER="},
                                   {true, kRepeatedPomTol, "POMTOL="},
                                   {true, kRepeatedIterm, "ITERM="},
                                   {false, kRepeatedFlagIntercept, "INTERCEPT"},
                                   {false, kRepeatedFlagIntercept + 1, "RESIDUAL"},
                                   {false, kRepeatedFlagIntercept + 2, "DIAG"}});
        if (kor_flag(node, kRepeatedFlagHlps)) ctx->hlps_requested = 1;
        if (kor_flag(node, kRepeatedFlagSscp)) {
            if (st->parms_present) {
                hostIssueMessage(kCatalogueKorvel, kMsgSscpWithParms);
            } else {
                ctx->repeated_sscp = 1;
                ctx->iterate = 0;
            }
        }
    }
    // Matrix displays: the print switches (set by any statement) and the
    // subject numbers of each, over all statements.
    if (!repeated) {
        uint8_t* g_flags[] = {&ctx->print_g,     &ctx->print_gc, &ctx->print_gci, &ctx->print_gciu,
                              &ctx->print_gcorr, &ctx->print_gi, &ctx->print_giu};
        for (int k = 0; k < 7; ++k) *g_flags[k] |= uint8_t(kor_flag(node, kRandomFlagG + k));
        uint8_t* v_flags[] = {&ctx->print_v, &ctx->print_vc, &ctx->print_vci, &ctx->print_vcorr,
                              &ctx->print_vi};
        for (int k = 0; k < 5; ++k) *v_flags[k] |= uint8_t(kor_flag(node, kRandomFlagV + k));
    } else {
        uint8_t* r_flags[] = {&ctx->print_r,   &ctx->print_rc,   &ctx->print_rci,
                              &ctx->print_rcorr, &ctx->print_ri, &ctx->print_rcir,
                              &ctx->print_rciy, &ctx->print_rir, &ctx->print_riy,
                              &ctx->print_rdiag};
        for (int k = 0; k < 10; ++k) *r_flags[k] |= uint8_t(kor_flag(node, kRepeatedFlagR + k));
    }
    if (!repeated) {
        int32_t** lists[] = {&ctx->random_v_list, &ctx->random_vc_list, &ctx->random_vci_list,
                             &ctx->random_vcorr_list, &ctx->random_vi_list};
        for (int k = 0; k < 5; ++k) kor_copy_display_list(node, kRandomDisplayFirst + k, lists[k]);
    } else {
        int32_t** lists[] = {&ctx->repeated_r_list, &ctx->repeated_rc_list, &ctx->repeated_rci_list,
                             &ctx->repeated_rcorr_list, &ctx->repeated_ri_list};
        for (int k = 0; k < 5; ++k) kor_copy_display_list(node, kRepeatedDisplayFirst + k, lists[k]);
    }
    st->statements.push_back(std::move(cs));
    return 0;
}

// The CLASS statement's TRUNCATE: the levels are cut to its width (16 when no
// number is given) instead of each variable's own.
// (Its options live on the procedure's node.)
void read_class_truncate(KorFitContext* ctx, KorSetupState* st, const abi::StatementNode* proc) {
    if (proc == nullptr || !kor_flag(proc, kClassFlagTruncate)) return;
    const abi::OptionSlot* width = kor_option(proc, kClassTruncateWidth);
    ctx->class_truncate = fx::class_truncate_option(width != nullptr && width->value.number > 0,
                                                    width != nullptr ? width->value.number : 0);
    fx::apply_class_level_widths(st->model, ctx->class_truncate);
}

// PROC ORDER= orders the levels of every CLASS variable; the CLASS
// statement's REF= options choose their reference levels.
void read_class_order_and_references(const KorFitContext* ctx, KorSetupState* st,
                                     const abi::StatementNode* proc) {
    if (proc == nullptr) return;
    if (const int32_t letter = fx::class_order_letter(ctx->class_order)) st->model.default_order = letter;
    fx::apply_class_references(st->model, *proc, kClassReferenceSlots);
}

// The options of the PROC statement that the fit reads from the statement
// (MAXSUBITER=, STEP=, MAXTIME=) end the step when out of range; a missing
// value leaves the default.
void check_iteration_options(const abi::StatementNode* proc) {
    struct Limit {
        int slot;
        const char* option;
        double lowest;
        bool lowest_allowed;
        const char* values;
    };
    const Limit limits[] = {{kProcMaxSubIter, "MAXSUBITER=", 0, true, "a whole number of 0 or more"},
                            {kProcStep, "STEP=", 0, false, "a number above 0"},
                            {kProcMaxTime, "MAXTIME=", 0, true, "a number of seconds of 0 or more"}};
    for (const Limit& l : limits) {
        const double v = number(kor_option(proc, l.slot), l.lowest + 1);
        if (l.lowest_allowed ? v >= l.lowest : v > l.lowest) continue;
        hostIssueMessage(kCatalogueKorvel, kMsgOptionRange, int32_t(std::strlen(l.option)), l.option, l.values);
        hostExitStep(kStepError, 0);
    }
}

void read_proc_options(KorFitContext* ctx, KorSetupState* st, const abi::StatementNode* proc) {
    ctx->method_option = truncated(kor_option(proc, kProcMethod), 0);
    switch (ctx->method_option) {
        case 3:
        case 4:
        case 5:
            ctx->anova_type = ctx->method_option - 2;
            ctx->estimation_method = ctx->method_option;
            ctx->iterate = 0;
            ctx->no_bound = 1;
            break;
        case 2:
            ctx->iterate = 0;
            ctx->mivque0 = 1;
            ctx->estimation_method = 0;
            break;
        default:
            ctx->estimation_method = ctx->method_option;
            ctx->iterate = 1;
            ctx->no_bound = kor_flag(proc, kProcFlagNoBound);
            break;
    }
    const abi::OptionSlot* maxiter = kor_option(proc, kProcMaxIter);
    const abi::OptionSlot* maxfunc = kor_option(proc, kProcMaxFunc);
    ctx->max_iter = maxiter ? truncated(maxiter, 50) : (maxfunc ? 2147483647 : 50);
    ctx->max_func = maxfunc ? truncated(maxfunc, 150) : (maxiter ? 2147483647 : 150);
    // MIVQUE0 makes one pass whatever MAXITER says.
    if (ctx->mivque0) ctx->max_iter = 1;
    ctx->max_subiter = truncated(kor_option(proc, kProcMaxSubIter), 10);
    check_iteration_options(proc);
    ctx->conv_criterion = truncated(kor_option(proc, kProcConvKind), 2);
    ctx->conv_value = number(kor_option(proc, kProcConvValue), 1e-8);
    ctx->cl_kind = truncated(kor_option(proc, kProcCl), 0);
    ctx->covtest_kind = truncated(kor_option(proc, kProcCovtest), 0);
    const abi::OptionSlot* alpha = kor_option(proc, kProcAlpha);
    if (alpha && ctx->cl_kind == 0) ctx->cl_kind = 1;
    const double a = number(alpha, -1);
    ctx->alpha = a > 0 && a < 1 ? a : 0.05;
    ctx->class_order = truncated(kor_option(proc, kProcOrder), 2);
    ctx->technique = truncated(kor_option(proc, kProcTechnique), 0);
    ctx->print_iterations = !kor_flag(proc, kProcFlagNoItPrint) && ctx->technique == 0;
    ctx->scoring_iterations = number(kor_option(proc, kProcScoring), -1);
    ctx->threaded_sweep_size = truncated(kor_option(proc, kProcThreadedSweep), 500);
    ctx->threaded_chol_size = truncated(kor_option(proc, kProcThreadedChol), 0);
    ctx->profile_kind = kor_flag(proc, kProcFlagNoProfile) ? 1 : 2;
    ctx->print_all = kor_flag(proc, kProcFlagPall);
    ctx->plik = kor_flag(proc, kProcFlagPlik);
    ctx->subject_required = kor_flag(proc, kProcFlagEmpirical);
    ctx->print_model_info = !kor_flag(proc, kProcFlagNoInfo);
    ctx->print_ic = kor_flag(proc, kProcFlagIc);
    ctx->ranks = kor_flag(proc, kProcFlagRanks);
    ctx->lognote = kor_flag(proc, kProcFlagLogNote);
    ctx->sparse = kor_flag(proc, kProcFlagSparse);
    ctx->anovafr = kor_flag(proc, kProcFlagAnovafr);
    ctx->anovaf = kor_flag(proc, kProcFlagAnovaf) || ctx->anovafr;
    ctx->asycov = kor_flag(proc, kProcFlagAsyCov);
    ctx->asycorr = kor_flag(proc, kProcFlagAsyCorr);
    ctx->allow_type_un = kor_flag(proc, kProcFlagAllowTypeUn);
    ctx->id_present = kor_flag(proc, kProcFlagIdPresent);
    ctx->print_mmeq = kor_flag(proc, kProcFlagMmeq);
    ctx->print_mmeqsol = kor_flag(proc, kProcFlagMmeqSol);
    ctx->seq = kor_flag(proc, kProcFlagSeq);
    ctx->print_derivatives = kor_flag(proc, kProcFlagPder);
    ctx->print_other = kor_flag(proc, kProcFlagPother);
    ctx->iteration_details = kor_flag(proc, kProcFlagItDetails);
    ctx->absolute_conv = kor_flag(proc, kProcFlagAbsolute);
    ctx->rational = kor_flag(proc, kProcFlagRational);
    note_without_effect(proc, {{false, kProcFlagSeq, "SEQ"},
                               {false, kProcFlagPder, "PDER"},
                               {false, kProcFlagPother, "POTHER"},
                               {false, kProcFlagRational, "RATIONAL"},
                               {false, kProcFlagConverge, "CONVERGE="}});
    ctx->ord = kor_flag(proc, kProcFlagOrd);
    ctx->print_ratio = kor_flag(proc, kProcFlagRatio);
    if (const abi::OptionSlot* s = kor_option(proc, kProcNoClPrint))
        st->class_level_limit = std::max(truncated(s, 0), 0);
}

void read_model_options(KorFitContext* ctx, const abi::StatementNode* model) {
    ctx->print_solution = kor_flag(model, kModelFlagSolution) || kor_flag(model, kModelFlagCl);
    ctx->model_cl = kor_flag(model, kModelFlagCl);
    ctx->e1 = kor_flag(model, kModelFlagE1) || kor_flag(model, kModelFlagE);
    ctx->e2 = kor_flag(model, kModelFlagE2) || kor_flag(model, kModelFlagE);
    ctx->e3 = kor_flag(model, kModelFlagE3) || kor_flag(model, kModelFlagE);
    ctx->no_tests = kor_flag(model, kModelFlagNoTest);
    ctx->levelize_flag8_model = kor_flag(model, kModelFlagFullX);
    ctx->model_residual = kor_flag(model, kModelFlagResidual);
    ctx->influence_requested = kor_flag(model, kModelFlagInfluence);
    ctx->print_covb = kor_flag(model, kModelFlagCovb);
    ctx->print_covbi = kor_flag(model, kModelFlagCovbi);
    ctx->print_corrb = kor_flag(model, kModelFlagCorrb);
    uint8_t* v_flags[] = {&ctx->model_vciry, &ctx->model_vciy, &ctx->model_vir, &ctx->model_viy,
                          &ctx->model_vdiag};
    for (int k = 0; k < 5; ++k) *v_flags[k] = kor_flag(model, kModelFlagVciry + k);
    // The tests are of Types 1 to 3 only: E4 has no coefficients to show.
    note_without_effect(model, {{false, kModelFlagE4, "E4"},
                                {false, kModelFlagVciry + 1, "VCIY"},
                                {false, kModelFlagVciry + 2, "VIR"},
                                {false, kModelFlagVciry + 3, "VIY"},
                                {false, kModelFlagVciry + 4, "VDIAG"},
                                {false, kModelFlagBest, "BEST="},
                                {false, kModelFlagBest + 1, "EFF="},
                                {false, kModelFlagBest + 2, "NEWOBS="},
                                {false, kModelFlagBest + 3, "NSTEP="},
                                {false, kModelFlagBest + 4, "PREDPLOT="},
                                {false, kModelFlagBest + 5, "SINGLEDF="},
                                {false, kModelFlagBest + 6, "TUPLE="},
                                {false, kModelFlagDfp, "DFP"},
                                {false, kModelFlagDfp + 1, "PLOT"},
                                {false, kModelFlagDfp + 2, "VCIRM"}});
    ctx->unique_names = !kor_flag(model, kModelFlagNoUnique);
    const abi::OptionSlot* alpha = kor_option(model, kModelAlpha);
    const double a = number(alpha, -1);
    if (alpha) {
        ctx->model_cl = 1;
        ctx->print_solution = 1;
    }
    // An ALPHA= outside (0, 1) is noted and 0.05 used in its place.
    if (alpha && !(a > 0 && a < 1))
        hostIssueMessage(kCatalogueKorvel, kMsgAlphaRange, "MODEL", 0.05);
    ctx->model_alpha = a > 0 && a < 1 ? a : 0.05;
    // ALPHAP= sets the alpha of the prediction limits alone; outside (0, 1)
    // it is noted and the limits keep the model's alpha.
    const abi::OptionSlot* alphap = kor_option(model, kModelAlphaP);
    const double ap = number(alphap, -1);
    if (alphap && !(ap > 0 && ap < 1)) hostIssueMessage(kCatalogueKorvel, kMsgAlphaPRange, ctx->model_alpha);
    ctx->prediction_alpha = alphap && ap > 0 && ap < 1 ? ap : ctx->model_alpha;
    ctx->singular_tol = number(kor_option(model, kModelSingular), kDefaultTolerance);
    ctx->singchol_tol = number(kor_option(model, kModelSingChol), kDefaultTolerance);
    ctx->singres_tol = number(kor_option(model, kModelSingRes), kDefaultTolerance);
    ctx->zeta = number(kor_option(model, kModelZeta), 1e-8);
    for (double h : numbers(model, kModelHtype)) {
        if (h == 1) ctx->htype1 = 1;
        if (h == 2) ctx->htype2 = 1;
        if (h == 3) ctx->htype3 = 1;
    }
    if (!ctx->htype1 && !ctx->htype2) ctx->htype3 = 1;
    ctx->ddfm = truncated(kor_option(model, kModelDdfm), kDdfmUndecided);
    const abi::OptionSlot* outp = kor_option(model, kModelOutp);
    const abi::OptionSlot* outpm = kor_option(model, kModelOutpm);
    ctx->outp_requested = outp && outp->present && outp->value.handle;
    ctx->outpm_requested = outpm && outpm->present && outpm->value.handle;
}

void default_random_alpha(KorFitContext* ctx) { ctx->random_alpha = 0.05; }

// The degrees-of-freedom method: the sandwich estimator drops the methods
// built on the model-based covariance (and ANOVAF), and without DDFM= the
// MODEL and PROC options choose before the default does.
void ddfm_rules(KorFitContext* ctx, const abi::StatementNode* proc, const abi::StatementNode* model) {
    if (ctx->subject_required) {
        if (ctx->ddfm == kDdfmSatterthwaite) {
            hostIssueMessage(kCatalogueKorvel, kMsgDdfmSattEmpirical, "EMPIRICAL");
            ctx->ddfm = kDdfmUndecided;
        } else if (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2) {
            hostIssueMessage(kCatalogueKorvel, kMsgDdfmKrEmpirical, "EMPIRICAL");
            ctx->ddfm = kDdfmUndecided;
        }
        if (ctx->anovaf) {
            hostIssueMessage(kCatalogueKorvel, kMsgAnovafEmpirical, "EMPIRICAL");
            ctx->anovaf = ctx->anovafr = 0;
            ctx->subject_required = 0;
        }
    }
    if (ctx->anovafr) hostIssueMessage(kCatalogueKorvel, kMsgAnovafr);
    if (ctx->ddfm != kDdfmUndecided) return;
    // (SPARSE keeps the containment default: its fit equals the dense one,
    // degrees of freedom included.)
    if (kor_flag(model, kModelFlagNoContain)) ctx->ddfm = kDdfmResidual;
    else if (kor_flag(model, kModelFlagContain)) ctx->ddfm = kDdfmContain;
    else if (kor_flag(proc, kProcFlagDfbw)) ctx->ddfm = kDdfmBetWithin;
}

}  // namespace

void kor_copy_display_list(const abi::StatementNode* node, int slot, int32_t** list) {
    const abi::OptionSlot* s = kor_option(node, slot);
    if (!s) return;
    std::vector<int32_t> add;
    if (s->value.count <= 0 || !s->list || s->elem_type != abi::kListElemDouble) {
        add.push_back(0);
    } else {
        const auto* v = static_cast<const double*>(s->list);
        // Subjects are numbered from 1 in the statement and from 0 in the
        // list, as the option without numbers (subject 1) gives 0; a number
        // below 1 names no subject.
        for (int32_t i = 0; i < s->value.count; ++i)
            add.push_back(std::isfinite(v[i]) && std::fabs(v[i]) < 2147483647.0 ? int32_t(v[i]) - 1 : -1);
    }
    const int32_t old = *list ? (*list)[0] : 0;
    auto* grown = static_cast<int32_t*>(kor_alloc(procedure_pool(), 1.0 + old + double(add.size()), 4));
    if (old > 0) std::copy(*list + 1, *list + 1 + old, grown + 1);
    std::copy(add.begin(), add.end(), grown + 1 + old);
    grown[0] = old + int32_t(add.size());
    if (*list) pool_release(procedure_pool(), *list);
    *list = grown;
}

// The PARMS statement: iteration, derivative and bound settings, the held
// parameters, the bounds and the starting values (handed to the estimation
// once its parameters are laid out).
void read_parms(KorFitContext* ctx, KorSetupState* st, const abi::StatementNode* parms) {
    st->parms_present = true;
    ctx->iterate = !kor_flag(parms, kParmsFlagNoIter);
    ctx->parms_numder = kor_flag(parms, kParmsFlagNumDer);
    ctx->parms_logdeth = kor_flag(parms, kParmsFlagLogDetH);
    if (kor_flag(parms, kParmsFlagNoBound)) ctx->no_bound = 1;
    if (const abi::OptionSlot* o = kor_option(parms, kParmsData)) {
        if (!o->value.handle || hostBindVariable(st->data, o->value.handle) != 0) {
            issue_text(kMsgOptionDataSet, "PARMSDATA=");
            hostExitStep(kStepError, 0);
        }
    }
    ctx->parms_hold = kor_option(parms, kParmsHold) || kor_option(parms, kParmsEqcons);
    auto bounds = [&](int slot, int32_t* count, double** values) {
        const std::vector<double> v = numbers(parms, slot);
        *count = int32_t(v.size());
        if (v.empty()) return;
        *values = static_cast<double*>(kor_alloc(procedure_pool(), double(v.size()), sizeof(double)));
        std::copy(v.begin(), v.end(), *values);
    };
    bounds(kParmsLowerb, &ctx->lowerb_count, &ctx->lowerb);
    bounds(kParmsUpperb, &ctx->upperb_count, &ctx->upperb);
    // Held or bounded values without RATIOS are values of the covariance
    // parameters themselves: without a REPEATED statement the residual
    // variance then becomes a parameter instead of being profiled out.
    abi::StatementNode* repeated = nullptr;
    if ((ctx->parms_hold || ctx->lowerb_count > 0 || ctx->upperb_count > 0) &&
        !kor_flag(parms, kParmsFlagRatios) && find_statements_in(st->proc_node, "REPEATED", &repeated) == 0)
        ctx->profile_kind = 1;
    if (ctx->estimation_method >= 3 && ctx->estimation_method <= 5) {
        hostIssueMessage(kCatalogueKorvel, kMsgAnovaWithParms);
        ctx->anova_type = 0;
        ctx->estimation_method = 0;
        ctx->iterate = 1;
    }
    const abi::OptionSlot* values = kor_option(parms, kor_flag(parms, kParmsFlagGroups) ? kParmsGroups : kParmsValues);
    if ((!values || values->value.count <= 0) && !kor_option(parms, kParmsData)) ctx->iterate = 1;
}

// The statements whose effects are read against the MODEL statement's come
// after it: one before it ends the step (337/322).
void statements_after_model(const abi::StatementNode* proc) {
    static const char* const kAfterModel[] = {"RANDOM", "REPEATED", "CONTRAST", "ESTIMATE",
                                              "LSMEANS", "LSMEAN", "LSMESTIMATE", "SLICE"};
    for (const abi::StatementNode* n = proc ? proc->next : nullptr; n; n = n->next) {
        if (std::strncmp(n->keyword, "MODEL", 5) == 0) return;
        for (const char* k : kAfterModel)
            if (std::strcmp(n->keyword, k) == 0) {
                hostIssueMessage(kCatalogueKorvel, kMsgModelFirst, int32_t(std::strlen(n->keyword)), n->keyword);
                hostExitStep(kStatusSyntax, 0);
            }
    }
}

int32_t setup_from_statements(KorFitContext* ctx) {
    auto* st = new KorSetupState;
    ctx->setup = st;

    // Output layer.
    ctx->table_writer = kor_tbl_open(ctx);

    auto* list = reinterpret_cast<abi::StatementListRecord*>(statement_list());
    if (!list) return kStepError;
    fx::StatementModelOptions options;
    options.messages = fx::host_message_sink();
    options.no_intercept_flag = kModelFlagNoInt;
    st->session = new fx::StatementParseSession(options);
    st->model.names_wanted = 1;
    // The token hook reads the statements as they are parsed: INT, Intercept,
    // RESID, RESIDUAL and DIAG of RANDOM and REPEATED name a variable of the
    // input data set when there is one.
    abi::GrammarDescriptor* grammar = kor_build_grammar_descriptor();
    KorParseRecord parse_record{};
    parse_record.name_length = kKorDefaultNameLength;
    parse_record.ctx = ctx;
    void* saved_context = list->hook_context;
    list->hook_context = &parse_record;
    // PROC NAMELEN= sets the width of the effect names MODEL, RANDOM and
    // REPEATED make.
    kor_set_name_width_sink([](void* c, int32_t width) {
        static_cast<KorFitContext*>(c)->setup->session->set_name_width(width);
    });
    hostParseStatements(grammar, reinterpret_cast<void*>(&kor_token_hook), 0, 0);
    const int32_t built = fx::build_model_from_statements(grammar, *list, *st->session, st->model);
    list->hook_context = saved_context;
    kor_set_name_width_sink(nullptr);
    if (list->parse_status != 0) return kStatusSyntax;
    const abi::StatementNode* proc = list->first;
    statements_after_model(proc);
    st->proc_node = proc;
    st->data = static_cast<HostDataSet*>(list->data_set);
    if (!st->data) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kNoData);
        return kStatusSyntax;
    }
    abi::StatementNode* last = nullptr;
    const int32_t models = find_statements_in(list->first, "MODEL", &last);
    if (models == 0) {
        hostIssueMessage(kCatalogueKorvel, proc && !proc->next ? kormsg::kProcAlone : kormsg::kNoModel);
        return kStatusSyntax;
    }
    st->model_node = last;
    if (models > 1) hostIssueMessage(kCatalogueKorvel, kMsgLastStatementUsed, "MODEL");
    if (built != 0) return std::max(built, kStepError);
    ctx->contrast_present = kor_has_lcomb_statements(proc);
    ctx->lsmeans_present = kor_has_lsmeans_statements(proc) || kor_has_lsmestimate_statements(proc);
    st->fixed_effect_count = int32_t(st->model.effects.size());
    // Design rows carry the data's own continuous values.
    st->model.model_flags |= ovr::levelize::kModelKeepRawContinuous;

    read_proc_options(ctx, st, proc);
    read_class_truncate(ctx, st, proc);
    read_class_order_and_references(ctx, st, proc);
    read_model_options(ctx, st->model_node);
    ddfm_rules(ctx, proc, st->model_node);
    default_random_alpha(ctx);
    abi::StatementNode* parms = nullptr;
    if (find_statements_in(list->first, "PARMS", &parms) > 0) read_parms(ctx, st, parms);
    for (const abi::StatementNode* n = proc; n; n = n->next)
        st->random_statement_total += std::strcmp(n->keyword, "RANDOM") == 0;
    // PRIOR: posterior sampling after each fit, on a seed resolved now.
    abi::StatementNode* prior = nullptr;
    if (find_statements_in(list->first, "PRIOR", &prior) > 0 && prior) {
        ctx->prior_present = 1;
        ctx->prior_seed = given_seed(kor_option(prior, kPriorSeed));
        resolve_random_seed(&ctx->prior_seed, kSeedPublishStart);
    }
    read_simulation_seed(ctx, proc);

    // Response and weight.
    const std::vector<int32_t> responses = codes(st->model_node, kModelResponses);
    if (responses.empty()) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kNoModel);
        return kStatusSyntax;
    }
    bool numeric = false;
    if (responses.front() < 1) {  // a name that is not a variable of the data set
        const std::string name = fx::read_data_set_variables(st->data).name_of(*st->model_node, responses.front());
        hostIssueMessage(fx::kCatalogueEffects, fx::kMsgUnknownName, int32_t(name.size()), name.c_str());
        return kStatusSyntax;
    }
    st->response_entry = variable_entry(st->data, responses.front(), &numeric);
    st->response_name = st->response_entry.name;
    if (!numeric) {
        issue_text(kormsg::kResponseNotNumeric, st->response_name.c_str());
        return kStatusSyntax;
    }
    const std::vector<int32_t> weights = codes(proc, kProcWeightList);
    if (!weights.empty()) {
        st->weight_entry = variable_entry(st->data, weights.front(), &numeric);
        st->weight_name = st->weight_entry.name;
        if (!numeric) {
            issue_text(kormsg::kWeightNotNumeric, st->weight_name.c_str());
            return kStatusSyntax;
        }
        ctx->has_weight = 1;
    }
    // MODRES=: residuals given by the user, which the objective reads in
    // place of those of the response.
    // The method-of-moments estimates read the response's sums of squares
    // alone: MODRES= is dropped with a warning.
    st->modres_vars = codes(st->model_node, kModelModres);
    if (!st->modres_vars.empty() && ctx->estimation_method >= 3 && ctx->estimation_method <= 5) {
        hostIssueMessage(kCatalogueKorvel, kMsgModresWithAnova);
        st->modres_vars.clear();
    }
    if (!st->modres_vars.empty()) {
        const fx::ModelVarEntry e = variable_entry(st->data, st->modres_vars.front(), &numeric);
        if (!numeric) {
            hostIssueMessage(kCatalogueKorvel, kormsg::kNotNumeric, int32_t(e.name.size()), e.name.c_str(),
                             "input");
            return kStatusSyntax;
        }
        ctx->modres_present = 1;
        ctx->modres_vars = st->modres_vars.data();
    }

    // RANDOM statements, then the REPEATED statement.
    int ordinal = 0;
    for (const abi::StatementNode* n = proc; n; n = n->next)
        if (std::strcmp(n->keyword, "RANDOM") == 0) {
            const int32_t s = read_cov_statement(ctx, st, n, false, ordinal++);
            if (s != 0) return s;
        }
    st->random_count = ordinal;
    ctx->random_statement_count = ordinal;
    // The levels of the effects come from every row the design can read, a
    // row without a response included, when the random effects ask for the
    // full Z (unless NOFULLZ) or MODEL FULLX for the full X.
    if ((ordinal > 0 && !ctx->levelize_flag8_off) || ctx->levelize_flag8_model)
        st->model.model_flags |= ovr::levelize::kModelCombosWithoutValues;
    if (ctx->anovaf && ordinal > 0) {
        hostIssueMessage(kCatalogueKorvel, kMsgAnovafRandom);
        hostExitStep(3000, 0);
    }
    // G read from GDATA= is G itself, so the residual variance becomes a
    // parameter beside it; with RATIOS it is G relative to the residual
    // variance, which is then profiled out as usual (V = s2 (Z G Z' + I)).
    if (ctx->gdata && !ctx->random_ratios) ctx->profile_kind = 1;
    // A RANDOM statement leaves the residual as it is: the REPEATED
    // structures keep the profiled residual variance as their scale (only
    // REPEATED LOCAL adds a variance of their own beside it).
    ordinal = 0;
    for (const abi::StatementNode* n = proc; n; n = n->next)
        if (std::strcmp(n->keyword, "REPEATED") == 0) {
            if (ordinal > 0) {
                hostIssueMessage(kCatalogueKorvel, kMsgLastStatementUsed, "REPEATED");
                st->statements.pop_back();
                --ordinal;
            }
            const int32_t s = read_cov_statement(ctx, st, n, true, ordinal++);
            if (s != 0) return s;
        }
    // Without profiling and without a REPEATED statement the residual is a
    // parameter of its own beside the RANDOM effects: the step runs as if an
    // empty REPEATED statement had been given. (Without RANDOM statements
    // the residual variance alone has its closed form either way.)
    if (ordinal == 0 && ctx->profile_kind == 1 && st->random_count > 0) {
        std::memset(&st->implicit_repeated, 0, sizeof st->implicit_repeated);
        std::memcpy(st->implicit_repeated.keyword, "REPEATED", 8);
        const int32_t s = read_cov_statement(ctx, st, &st->implicit_repeated, true, ordinal++);
        if (s != 0) return s;
    }
    st->repeated_count = ordinal;
    // The residuals scaled by R_i (RCIR, RCIY, RIR, RIY) and the diagonal of
    // R_i (RDIAG) come from the pass over the predicted values: the marginal
    // one when OUTPM= is given, else the conditional one.
    if (kor_r_residuals_wanted(ctx) && !ctx->outpm_requested) ctx->outp_requested = 1;
    if (ctx->anovaf && ordinal > 0 && !st->statements.back().has_subject && !st->statements.back().has_group) {
        hostIssueMessage(kCatalogueKorvel, kMsgAnovafNoSubject);
        hostExitStep(3000, 0);
    }
    // LOCAL=POM makes R by itself: the residual variance times the power of
    // each row's mean.
    // A variance of R's own without LOCAL=EXP covariates: beside a profiled
    // residual it is the identity R carries (scaled by the profiled
    // variance); without profiling it is a LOCAL=EXP term without
    // covariates, whose one parameter is that variance.
    if (st->repeated_count > 0 && ctx->residual_fixed_flag && !st->local_exp_given && !ctx->pom_requested) {
        if (ctx->profile_kind >= 2 && ctx->ddfm == kDdfmKenwardRoger2) {
            hostIssueMessage(kCatalogueKorvel, kMsgKr2WithResidual);
            hostExitStep(kStepError, 0);
        }
        if (ctx->profile_kind == 2) {
            ctx->repeated_cs_seen = 1;
        } else {
            st->local_exp_given = true;
            st->local_exp.clear();
        }
    }
    if (st->repeated_count == 0) {
        ctx->model_kind = kModelKindRandomOnly;
        if (st->random_count == 0) {
            ctx->residual_fixed_flag = 1;
            // The residual variance has its closed form; PARMS keeps its
            // NOITER, which alone evaluates at the value given.
            if (!st->parms_present) ctx->iterate = 0;
            ctx->ddfm = kDdfmResidual;
        }
    } else {
        ctx->model_kind = st->random_count > 0 ? kModelKindBoth : kModelKindRepeatedOnly;
    }
    ctx->profile_kind_default = ctx->profile_kind;
    ctx->repeated_cs_seen_default = ctx->repeated_cs_seen;

    // Threads: the THREADS and CPUCOUNT system options (THREADS=0 turns them
    // off, CPUCOUNT counts whole processors); PERFORMANCE's NOTHREADS,
    // NTHREADS= and CPUCOUNT= (ACTUAL: the machine's) come before them.
    uint8_t threads_option = 0;
    int32_t cpus = 0;
    read_thread_options(&threads_option, &cpus);
    ctx->no_threads = threads_option == 0;
    abi::StatementNode* perf = nullptr;
    const int32_t performances = find_statements_in(list->first, "PERFORMANCE", &perf);
    if (performances > 1) hostIssueMessage(kCatalogueKorvel, kMsgLastStatementUsed, "PERFORMANCE");
    if (performances > 0) {
        if (kor_flag(perf, kPerfFlagNoThreads)) {
            ctx->no_threads = 1;
        } else {
            int32_t n = truncated(kor_option(perf, kPerfThreads), 0);
            if (n == 0) n = truncated(kor_option(perf, kPerfCpuCount), 0);
            if (n < 0) n = int32_t(kor_host_cpu_count());
            if (n > 0) {
                ctx->thread_count = n;
                ctx->no_threads = 0;
            }
        }
    }
    if (ctx->thread_count <= 0) ctx->thread_count = cpus >= 1 ? cpus : int32_t(kor_host_cpu_count());
    if (ctx->no_threads) ctx->thread_count = 1;

    if (ctx->ddfm == kDdfmUndecided) ctx->ddfm = st->random_count > 0 ? kDdfmContain : kDdfmBetWithin;
    if (ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2 ||
        ctx->ddfm == kDdfmSatterthwaite || ctx->anovaf) {
        auto* terms = static_cast<KorDdfmTerms*>(kor_alloc(procedure_pool(), 1, sizeof(KorDdfmTerms)));
        terms->first_order = kor_flag(st->model_node, kModelFlagKrFirstOrder);
        ctx->ddfm_terms = terms;
    }

    kor_build_plot_requests(ctx, proc, st->model_node, st->random_count > 0, graphics_on(ctx));

    // BY variables.
    const std::vector<int32_t> by = codes(proc, kProcByList);
    ctx->by_var_count = int32_t(by.size());
    if (!by.empty()) {
        ctx->by_vars = static_cast<int32_t*>(kor_alloc(procedure_pool(), double(by.size()), 4));
        std::copy(by.begin(), by.end(), ctx->by_vars);
    }
    (void)codes(proc, kProcClassList);
    // ID variables: read again with each observation of the residual
    // graphics' data objects.
    const std::vector<int32_t> id = codes(proc, kProcIdList);
    ctx->id_var_count = 0;
    if (!id.empty() && st->data != nullptr) {
        ctx->id_vars = static_cast<int32_t*>(kor_alloc(procedure_pool(), double(id.size()), 4));
        std::copy(id.begin(), id.end(), ctx->id_vars);
        if (hostExt39Slot3(st->data, kHostPrepareVariables, ctx->id_vars, int32_t(id.size())) == 0)
            ctx->id_var_count = int32_t(id.size());
    }

    // ESTIMATE and LSMEANS: an ALPHA= outside (0, 1) is noted (the
    // statements themselves fall back on 0.05); an adjustment of LS-means
    // comparisons under approximate degrees of freedom is noted once.
    bool adjust_noted = false;
    for (const abi::StatementNode* n = proc; n; n = n->next) {
        const bool lsmeans = std::strncmp(n->keyword, "LSMEAN", 6) == 0;
        const bool estimate = std::strcmp(n->keyword, "ESTIMATE") == 0;
        if (!lsmeans && !estimate) continue;
        if (lsmeans)
            note_without_effect(n, {{false, kLsmeansFlagBy, "BY"},
                                    {false, kLsmeansFlagBy + 1, "NO"},
                                    {false, kLsmeansFlagBy + 2, "PAIR"},
                                    {false, kLsmeansFlagBy + 3, "SIMPLE"},
                                    {false, kLsmeansFlagBy + 4, "TO"},
                                    {false, kLsmeansFlagBy + 5, "YES"},
                                    {false, kLsmeansFlagBy + 6, "EST"},
                                    {false, kLsmeansFlagIntercept, "INTERCEPT"}});
        if (const abi::OptionSlot* a = kor_option(n, lsmeans ? kLsmeansAlpha : kEstimateAlpha))
            if (!(a->value.number > 0 && a->value.number < 1))
                hostIssueMessage(kCatalogueKorvel, kMsgAlphaRange, lsmeans ? "LSMEANS" : "ESTIMATE", 0.05);
        if (lsmeans && !adjust_noted && kor_option(n, kLsmeansAdjust) && !kor_flag(n, kLsmeansFlagAdjdfeRow) &&
            (ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm == kDdfmKenwardRoger ||
             ctx->ddfm == kDdfmKenwardRoger2)) {
            hostIssueMessage(kCatalogueKorvel, kMsgAdjustApproximateDf);
            adjust_noted = true;
        }
    }

    // CODE would write a scoring program, which this procedure does not
    // write: named in a warning, so that the step does not read as if it had.
    for (const abi::StatementNode* n = proc; n; n = n->next)
        if (std::strcmp(n->keyword, "CODE") == 0) {
            hostIssueMessage(kCatalogueKorvel, kMsgStatementNotCarriedOut, "CODE",
                             "OUTP= of the MODEL statement gives the predictions");
            ctx->run_status = std::max(ctx->run_status, 4);
            note_without_effect(n, {{false, kCodeFlagRead, "READ"}});
            break;
        }
    // LSMESTIMATE and SLICE: the plots and the options they take from the
    // LS-means family that change nothing here.
    for (const abi::StatementNode* n = proc; n; n = n->next) {
        if (std::strcmp(n->keyword, "LSMESTIMATE") == 0) {
            // The options of the estimates' transformations, joint tests,
            // margins and step-down adjustments.
            const bool at = kor_option(n, kLsmeAtNames) != nullptr;
            const std::vector<double> adjust = ovr::lsmeans::options::slot_list(n, kLsmeAdjust);
            const bool simulate = !adjust.empty() && adjust.front() == -kLsmeAdjustSimulate;
            note_without_effect(n, {{false, 3, at ? "AT" : "CORR"},
                                    {false, 4, "COV"},
                                    {false, 5, "ELSM"},
                                    {false, 6, "EXP"},
                                    {false, 7, "ILINK"},
                                    {false, 8, "ADJDFE=ROW"},
                                    {false, 11, "JOINT"},
                                    {false, 12, "CHISQ"},
                                    {false, 13, "BYLEVEL"},
                                    {false, 22, "STEPDOWN"},
                                    {false, 23, "OBSMARGINS"},
                                    {true, 25, "NSAMP="},
                                    {true, 31, "BOUNDS="},
                                    {true, 32, "SEED="}});
            if (!simulate) note_without_effect(n, {{true, 16, "TESTVALUE="}});
            note_without_effect(n, {{false, kLsmeFlagPlots, "PLOTS="},
                                    {false, kLsmeFlagPlots + 1, "THREADS"},
                                    {false, kLsmeFlagPlots + 2, "NOTHREADS"},
                                    {false, kLsmeFlagPlots + 3, "TESTMEAN"},
                                    {false, kLsmeFlagPlots + 4, "ALT="},
                                    {false, kLsmeFlagPlots + 5, "EPSILON="},
                                    {false, kLsmeFlagPlots + 6, "MAXTIME="},
                                    {false, kLsmeFlagPlots + 7, "BY"},
                                    {false, kLsmeFlagPlots + 8, "TO"},
                                    {false, kLsmeFlagPlots + 9, "ALL"}});
        }
        if (std::strcmp(n->keyword, "SLICE") == 0)
            note_without_effect(n, {{false, kLsmeFlagPlots, "PLOTS="},
                                    {false, 11, "ODDSRATIO"},
                                    {false, 61, "CORR"},
                                    {false, 62, "COV"},
                                    {false, 63, "BYLEVEL"},
                                    {false, 64, "ELSM"},
                                    {false, 65, "EXP"},
                                    {false, 66, "ILINK"},
                                    {false, 67, "JOINT"},
                                    {false, 68, "CHISQ"},
                                    {false, 69, "LOWER"},
                                    {false, 70, "UPPER"},
                                    {false, 71, "STEPDOWN"},
                                    {false, 72, "TDIFF"},
                                    {false, 73, "ADJDFE="},
                                    {false, 74, "DF="},
                                    {false, 75, "SINGULAR="},
                                    {false, 76, "TESTVALUE="},
                                    {false, 77, "ALT="},
                                    {false, 78, "SEED="},
                                    {false, 79, "NSAMP="},
                                    {false, 80, "EPSILON="},
                                    {false, 81, "MAXTIME="},
                                    {false, 82, "BOUNDS="},
                                    {false, 83, "DIVISOR="},
                                    {false, 84, "OBSMARGINS"},
                                    {false, 85, "AT"},
                                    {false, 86, "INTERCEPT"},
                                    {false, 87, "THREADS"},
                                    {false, 88, "NOTHREADS"},
                                    {false, 89, "TESTMEAN"},
                                    {false, 90, "DEBUG"},
                                    {false, 91, "BY"},
                                    {false, 92, "NO"},
                                    {false, 93, "PAIR"},
                                    {false, 94, "SIMPLE"},
                                    {false, 95, "TO"},
                                    {false, 96, "YES"},
                                    {false, 97, "ALL"},
                                    {false, 98, "SLICE="},
                                    {false, 99, "LINES"},
                                    {false, 100, "LINESTABLE"},
                                    {false, 101, "NOMEANS"},
                                    {false, 102, "ONEWAY"},
                                    {false, 103, "TWOWAY"},
                                    {false, 104, "HSCALE="},
                                    {false, 105, "WSCALE="},
                                    {false, 106, "ADJUST=NELSON"}});
    }

    // MAKE: the rows of the tables each names go to its OUT= data set.
    bool make_noted = false;
    for (const abi::StatementNode* n = proc; n; n = n->next) {
        if (std::strcmp(n->keyword, "MAKE") != 0) continue;
        if (!make_noted) hostIssueMessage(kCatalogueKorvel, kMsgMake);
        make_noted = true;
        const abi::OptionSlot* name = kor_option(n, kMakeTable);
        const abi::OptionSlot* out = kor_option(n, kMakeOut);
        if (!name || !name->list || !out || !out->value.handle) continue;
        const char* text = static_cast<const char*>(name->list);
        kor_tbl_make_output(ctx->table_writer, text, int32_t(std::strlen(text)),
                            static_cast<HostDataSet*>(out->value.handle));
    }

    // The level context reads the input data set.
    st->reader.dataSet = st->data;
    ctx->level_context.reader = &st->reader;
    ctx->level_context.model = &st->model;
    ctx->level_context.responseCount = 1;
    ctx->level_context.responses = &st->response_entry;
    ctx->level_context.weights = ctx->has_weight ? &st->weight_entry : nullptr;
    ctx->fixed_model = &st->model;
    ctx->utobs_record_length = 8;
    return 0;
}
