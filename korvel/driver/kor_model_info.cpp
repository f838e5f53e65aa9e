// The start of every BY group: the group's pools, the levelization, the level
// counts of the SUBJECT= and GROUP= effects, the covariance-structure records
// with their checks, and the ModelInfo and ClassLevels tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/levelize/classify.h"
#include "common/levelize/levelize.h"
#include "korvel/covariance/kor_cov_caches.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_table_writer.h"

namespace lv = ovr::levelize;
namespace fx = ovr::effects;

namespace {

constexpr int32_t kStatusNoMemory = 1016;
// REPEATED SEARCHFAC= (a flag and its value).
constexpr int kRepeatedFlagSearchFac = 21;
constexpr int kRepeatedSearchFac = 30;
// Upper bound tested in double before a cast to int32_t, because casting a double beyond that
// range is undefined in C++.
constexpr double kMaxInt = 2147483647.0;

// Reads the column count from the model's effect table, so setup_model_info reaches it only after
// a successful levelization. A negative entry stands for no effect and gives 0.
int32_t effect_columns(const KorSetupState* st, const KorEffectRef& r) {
    if (r.entry < 0) return 0;
    return st->model.effects[size_t(r.entry)].combination_count;
}

// Levels of a SUBJECT= or GROUP= effect. An effect with a continuous
// variable numbers the runs of equal values along the data; a run ends when
// the CLASS level or the value changes (the two are compared apart, so two
// different subjects never share a key).
int32_t by_value_levels(KorFitContext* ctx, int32_t entry) {
    lv::LevelContext* lc = &ctx->level_context;
    int32_t count = 0;
    int32_t level = -1;
    double value = 0;
    // Each call makes its own full pass over the group's observations, so it starts from a rewound
    // context and leaves that context at the end of the data.
    lc->rewind(lc);
    while (lc->nextObservation(lc)) {
        const int32_t flags = lv::classify_observation(lc, nullptr, nullptr, nullptr);
        // An observation with a missing effect neither starts nor ends a run: the values 3,
        // missing, 3 count as one level.
        if (flags & lv::kObsEffectMissing) continue;
        const fx::EffectWork& w = lc->model->effect_work[size_t(entry)];
        // The stored value is the first of the run, not the previous one. With a tolerance of 0.1
        // the values 1.0, 1.06, 1.12 give two runs, because 1.12 is held against 1.0. A value that
        // comes back later counts again: 5, 5, 7, 5 gives 3 levels, so the count depends on the
        // data order.
        if (count == 0 || w.position != level || std::fabs(w.value - value) > ctx->singular_tol) {
            ++count;
            level = w.position;
            value = w.value;
        }
    }
    return count;
}

// Chooses between a data pass for a continuous effect and the stored combination count for the
// others. That stored count is raised to at least 1, so an effect without columns still gets one
// level.
int32_t entry_levels(KorFitContext* ctx, const KorEffectRef& r) {
    if (r.continuous) return by_value_levels(ctx, r.entry);
    return std::max(effect_columns(kor_setup(ctx), r), 1);
}

// The unreachable mark relies on hostExitStep not returning; control running past it would be
// undefined behaviour. Callers depend on this and carry no code for going on after a refusal.
[[noreturn]] void fail(int32_t number, int32_t status = kStepError) {
    hostIssueMessage(kCatalogueKorvel, number);
    hostExitStep(status, 0);
    __builtin_unreachable();
}

// The TYPE= argument of a statement as a band or order count.
int32_t type_argument(const KorCovStatement& s, int32_t t) {
    // Both arguments must be given and be exactly 1. The test comes before the one for an absent
    // argument, so these two types do not fall back to the default of 1.
    if (t == int32_t(kCovArma11) || t == int32_t(kCovArmah11)) {
        if (s.arg_list.size() != 2 || s.arg_list[0] != 1.0 || s.arg_list[1] != 1.0)
            fail(kormsg::kBadTypeArgument);
        return 1;
    }
    if (!s.arg_present) return 1;
    if (s.arg == kCovArgumentOmitted) return kCovNoBandLimit;
    // The fraction is dropped before the tests: 2.7 becomes 2, while 0.9 becomes 0 and is refused.
    // The negated comparison also refuses a NaN, which a plain q < 1 would let through.
    const double q = std::trunc(s.arg);
    if (!(q >= 1)) fail(kormsg::kBadTypeArgument);
    const int32_t qi = q > kMaxInt ? kCovNoBandLimit : int32_t(q);
    // These types take no order other than 1. The test sees the truncated number, so 1.9 passes as
    // 1 and 2 is refused.
    const bool must_be_one = t == int32_t(kCovAr1) || t == int32_t(kCovArh1) ||
                             t == int32_t(kCovArma11) || t == int32_t(kCovArmah11) ||
                             t == int32_t(kCovAnte1) || t == int32_t(kCovUnAr);
    if (must_be_one && qi != 1) fail(kormsg::kBadTypeArgument);
    // LIN(q) has q coefficient matrices: a count, never "all".
    if (t == int32_t(kCovLin) && qi == kCovNoBandLimit) fail(kormsg::kBadTypeArgument);
    return qi;
}

// The Matern cache of the group, made at the first SP(MATERN) or SP(MATHSW):
// it holds a share of the distinct distances, 0.2 unless the REPEATED
// statement's SEARCHFAC= gives another; the subject set-up sizes it.
void make_matern_cache(KorFitContext* ctx, const KorCovStatement& s) {
    // The first statement to get here fixes the share for the whole group; later calls keep the
    // cache and only unbind its structure. Since fill_records handles RANDOM before REPEATED, a
    // RANDOM spatial statement that needs the cache decides first.
    if (!ctx->matern_cache) {
        auto* c = static_cast<MaternCache*>(kor_group_alloc(ctx->group_pool, 1, sizeof(MaternCache)));
        c->fraction = 0.2;
        if (s.repeated && kor_flag(s.node, kRepeatedFlagSearchFac)) {
            const ovr::abi::OptionSlot* v = kor_option(s.node, kRepeatedSearchFac);
            // An option that is flagged but has no finite value gives a share of 0, and the
            // enabled test below then turns the cache off.
            c->fraction = v && std::isfinite(v->value.number) ? v->value.number : 0.0;
        }
        c->enabled = c->fraction > 0 ? 1 : 0;
        ctx->matern_cache = c;
    }
    ctx->matern_cache->bound_structure = nullptr;
}

// Appends the records of one side, RANDOM or REPEATED, to a shared array. Both counters run on
// across the two calls: filled puts the REPEATED records behind the RANDOM ones, and anisotropic
// catches a second structure even when it sits on the other side. A statement writes its group
// levels times its slots, which must agree with the total setup_model_info allocated.
void fill_records(KorFitContext* ctx, bool repeated, KorCovStructure* out, int32_t* filled, int32_t* anisotropic) {
    KorSetupState* st = kor_setup(ctx);
    for (const KorCovStatement& s : st->statements) {
        if (s.repeated != repeated) continue;
        int32_t t = s.type_code;
        // A REPEATED statement without effects still gets one place, so the inner loop reaches the
        // residual pseudo-effect. A RANDOM statement keeps its true count, which may be 0.
        const int32_t c = repeated ? std::max<int32_t>(int32_t(s.effects.size()), 1)
                                   : int32_t(s.effects.size());
        const bool product = kor_is_direct_product(uint32_t(std::abs(t)));
        // A direct product places a row by the levels of two effects, which
        // only the REPEATED statement's positions give: the random-effect
        // columns of two effects are not the product of their orders.
        if (!repeated && product) fail(kormsg::kRandomProduct);
        if (repeated && product && s.effects.size() != 2) fail(kormsg::kRepeatedProduct);
        if (repeated && !product && s.effects.size() > 1) fail(kormsg::kRepeatedEffects);
        // LIN takes its coefficient matrices from the statement's LDATA=.
        if (t == int32_t(kCovLin)) {
            // REPEATED has a single LDATA pointer, while RANDOM has an array of them indexed by
            // statement ordinal. The ordinal is checked against both ends before the array is
            // read.
            const bool given = repeated ? ctx->repeated_ldata != nullptr
                                        : ctx->random_ldata != nullptr && s.ordinal >= 0 &&
                                              s.ordinal < st->random_statement_total &&
                                              ctx->random_ldata[s.ordinal] != nullptr;
            if (!given) fail(kormsg::kLinWithoutLdata);
        }
        int32_t fa_diag = 0;
        // The three factor-analytic spellings end up as one type code and differ only in this
        // count: no limit for FA, 0 for FA0 and 1 for FA1. The recoding has to come before
        // type_argument and the type tests below, which know only the common code.
        if (t == int32_t(kCovFa)) fa_diag = kCovNoBandLimit;
        if (t == kCovFa0Grammar) {
            t = int32_t(kCovFa);
            fa_diag = 0;
        } else if (t == kCovFa1Grammar) {
            t = int32_t(kCovFa);
            fa_diag = 1;
        }
        // What q means depends on the type: a band or order count for most, but for SP the number
        // of the spatial function. It is stored as the record's subtype, which
        // kor_cov_structure_label reads in the same two ways.
        const int32_t q = type_argument(s, t);
        if (t == int32_t(kCovSp) && (q == kSpMatern || q == kSpMathsw)) make_matern_cache(ctx, s);
        if (t == int32_t(kCovSp) && q == kSpLear && s.has_group) fail(1192);
        if (t == int32_t(kCovSp) && q == kSpLinp) fail(kormsg::kSpLinp);
        // The anisotropy work serves one structure: a second one is refused
        // in every BY group.
        if (t == int32_t(kCovSp) && q >= kSpExpga && q <= kSpSphga && ++*anisotropic > 1)
            fail(kormsg::kSecondAnisotropic);
        const bool nonlinear = (t >= 4 && t <= 7) || t == 13 || t == 14 || (t >= 17 && t <= 21) || product;
        if (t == int32_t(kCovSp) || nonlinear) ctx->cov_cache_stale = 1;
        uint8_t v = 0;
        if (!repeated) {
            // On the RANDOM side a record has its own variance parameter unless the statement says
            // nolocal. On the REPEATED side it depends on how the residual variance is handled,
            // decided below.
            v = s.nolocal ? 0 : 1;
            if (t == int32_t(kCovSp)) ctx->general_cov_path = 1;
            if (nonlinear) ctx->g_nonlinear = 1;
            if (t == 1 && !ctx->no_bound) ctx->no_bounded_vc = 0;
        } else {
            if (t == 2 || t == 4 || t == 6 || t == 7 || t == 13) {
                // For these types the record takes its own variance if the residual is fixed or an
                // earlier statement set repeated_cs_seen. Otherwise a profile_kind of 1 or a
                // GROUP= effect turns profiling to 0 and also gives a variance. Failing both, the
                // record has none, and a type 2 sets the flag, so the outcome for a later
                // statement depends on statement order.
                if (ctx->residual_fixed_flag || ctx->repeated_cs_seen) {
                    v = 1;
                } else if (ctx->profile_kind == 1 || s.has_group) {
                    ctx->profile_kind = 0;
                    v = 1;
                } else {
                    v = 0;
                    if (t == 2) ctx->repeated_cs_seen = 1;
                }
            } else if (!ctx->residual_fixed_flag && !ctx->repeated_cs_seen) {
                // The remaining types keep v at 0. Only type 1 without a GROUP= effect leaves
                // profile_kind at 1; a type 3, for example, sets it to 0, which the ModelInfo
                // table shows as no profiling.
                ctx->profile_kind = t == 1 && !s.has_group ? 1 : 0;
            }
            if (nonlinear) ctx->r_nonlinear = 1;
        }
        const int32_t levels = s.has_group ? entry_levels(ctx, s.group) : 1;
        int32_t e = 0;  // running effect of the statement
        // Type 1 spends one effect per slot, the others spend all c effects in the first slot. A
        // type 1 statement with 3 effects, 3 slots and 2 group levels writes 6 records, both group
        // levels of effect 1 first. For other types a second slot starts at e = c, past the effect
        // list, and so becomes a type 1 residual record.
        for (int32_t j = 0; j < s.slots; ++j) {
            const int32_t nj = t != 1 ? c : 1;
            for (int32_t k = 0; k < levels; ++k) {
                KorCovStructure& r = out[(*filled)++];
                r.has_variance = v;
                r.type_code = uint32_t(j == 0 ? t : 1);
                r.fa_diag_count = fa_diag;
                r.effect_count = nj;
                // At least one element is requested, so a RANDOM record without effects still asks
                // for a nonzero size.
                r.effects = static_cast<int32_t*>(
                    kor_group_alloc(ctx->group_pool, std::max(nj, 1), sizeof(int32_t)));
                r.order = 0;
                for (int32_t l = 0; l < nj; ++l) {
                    const size_t at = size_t(e + l);
                    if (at >= s.effects.size()) {  // the residual pseudo-effect
                        r.effects[l] = -1;
                        r.is_residual = 1;
                        r.has_continuous = 1;
                        continue;
                    }
                    const KorEffectRef& ref = s.effects[at];
                    r.effects[l] = ref.entry;
                    const int32_t cols = effect_columns(st, ref);
                    // A direct product multiplies the column counts of its two effects, other
                    // types add them: 3 and 4 columns give order 12 for a product and 7 otherwise.
                    // The earlier check for exactly two effects is what lets the else branch below
                    // treat l as 1.
                    if (product) {
                        if (l == 0) {
                            r.product_order_a = cols;
                            r.order = cols;
                        } else {
                            r.product_order_b = cols;
                            r.order *= cols;
                        }
                    } else {
                        r.order += cols;
                    }
                    if (ref.continuous || ref.intercept) r.has_continuous = ref.continuous;
                }
                // Tests the record's own type rather than t, because the later slots of a spatial
                // statement are type 1 and have no coordinates.
                r.coord_count = r.type_code == kCovSp ? s.coord_count : 0;
                r.subject_entry = s.has_subject ? s.subject.entry : -1;
                r.group_entry = s.has_group ? s.group.entry : -1;
                r.group_effect = s.has_group ? s.group.entry : -1;
                r.group_level = k;
                r.statement_index = s.ordinal;
                r.ldata_index = s.ordinal;
                r.r_side = repeated ? 1 : 0;
                // Subjects are counted only for RANDOM records; a REPEATED record keeps 1 here
                // even when it names a SUBJECT= effect. For a continuous subject the count costs
                // another pass over the data.
                r.subject_count = repeated || !s.has_subject ? 1 : entry_levels(ctx, s.subject);
                r.subtype = q;
                // This pair of doubles comes from the procedure pool, unlike the record and its
                // effects array, which belong to the group pool.
                if (t == int32_t(kCovSp) && q == kSpLear)
                    r.lear_range = static_cast<double*>(kor_alloc(procedure_pool(), 2, sizeof(double)));
                // Once g_all_diagonal is cleared it stays cleared for the group. A RANDOM record
                // keeps G diagonal if its order is at most 1, its type is 1, or it is type 3 or 6
                // with a single band: type 3 of order 4 passes with q = 1 and clears the flag with
                // q = 2. The last branch takes the general path for options that need it even with
                // a diagonal G.
                if (!ctx->g_all_diagonal) {
                    ctx->general_cov_path = 1;
                } else if (!r.r_side && !(r.order <= 1 || r.type_code == 1 ||
                                          ((r.type_code == 3 || r.type_code == 6) && q == 1))) {
                    ctx->g_all_diagonal = 0;
                    ctx->general_cov_path = 1;
                } else if (ctx->no_bound || ctx->ddfm == 2 || ctx->ddfm == 4 || ctx->ddfm == 5 ||
                           ctx->anovaf) {
                    ctx->general_cov_path = 1;
                }
            }
            e += nj;
        }
    }
}

// A diagonal R-side record of a LOCAL= term after the REPEATED ones, over
// the m covariate columns it reads (their numbers in `effects`).
KorCovStructure& local_record(KorFitContext* ctx, uint32_t type, int32_t m, int32_t* filled) {
    // Takes the next element of the array, so setup_model_info must have counted this record
    // before allocating.
    KorCovStructure& r = ctx->cov_structures[(*filled)++];
    r.type_code = type;
    r.effect_count = m;
    r.effects = static_cast<int32_t*>(kor_group_alloc(ctx->group_pool, std::max(m, 1), sizeof(int32_t)));
    // Here the array holds covariate column numbers from 0 to m - 1, not model effect entries as
    // in the records of fill_records.
    for (int32_t k = 0; k < m; ++k) r.effects[k] = k;
    r.order = m;
    r.has_continuous = 1;
    r.is_residual = 0;
    r.r_side = 1;
    r.group_entry = -1;
    r.group_effect = -1;
    r.group_level = 0;
    r.statement_index = 1;
    r.subject_count = 1;
    r.coord_count = 0;
    r.subject_entry = -1;
    r.subtype = 0;
    ctx->general_cov_path = 1;
    return r;
}

// A LOCAL=ADD record: theta times column k of its covariates on the
// diagonal of R, without a variance of its own.
void add_local_add_record(KorFitContext* ctx, int32_t k, int32_t* filled) {
    KorCovStructure& r = local_record(ctx, kCovLocalAdd, 1, filled);
    r.has_variance = 0;
    // Replaces the 0 that local_record wrote for a single column, so the record for k = 2 reads
    // column 2.
    r.effects[0] = k;
}

// The LOCAL=EXP or LOCAL=QUAD record: a diagonal R part whose covariates are
// the design columns of its effects (none for LOCAL=POM). Its own variance is a parameter unless
// the residual is profiled.
void add_local_record(KorFitContext* ctx, uint32_t type, const std::vector<KorEffectRef>& list, int32_t* filled) {
    KorSetupState* st = kor_setup(ctx);
    int32_t m = 0;
    // Entries are used as indexes directly, without the test for a negative one that
    // effect_columns makes, so the list must hold real effects. The empty list passed for POM
    // gives m = 0.
    for (const KorEffectRef& r : list) m += st->model.effects[size_t(r.entry)].combination_count;
    ctx->r_nonlinear = 1;
    ctx->cov_cache_stale = 1;
    // Kind 1 is turned to 0 before the variance is decided. Both kinds therefore give the record a
    // variance of its own, while kind 2 stays as it is and gives none.
    if (ctx->profile_kind == 1) ctx->profile_kind = 0;
    local_record(ctx, type, m, filled).has_variance = ctx->profile_kind == 0 ? 1 : 0;
}

// Trailing blanks off.
std::string trimmed(const char* text, size_t n) {
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
    // The length is passed along, so fixed-width host fields need no terminator. Text of blanks
    // alone comes back empty.
    return std::string(text, n);
}

}  // namespace

// Maps a record to the number of its catalogue message; model_info_table turns that into text. An
// unknown type gets the same label as kCovVc.
int32_t kor_cov_structure_label(const KorCovStructure& r) {
    const int32_t q = r.subtype;
    // Separates a banded from a complete structure for the types that have two labels. With order
    // 4, UN(2) gives 672, and UN(4) gives 673.
    const bool full = q >= r.order;
    switch (r.type_code) {
        case kCovVc: return 117;
        case kCovCs: return 118;
        case kCovUn: return full ? 673 : 672;
        case kCovAr1: return 674;
        case kCovArh1: return 675;
        case kCovToep: return full ? 691 : 690;
        case kCovSp:
            // The spatial labels run without a gap although the subtypes do not: 1 to 11 give 676
            // to 686, and 13 to 15 go on with 687 to 689. The odd one out, kSpLear, has its own
            // number.
            if (q >= 1 && q <= 7) return 675 + q;
            if (q >= 8 && q <= 11) return 675 + q;
            if (q == kSpLear) return 699;
            if (q >= 13 && q <= 15) return 674 + q;
            return 676;
        case kCovLocalAdd: return 692;
        case kCovLocalExp: return 693;
        case kCovPom: return 694;
        case kCovLocalQuad: return 695;
        case kCovArma11: return 619;
        case kCovFa: return 696;
        case kCovLin: return 697;
        case kCovHf: return 698;
        case kCovCsh: return 620;
        case kCovToeph: return 621;
        case kCovArmah11: return 622;
        case kCovAnte1: return 623;
        case kCovUnr: return full ? 625 : 624;
        case kCovUnAr: return 626;
        case kCovUnCs: return 627;
        case kCovUnUn: return 628;
        default: return 117;
    }
}

namespace {

// Gathers the rows first, because the column widths must be known before the table is declared. It
// also runs after a failed levelization, when there are no records yet, so it must not count on
// them.
void model_info_table(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    KorTableWriter* w = ctx->table_writer;
    struct Row {
        // Number of the message with the row's description; the text is looked up once for the
        // width and again when the row is written.
        int32_t descr;
        std::string value;
    };
    std::vector<Row> rows;
    HostDataSetInfoBlock info{};
    // Stands when the host cannot describe the data set, that is, when the query returns nonzero.
    std::string data_name = "WORK";
    if (hostDataSetGetInfo(st->data, &info) == 0) {
        const std::string lib = trimmed(info.library, sizeof info.library);
        const std::string mem = trimmed(info.member, sizeof info.member);
        data_name = lib + "." + mem;
    }
    rows.push_back({kormsg::kInfoData, data_name});
    rows.push_back({kormsg::kInfoResponse, st->response_name});
    if (ctx->has_weight) rows.push_back({kormsg::kInfoWeight, st->weight_name});
    // Covariance structures: each type once, in record order.
    std::string structures;
    int32_t joined = 0;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& r = ctx->cov_structures[i];
        bool seen = false;
        // Types are compared by code, not by label, so the first record of a type supplies the
        // text even if a later one has another subtype. Codes 1, 1, 3 give two names and hence the
        // plural heading.
        for (int32_t j = 0; j < i; ++j) seen |= ctx->cov_structures[j].type_code == r.type_code;
        if (seen) continue;
        char buf[128];
        const int32_t n = kor_format_message(buf, int32_t(sizeof buf), kor_cov_structure_label(r));
        const std::string text = trimmed(buf, size_t(n));
        if (text.empty()) continue;
        if (!structures.empty()) structures += ", ";
        structures += text;
        ++joined;
    }
    if (ctx->n_cov_structures == 0) {
        char buf[128];
        structures = trimmed(buf, size_t(kor_format_message(buf, int32_t(sizeof buf), kormsg::kNoStructure)));
    }
    rows.push_back({joined >= 2 ? kormsg::kInfoStructures : kormsg::kInfoStructure, structures});
    // Subject and group effects: RANDOM ones in order, then the first REPEATED one.
    for (bool subject : {true, false}) {
        std::vector<std::string> names;
        // Counts the statements that have the effect, including later REPEATED ones whose names
        // are left out. The choice between singular and plural label goes by this count, not by
        // the number of names.
        int32_t entries = 0;
        for (const KorCovStatement& s : st->statements) {
            const bool has = subject ? s.has_subject : s.has_group;
            if (!has) continue;
            ++entries;
            if (!s.repeated || std::none_of(st->statements.begin(), st->statements.end(),
                                            [&](const KorCovStatement& o) {
                                                // Comparing addresses gives statement order because
                                                // both references point into the same contiguous
                                                // list.
                                                return &o < &s && o.repeated &&
                                                       (subject ? o.has_subject : o.has_group);
                                            }))
                names.push_back(subject ? s.subject.name : s.group.name);
        }
        if (entries == 0) continue;
        std::string v;
        for (const std::string& n : names) v += (v.empty() ? "" : ", ") + n;
        const int32_t label = subject ? (entries < 2 ? kormsg::kInfoSubject : kormsg::kInfoSubjects)
                                      : (entries < 2 ? kormsg::kInfoGroup : kormsg::kInfoGroups);
        rows.push_back({label, v});
    }
    std::string method;
    // The order of the tests matters: an SSCP request wins over the estimation method, and the
    // codes 3 to 5 must be picked out before the remaining nonzero ones are called ML.
    if (ctx->repeated_sscp) method = "SSCP";
    else if (ctx->estimation_method == 3) method = "Type 1";
    else if (ctx->estimation_method == 4) method = "Type 2";
    else if (ctx->estimation_method == 5) method = "Type 3";
    else if (ctx->estimation_method != 0) method = "ML";
    else method = ctx->mivque0 ? "MIVQUE0" : "REML";
    rows.push_back({kormsg::kInfoMethod, method});
    auto msg_text = [](int32_t number) {
        char buf[160];
        return trimmed(buf, size_t(kor_format_message(buf, int32_t(sizeof buf), number)));
    };
    // G from GDATA= is fixed and the residual variance is the parameter
    // estimated beside it. With RATIOS the fit finds it by profiling it out
    // of V = s2 (Z G Z' + I), the same estimate, and it is still a parameter.
    const int32_t kind = ctx->gdata != nullptr && ctx->profile_kind == 2 ? 1 : ctx->profile_kind;
    const int32_t profile = kind == 2   ? kormsg::kInfoProfile
                            : kind == 1 ? kormsg::kInfoParameter
                            : kind == 3 ? kormsg::kInfoAnova
                                        : kormsg::kInfoNone;
    rows.push_back({kormsg::kInfoResidual, msg_text(profile)});
    int32_t se;
    if (ctx->ddfm == 4 || ctx->ddfm == 5)
        se = ctx->ddfm_terms && ctx->ddfm_terms->first_order
                 ? kormsg::kInfoKrFirstOrder
                 : (ctx->ddfm == 4 ? kormsg::kInfoKenwardRoger : kormsg::kInfoKenwardRoger2);
    else
        se = ctx->subject_required ? kormsg::kInfoSandwich : kormsg::kInfoModelBased;
    rows.push_back({kormsg::kInfoFixedSe, msg_text(se)});
    const int32_t df = ctx->ddfm == 0   ? kormsg::kInfoContain
                       : ctx->ddfm == 1 ? kormsg::kInfoBetWithin
                       : ctx->ddfm == 2 ? kormsg::kInfoSatterthwaite
                       : ctx->ddfm == 4 ? kormsg::kInfoKenwardRoger
                       : ctx->ddfm == 5 ? kormsg::kInfoKenwardRoger2
                                        : kormsg::kInfoResidualDf;
    rows.push_back({kormsg::kInfoDfMethod, msg_text(df)});

    // Widths: each column as wide as its longest text.
    int32_t dw = 1, vw = 1;
    for (const Row& r : rows) {
        dw = std::max<int32_t>(dw, int32_t(msg_text(r.descr).size()));
        vw = std::max<int32_t>(vw, int32_t(r.value.size()));
    }
    // The table columns are given the addresses of these buffers, and kor_tbl_emit_row takes no
    // values of its own. The strings must therefore keep their size and outlive the last row.
    std::string descr(size_t(dw), ' '), value(size_t(vw), ' ');
    KorTable* t = kor_tbl_new_table(w, nullptr, kormsg::kModelInfoLabel, "ModelInfo");
    kor_tbl_add_text_column(w, t, dw, descr.data(), kormsg::kDescrHeader, "Descr");
    kor_tbl_add_text_column(w, t, vw, value.data(), kormsg::kValueHeader, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.ModelInfo");
    for (const Row& r : rows) {
        // Blanked before each row, since a shorter text would otherwise leave the tail of the
        // previous one behind it.
        std::fill(descr.begin(), descr.end(), ' ');
        std::fill(value.begin(), value.end(), ' ');
        const std::string d = msg_text(r.descr);
        std::memcpy(descr.data(), d.data(), std::min(d.size(), descr.size()));
        std::memcpy(value.data(), r.value.data(), std::min(r.value.size(), value.size()));
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

// Settles the text of each variable first, to know the widths, then writes one row per CLASS
// variable. A limit of 0 suppresses the table.
void class_levels_table(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    const int32_t limit = st->class_level_limit;
    const std::vector<fx::ModelVarEntry>& vars = st->model.class_vars;
    if (vars.empty() || limit == 0) return;
    KorTableWriter* w = ctx->table_writer;
    // Eleven is the length of "not printed", the text that replaces a list that is too long.
    int32_t cw = 1, vw = 11;
    std::vector<std::string> values(vars.size());
    std::vector<bool> printed(vars.size(), true);
    for (size_t i = 0; i < vars.size(); ++i) {
        const fx::ModelVarEntry& v = vars[i];
        cw = std::max<int32_t>(cw, int32_t(v.name.size()));
        // The limit itself is already too many: with a limit of 20, a variable with 19 levels is
        // listed and one with 20 is not.
        if (v.level_count >= limit) {
            printed[i] = false;
        } else {
            for (const std::string& l : v.level_texts) {
                // Each level is followed by a blank, the last one included, so levels A and B give
                // 4 characters. These blanks count toward the length test below.
                values[i] += trimmed(l.data(), l.size());
                values[i] += ' ';
            }
            if (values[i].size() > 32767) printed[i] = false;
        }
        // Only the list of values is withheld. The variable keeps its row and its level count, and
        // a message names it.
        if (!printed[i]) {
            hostIssueMessage(kCatalogueKorvel, kormsg::kNotPrinted, int32_t(v.name.size()),
                             v.name.c_str());
            values[i] = "not printed";
        }
        vw = std::max<int32_t>(vw, int32_t(values[i].size()));
    }
    std::string cls(size_t(cw), ' '), val(size_t(vw), ' ');
    // Bound to the numeric column by address, so it is assigned before each row and must live
    // until the table is closed.
    double levels = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kormsg::kClassLevelsLabel, "ClassLevels");
    kor_tbl_add_text_column(w, t, cw, cls.data(), kormsg::kClassHeader, "Class");
    kor_tbl_add_num_column(w, t, &levels, kormsg::kLevelsHeader, "Levels");
    kor_tbl_add_text_column(w, t, vw, val.data(), kormsg::kValuesHeader, "Values");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.ClassLevels");
    for (size_t i = 0; i < vars.size(); ++i) {
        std::fill(cls.begin(), cls.end(), ' ');
        std::fill(val.begin(), val.end(), ' ');
        std::memcpy(cls.data(), vars[i].name.data(), std::min(vars[i].name.size(), cls.size()));
        std::memcpy(val.data(), values[i].data(), std::min(values[i].size(), val.size()));
        levels = vars[i].level_count;
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

}  // namespace

// Returns 0 when the group is ready and 1 when levelization gave nothing to fit; unsupported
// requests end the step instead of returning. The tables come last on the normal path, because
// their text depends on the records and on flags that the earlier steps may still change.
int32_t setup_model_info(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    // 1. The group's pools and work pointers start afresh.
    kor_renew_group_pools(ctx);
    // fill_records and the steps after it alter these two, so each group starts again from the
    // defaults rather than from the previous group's decisions.
    ctx->profile_kind = ctx->profile_kind_default;
    ctx->repeated_cs_seen = ctx->repeated_cs_seen_default;
    ctx->influence_active = 0;
    // These pointers led into the pools just renewed. In particular, make_matern_cache builds a
    // new cache only if it finds a null pointer.
    ctx->cov_structures = nullptr;
    ctx->n_cov_structures = 0;
    ctx->matern_cache = nullptr;
    ctx->aniso_work = nullptr;

    // 2-3. Levelization of the combined model over the BY group.
    lv::LevelContext* lc = &ctx->level_context;
    // Gives back the level data and work vectors before the same context is levelized again;
    // nothing is released while by_group_count is 1.
    if (ctx->by_group_count > 1) lv::release_level_context(lc, lv::kReleaseLevelData | lv::kReleaseWorkVectors);
    const int32_t leveled = lv::levelize(lc);
    if (leveled != lv::kLevelizeOk) {
        // Only this outcome gets a message here. Any other failure returns 1 as well, but leaves
        // no message from this function.
        if (leveled == lv::kLevelizeUnusable)
            hostIssueMessage(kCatalogueKorvel, kormsg::kNoUsableData);
        if (ctx->print_model_info) model_info_table(ctx);
        return 1;
    }
    // The fixed effects are the first fixed_effect_count entries of the combined model, so summing
    // their columns gives the width of X.
    ctx->n_x_columns = 0;
    for (int32_t e = 0; e < st->fixed_effect_count; ++e)
        ctx->n_x_columns += st->model.effects[size_t(e)].combination_count;
    ctx->max_class_level_width = 0;
    for (const fx::ModelVarEntry& v : st->model.class_vars)
        ctx->max_class_level_width = std::max(ctx->max_class_level_width, v.level_width);
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, 190);

    // 4-5. Records: RANDOM, then REPEATED.
    int32_t add_columns = 0;
    for (const KorEffectRef& r : st->local_add) add_columns += st->model.effects[size_t(r.entry)].combination_count;
    // Must equal the number of records written below, since the fill loops do not check the
    // array's end. A RANDOM statement with 2 slots and 3 group levels plus a LOCAL=ADD of 2
    // columns makes 6 + 2 = 8. The sum is kept in double so that levels times slots cannot
    // overflow an int.
    double records = double(st->local_exp_given) + double(st->local_quad_given) + double(add_columns) +
                     double(ctx->pom_requested);
    for (const KorCovStatement& s : st->statements)
        records += double(s.has_group ? entry_levels(ctx, s.group) : 1) * double(s.slots);
    if (ctx->subject_required &&
        std::none_of(st->statements.begin(), st->statements.end(),
                     [](const KorCovStatement& s) { return s.has_subject; }))
        fail(kormsg::kSubjectRequired);
    // Both flags start at 1 and are only cleared while records are filled, so they must be set
    // before the first fill_records call and also hold for a model without records.
    ctx->g_all_diagonal = 1;
    ctx->no_bounded_vc = 1;
    if (records > 0) {
        ctx->cov_structures = static_cast<KorCovStructure*>(
            kor_group_alloc(ctx->group_pool, records, sizeof(KorCovStructure)));
        int32_t filled = 0, anisotropic = 0;
        // The fill order fixes the layout: RANDOM records first, then REPEATED, then the LOCAL=
        // and POM ones. The number of RANDOM records is taken right after the first call and later
        // serves as the index of the first R-side record.
        fill_records(ctx, false, ctx->cov_structures, &filled, &anisotropic);
        ctx->n_random_structures = filled;
        fill_records(ctx, true, ctx->cov_structures, &filled, &anisotropic);
        if (st->local_exp_given) add_local_record(ctx, kCovLocalExp, st->local_exp, &filled);
        if (st->local_quad_given) add_local_record(ctx, kCovLocalQuad, st->local_quad, &filled);
        for (int32_t k = 0; k < add_columns; ++k) add_local_add_record(ctx, k, &filled);
        if (ctx->pom_requested) add_local_record(ctx, kCovPom, {}, &filled);
        ctx->n_repeated_structures = filled - ctx->n_random_structures;
        ctx->n_cov_structures = filled;
    } else {
        ctx->n_random_structures = 0;
        ctx->n_repeated_structures = 0;
    }

    // The V tables of RANDOM and MODEL VIR (V^-1 R) are formed on the general road.
    if (ctx->print_v || ctx->print_vc || ctx->print_vci || ctx->print_vcorr || ctx->print_vi || ctx->model_vir)
        ctx->general_cov_path = 1;

    // 6. Combinations the fit cannot serve, and the flags that steer it.
    const int32_t nrep = ctx->n_repeated_structures;
    if (nrep > 0) {
        const KorCovStructure& r = ctx->cov_structures[ctx->n_random_structures];
        // Holds for a single R-side record that is unstructured and has no band limit, with no
        // parameters held. UN(4) at order 4 is labelled as complete, yet does not qualify, because
        // its subtype is 4 and not the no-limit value.
        ctx->unstructured_residual_only =
            ctx->n_cov_structures == 1 && (r.type_code == kCovUn || r.type_code == kCovUnr) &&
            r.subtype == kCovNoBandLimit && !ctx->parms_hold;
    }
    if (ctx->ddfm == kDdfmKenwardRoger2 && ctx->ddfm_terms) ctx->ddfm_terms->nonlinear = 0;
    if (ctx->ddfm_terms && !ctx->ddfm_terms->first_order)
        for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
            const uint32_t t = ctx->cov_structures[i].type_code;
            // One record of a type outside this list is enough to set the flag, whichever side it
            // is on.
            if (t != 1 && t != 2 && t != 3 && t != 6 && t != 15 && t != 16) ctx->ddfm_terms->nonlinear = 1;
        }
    // These requests are dropped with a note and the fit goes on. The test relies on
    // unstructured_residual_only, so it must follow the block that sets it.
    if ((ctx->hlm_requested || ctx->hlps_requested) && !ctx->unstructured_residual_only) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kHlmNote);
        ctx->hlm_requested = ctx->hlps_requested = 0;
    }
    // SSCP needs an R side that begins with an UN record, and no RANDOM records. Testing nrep
    // first keeps the last condition from reading beyond the filled records.
    if (ctx->repeated_sscp &&
        (ctx->n_random_structures != 0 || nrep == 0 ||
         ctx->cov_structures[ctx->n_random_structures].type_code != kCovUn))
        fail(kormsg::kSscp);
    if (ctx->estimation_method >= 3 && ctx->estimation_method <= 5) {
        bool ok = true;
        for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
            const KorCovStructure& r = ctx->cov_structures[i];
            // The Type 1 to Type 3 methods accept only G-side variance components without a
            // SUBJECT= or GROUP= effect. A model without records passes.
            ok &= !r.r_side && r.type_code == kCovVc && r.subject_entry < 0 && r.group_entry < 0;
        }
        if (!ok) {
            // The message takes the type number, so methods 3, 4 and 5 are reported as 1, 2 and 3.
            // That argument is why fail is not used here.
            hostIssueMessage(kCatalogueKorvel, kormsg::kAnovaStructures, ctx->estimation_method - 2);
            hostExitStep(kStepError, 0);
        }
        // Set after the records have made their own choice of kind, and before model_info_table,
        // which shows kind 3 as the analysis-of-variance residual.
        ctx->profile_kind = 3;
    }
    // A model the sparse road does not take goes on without it after a message; the step is not
    // ended.
    if (ctx->sparse && (ctx->model_kind != kModelKindRandomOnly || ctx->n_random_structures == 0)) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kSparseOffPath);
        ctx->sparse = 0;
    }

    // 7. Tables.
    if (ctx->print_model_info) model_info_table(ctx);
    // Not tied to print_model_info; this table has its own switch in class_level_limit.
    class_levels_table(ctx);
    return 0;
}
