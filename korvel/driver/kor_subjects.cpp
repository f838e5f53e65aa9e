// Subjects, dimensions and crossproducts of a BY group: one pass over the
// group's observations gives every design row, the common-subject and
// REPEATED-subject levels and the usable observations; then the subject
// order, the covariance-parameter counts, the Dimensions and NObs tables,
// the per-subject crossproducts [X Z y]'W[X Z y] and the sweep of X'X.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/effects/containment.h"
#include "common/effects/design_row.h"
#include "common/host/abi/memory_phase.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/levelize/classify.h"
#include "common/levelize/column_access.h"
#include "korvel/covariance/kor_cov_caches.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/kor_observation_records.h"
#include "korvel/estimation/kor_sparse_equations.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_plot_requests.h"
#include "korvel/records/kor_sparse_rows.h"
#include "korvel/records/kor_subject_rows.h"
#include "korvel/records/kor_table_writer.h"
#include "korvel/records/kor_utility_files.h"

namespace lv = ovr::levelize;
namespace fx = ovr::effects;

namespace {

constexpr int32_t kStatusNoMemory = 1016;
constexpr double kMaxPacked = 2147483647.0;

// Position of the column holding exactly 1.0 among n columns, or -1.
int32_t index_of_unit_value(const double* cols, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (cols[i] == 1.0) return i;
    return -1;
}

// The statements' SUBJECT= effect levels along the data: a CLASS effect by
// its level, a continuous one by runs of equal values (level and value are
// compared apart).
struct LevelTracker {
    int32_t entry = -1;
    bool by_value = false;
    int32_t first_column = 0;
    int32_t columns = 0;
    int32_t runs = -1;
    int32_t last_level = -1;
    double last_value = 0;

    int32_t level(const fx::ModelDesc& md, double tol) {
        if (entry < 0) return 0;
        const fx::EffectWork& w = md.effect_work[size_t(entry)];
        if (!by_value) return w.position >= 0 && w.position < columns ? w.position : -1;
        if (runs < 0 || w.position != last_level || std::fabs(w.value - last_value) > tol) {
            ++runs;
            last_level = w.position;
            last_value = w.value;
        }
        return runs;
    }

    // The level of the current observation without starting a run: for an
    // effect followed by its values, the current run's when the value is
    // that run's, else -1.
    int32_t peek(const fx::ModelDesc& md, double tol) const {
        if (entry < 0) return 0;
        const fx::EffectWork& w = md.effect_work[size_t(entry)];
        if (!by_value) return w.position >= 0 && w.position < columns ? w.position : -1;
        if (runs < 0 || w.position != last_level || !(std::fabs(w.value - last_value) <= tol)) return -1;
        return runs;
    }
};

LevelTracker tracker_for(const KorSetupState* st, const KorEffectRef& r) {
    LevelTracker t;
    t.entry = r.entry;
    t.by_value = r.continuous;
    if (r.entry >= 0) {
        const fx::EffectEntry& e = st->model.effects[size_t(r.entry)];
        t.first_column = e.first_column;
        t.columns = e.combination_count;
    }
    return t;
}

int64_t packed(int64_t n) { return n * (n + 1) / 2; }

// The ranks of the levels of every RANDOM SUBJECT= effect but the common one
// among the levels met inside one common subject, in data order: each level
// first met in a subject takes its place in the subject's ascending list, and
// the larger levels of that list move up by one. The observations' levels of
// those statements become their ranks, and each subject's list is kept for
// the labels of the tables; returns per RANDOM statement the number of its
// blocks in one subject (1 + the largest rank).
std::vector<int32_t> rank_inner_subjects(KorSetupState* st, const KorCovStatement& common,
                                         int32_t n_subjects) {
    const size_t nr = size_t(st->random_count);
    std::vector<int32_t> blocks(nr, 1);
    st->inner_subject_levels.assign(nr, {});
    for (size_t k = 0; k < nr; ++k) {
        const KorCovStatement& cs = st->statements[k];
        if (&cs == &common || !cs.has_subject) continue;
        std::vector<std::vector<int32_t>> met(size_t(std::max(n_subjects, 1)));
        std::vector<int32_t> rank;
        for (size_t i = 0; i < st->obs.size(); ++i) {
            const KorObservation& o = st->obs[i];
            if (o.subject < 0 || size_t(o.subject) >= met.size()) continue;
            const int32_t v = st->rsub_levels[i * nr + k];
            if (size_t(v) >= rank.size()) rank.resize(size_t(v) + 1, 0);
            std::vector<int32_t>& list = met[size_t(o.subject)];
            const auto at = std::lower_bound(list.begin(), list.end(), v);
            if (at != list.end() && *at == v) continue;
            const auto pos = list.insert(at, v);
            rank[size_t(v)] = int32_t(pos - list.begin());
            for (auto u = pos + 1; u != list.end(); ++u) ++rank[size_t(*u)];
        }
        int32_t most = 0;
        for (size_t i = 0; i < st->obs.size(); ++i) {
            int32_t& v = st->rsub_levels[i * nr + k];
            v = size_t(v) < rank.size() ? rank[size_t(v)] : 0;
            if (st->obs[i].used) most = std::max(most, v);
        }
        blocks[k] = most + 1;
        st->inner_subject_levels[k] = std::move(met);
    }
    return blocks;
}

// Covariance-parameter count of one record (n order, q band, v own variance).
int32_t parameter_count(const KorCovStructure& r) {
    const int64_t n = r.order, q = r.subtype, v = r.has_variance;
    const int64_t band = std::min(n, q);
    switch (r.type_code) {
        case kCovVc: return 1;
        case kCovCs: return int32_t(1 + v);
        case kCovUn:
        case kCovUnr:
            // The whole triangle: a banded structure holds the elements
            // outside its band at 0.
            return int32_t(packed(n));
        case kCovArh1: return int32_t(n + 1);
        case kCovToep: return int32_t(v + band - 1);
        case kCovAr1:
        case kCovSp: {
            int64_t base = r.subtype == kSpExpa ? 2 * r.coord_count
                           : r.subtype == kSpPowa ? r.coord_count : 1;
            if (r.type_code == kCovAr1) base = 1;
            int64_t c = base + v;
            if (r.type_code == kCovSp && r.subtype >= kSpMatern && r.subtype <= kSpLear) c += 1;
            if (r.type_code == kCovSp && r.subtype >= kSpExpga) c += 2;
            return int32_t(c);
        }
        case kCovLocalAdd: return 1;
        case kCovLocalExp:
        case kCovLocalQuad: return int32_t(v + n);
        case kCovPom: return int32_t(v + 1);
        case kCovArma11: return int32_t(2 + v);
        case kCovFa: {
            const int64_t d = r.fa_diag_count == kCovNoBandLimit ? n : r.fa_diag_count;
            return int32_t(d + n * q - q * (q - 1) / 2);
        }
        case kCovLin: return int32_t(q);
        case kCovHf:
        case kCovCsh: return int32_t(n + 1);
        case kCovToeph: return int32_t(n + band - 1);
        case kCovArmah11: return int32_t(n + 2);
        case kCovAnte1: return int32_t(2 * n - 1);
        case kCovUnAr:
        case kCovUnCs: return int32_t(packed(r.product_order_a) + 1);
        case kCovUnUn: return int32_t(packed(r.product_order_a) + packed(r.product_order_b));
        default: return 1;
    }
}

void count_parameters(KorFitContext* ctx) {
    int32_t nq = 0;
    // The parameter-index list of the Matern cache: one entry per SP record
    // of a Matern or anisotropic subtype, in record order; a Matern record's
    // entry is its parameter after the others (the smoothness).
    int32_t listed = 0, k = 0;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) listed += ctx->cov_structures[i].subtype >= kSpMatern;
    if (MaternCache* c = ctx->matern_cache) {
        c->param_index_count = listed;
        c->param_indices = listed > 0 ? static_cast<int32_t*>(kor_group_alloc(ctx->group_pool, listed, sizeof(int32_t)))
                                      : nullptr;
    }
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        KorCovStructure& r = ctx->cov_structures[i];
        r.first_param = nq;
        if (r.is_residual) r.order = ctx->max_obs_per_repeated_subject;
        const uint32_t t = r.type_code;
        if ((t == kCovUn || t == kCovToep || t == kCovFa || t == kCovToeph || t == kCovUnr) &&
            r.subtype != kCovNoBandLimit && r.subtype > r.order)
            r.subtype = r.order;
        if (t == kCovFa && r.fa_diag_count == kCovNoBandLimit) r.fa_diag_count = r.order;
        const int32_t c = parameter_count(r);
        if (t == kCovSp && (r.subtype == kSpMatern || r.subtype == kSpMathsw || r.subtype >= kSpExpga)) {
            if ((r.subtype == kSpMatern || r.subtype == kSpMathsw) && ctx->matern_cache && k < listed)
                ctx->matern_cache->param_indices[k] = r.first_param + c;
            ++k;
        }
        if (!r.r_side && ctx->gdata) {
            r.param_count = 0;
        } else {
            r.param_count = c;
            nq += c;
        }
        if ((t == kCovUn || t == kCovUnr) && r.subtype < r.order) ctx->parms_hold = 1;
        if (t == kCovUnUn) ctx->parms_hold = 1;
        if (t == kCovSp && r.subtype >= kSpExpga && r.coord_count != 2) {
            hostIssueMessage(kCatalogueKorvel, 911);
            hostExitStep(kStepError, 0);
        }
    }
    ctx->n_cov_params = nq;
    ctx->n_cov_params_plus1 = nq + 1;
    // The Matern cache holds a share of the distinct distances of the
    // largest subject.
    if (MaternCache* c = ctx->matern_cache) {
        kor_matern_cache_size(c, std::max(ctx->max_valid_obs_per_repeated_subject, ctx->max_obs_per_subject));
        if (c->enabled && c->slot_count > 0) {
            c->keys = static_cast<double*>(kor_group_alloc(ctx->group_pool, c->slot_count, sizeof(double)));
            c->values = static_cast<double*>(
                kor_group_alloc(ctx->group_pool, double(kMaternSlotWidth) * c->slot_count, sizeof(double)));
            c->slot_orders = static_cast<std::int8_t*>(kor_group_alloc(ctx->group_pool, c->slot_count, 1));
        }
    }
    if (ctx->lognote) hostIssueMessage(kCatalogueKorvel, kormsg::kMaternCacheSized);
    if (ctx->print_all) hostLogPrintf("nq = %d\n", nq);
}

void dimensions_tables(KorFitContext* ctx, const KorSetupState* st) {
    KorTableWriter* w = ctx->table_writer;
    const bool per_subject = (ctx->model_kind == kModelKindRandomOnly && ctx->by_subject) ||
                             ctx->nested_repeated;
    const int32_t z_label = per_subject ? kormsg::kDimZPerSubject : kormsg::kDimZ;
    const int32_t labels[] = {kormsg::kDimCovParms, kormsg::kDimX, z_label, kormsg::kDimSubjects,
                              kormsg::kDimMaxObs};
    const double values[] = {double(ctx->profile_kind <= 1 ? ctx->n_cov_params : ctx->n_cov_params_plus1),
                             double(ctx->n_x_columns), double(ctx->n_z_columns_per_subject),
                             double(ctx->n_subjects), double(st->max_used_obs)};
    std::vector<char> probe(256);
    int32_t width = 25;
    for (int32_t m : labels) width = std::max(width, kor_format_message(probe.data(), 256, m));
    std::vector<char> descr(size_t(width), ' ');
    double value = 0;
    KorTable* t = kor_tbl_new_table(w, nullptr, kormsg::kDimensionsLabel, "Dimensions");
    kor_tbl_add_text_column(w, t, width, descr.data(), kormsg::kDescrHeader, "Descr");
    kor_tbl_add_num_column(w, t, &value, kormsg::kValueHeader, "Value");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.Dimensions");
    for (int i = 0; i < 5; ++i) {
        kor_format_message(descr.data(), width, labels[i]);
        value = values[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);

    const int32_t nlabels[] = {kormsg::kObsRead, kormsg::kObsUsed, kormsg::kObsNotUsed};
    int32_t lw = 1;
    for (int32_t m : nlabels) lw = std::max(lw, kor_format_message(probe.data(), 256, m));
    std::vector<char> label(size_t(lw), ' ');
    double n = 0, read = ctx->n_obs_read, used = ctx->n_obs_used;
    t = kor_tbl_new_table(w, nullptr, kormsg::kNObsLabel, "NObs");
    kor_tbl_add_text_column(w, t, lw, label.data(), kormsg::kLabelHeader, "Label");
    kor_tbl_add_num_column(w, t, &n, kormsg::kNHeader, "N");
    kor_tbl_add_num_column(w, t, &read, kormsg::kObsRead, "NObsRead");
    kor_tbl_add_num_column(w, t, &used, kormsg::kObsUsed, "NObsUsed");
    kor_tbl_add_num_column(w, t, &read, kormsg::kSumFreqsRead, "SumFreqsRead");
    kor_tbl_add_num_column(w, t, &used, kormsg::kSumFreqsUsed, "SumFreqsUsed");
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, "Vell.Korvel.NObs");
    const double ns[] = {read, used, read - used};
    for (int i = 0; i < 3; ++i) {
        kor_format_message(label.data(), lw, nlabels[i]);
        n = ns[i];
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

// Adds w * v v' to packed A of order n.
void add_outer(double* a, const double* v, int32_t n, double w) {
    for (int32_t i = 0; i < n; ++i) {
        const double wi = w * v[i];
        if (wi == 0) continue;
        double* row = a + packed(i);
        for (int32_t j = 0; j <= i; ++j) row[j] += wi * v[j];
    }
}

// A step that cannot fit its BY group ends with an error status once the
// other groups have run.
int32_t group_error(KorFitContext* ctx) {
    ctx->run_status = std::max(ctx->run_status, kStepError);
    return 1;
}

// Two used observations of one REPEATED subject (and group) at the same level
// of the REPEATED effect: 337/35 naming both and the effect. Returns true
// when there are such.
bool repeated_level_twice(const KorSetupState* st, bool by_subject, const std::string& effect) {
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, size_t> seen;
    for (size_t i = 0; i < st->obs.size(); ++i) {
        const KorObservation& o = st->obs[i];
        const int32_t pos = st->r_position[i];
        if (!o.used || pos < 0) continue;
        const auto [at, fresh] = seen.emplace(
            std::make_tuple(by_subject ? o.subject : 0, o.r_subject, o.r_group, pos), i);
        if (fresh) continue;
        hostIssueMessage(kCatalogueKorvel, kormsg::kRepeatedLevelTwice, int32_t(at->second + 1), int32_t(i + 1),
                         int32_t(effect.size()), effect.c_str());
        return true;
    }
    return false;
}

// The fixed effects leave no residual degrees of freedom (337/36).
bool no_residual_df(KorFitContext* ctx) {
    if (ctx->df_after_fixed > 0 || ctx->n_obs_used == 0) return false;
    hostIssueMessage(kCatalogueKorvel, kormsg::kNoResidualDf, ctx->n_obs_used, ctx->n_obs_used - ctx->df_after_fixed);
    return true;
}

// Weighted means of the fixed model's continuous variables (the continuous
// table's entries its effects read, in table order).
class ContinuousMeans {
public:
    ContinuousMeans(const fx::ModelDesc& md, int32_t fixed_effects, bool weighted) : weighted_(weighted) {
        for (int32_t e = 0; e < fixed_effects && size_t(e) < md.effects.size(); ++e)
            for (const int32_t v : md.effects[size_t(e)].cont_vars) vars_.push_back(v);
        std::sort(vars_.begin(), vars_.end());
        vars_.erase(std::unique(vars_.begin(), vars_.end()), vars_.end());
        all_.assign(vars_.size(), 0.0);
        resp_.assign(vars_.size() * (weighted ? 2 : 1), 0.0);
    }
    void add(const std::vector<double>& values, double w, bool response) {
        const size_t n = vars_.size();
        for (size_t k = 0; k < n; ++k) {
            const double x = size_t(vars_[k]) < values.size() ? values[size_t(vars_[k])] : 0.0;
            all_[k] += w * x;
            if (!response) continue;
            resp_[k] += w * x;
            if (weighted_) resp_[n + k] += x;
        }
        a_ += w;
        if (!response) return;
        b_ += w;
        c_ += 1;
    }
    void finish(KorFitContext* ctx) const {
        const size_t n = vars_.size();
        if (n == 0) return;
        auto* all = static_cast<double*>(kor_group_alloc(ctx->group_pool, int64_t(n), sizeof(double)));
        auto* resp = static_cast<double*>(kor_group_alloc(ctx->group_pool, int64_t(resp_.size()), sizeof(double)));
        for (size_t k = 0; k < n; ++k) {
            all[k] = a_ > 0 ? all_[k] / a_ : 0;
            resp[k] = b_ > 0 ? resp_[k] / b_ : 0;
            if (weighted_) resp[n + k] = c_ > 0 ? resp_[n + k] / c_ : 0;
        }
        ctx->cont_means = all;
        ctx->cont_means_resp = resp;
        ctx->cont_means_count = int32_t(n);
    }

private:
    bool weighted_;
    std::vector<int32_t> vars_;
    std::vector<double> all_, resp_;
    double a_ = 0, b_ = 0, c_ = 0;
};

// Per fixed effect, the sum of its columns' totals over the used rows
// divided by their count.
void effect_means(KorFitContext* ctx, const KorSetupState* st, const std::vector<double>& xsum) {
    const int32_t n = st->fixed_effect_count;
    if (n <= 0 || ctx->n_obs_used <= 0) return;
    auto* means = static_cast<double*>(kor_group_alloc(ctx->group_pool, n, sizeof(double)));
    for (int32_t e = 0; e < n; ++e) {
        const int32_t first = st->entry_offset[size_t(e)];
        const int32_t count = st->model.effects[size_t(e)].combination_count;
        double sum = 0;
        for (int32_t c = 0; first >= 0 && c < count && size_t(first + c) < xsum.size(); ++c)
            sum += xsum[size_t(first + c)];
        means[e] = sum / ctx->n_obs_used;
    }
    ctx->effect_means = means;
}

}  // namespace

int32_t setup_subjects(KorFitContext* ctx) {
    KorSetupState* st = kor_setup(ctx);
    lv::LevelContext* lc = &ctx->level_context;
    fx::ModelDesc& md = st->model;
    const int32_t p = ctx->n_x_columns;

    // Fixed-effects sizes.
    ctx->n_x_columns_plus1 = p + 1;
    if (double(p) * double(p + 1) / 2 > kMaxPacked) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
        hostExitStep(kStatusNoMemory, 0);
    }
    ctx->x_packed_size = int32_t(packed(p));
    ctx->xy_packed_size = ctx->x_packed_size + p + 1;
    if (ctx->lognote) hostLogPrintf("%3zProcessing subject and group effects.");

    // The common subject: the coarsest SUBJECT= effect of the RANDOM
    // statements, one that every other SUBJECT= effect contains. A RANDOM
    // statement without SUBJECT=, or two SUBJECT= effects neither of which
    // contains the other, leave none.
    const KorCovStatement* common = nullptr;
    bool all_share = st->random_count > 0;
    for (const KorCovStatement& s : st->statements) {
        if (s.repeated) continue;
        if (!s.has_subject) {
            all_share = false;
            break;
        }
        if (!common) {
            common = &s;
            continue;
        }
        const int c = fx::effect_containment(md, md.effects[size_t(common->subject.entry)],
                                             md.effects[size_t(s.subject.entry)]);
        if (c == 999) {
            all_share = false;
            break;
        }
        if (c == 1) common = &s;
    }
    const KorCovStatement* rep = nullptr;
    for (const KorCovStatement& s : st->statements)
        if (s.repeated) rep = &s;
    LevelTracker common_levels, rep_levels;
    if (all_share && common) common_levels = tracker_for(st, common->subject);
    else if (st->random_count == 0 && rep && rep->has_subject) common_levels = tracker_for(st, rep->subject);
    // A REPEATED statement without SUBJECT= and without RANDOM statements:
    // every observation is a subject of its own.
    const bool each_own = st->random_count == 0 && rep && !rep->has_subject;
    const bool have_common = common_levels.entry >= 0 || each_own;
    ctx->common_subject_index = all_share && common ? 0 : -1;
    if (rep && rep->has_subject) rep_levels = tracker_for(st, rep->subject);
    LevelTracker rep_groups;
    if (rep && rep->has_group) rep_groups = tracker_for(st, rep->group);
    // With RANDOM and REPEATED statements the REPEATED subjects are the R
    // blocks wherever their rows fall: a row's place in its block does not
    // depend on the common subject.
    const bool blocks_by_repeated = ctx->model_kind == kModelKindBoth && rep && rep->has_subject;

    // The columns kept per observation: MODEL effects, then the effects the
    // RANDOM and REPEATED structures cover.
    st->entry_offset.assign(md.effects.size(), -1);
    int32_t kept = 0;
    auto keep = [&](int32_t e) {
        if (e < 0 || st->entry_offset[size_t(e)] >= 0) return;
        st->entry_offset[size_t(e)] = kept;
        kept += md.effects[size_t(e)].combination_count;
    };
    for (int32_t e = 0; e < st->fixed_effect_count; ++e) keep(e);
    for (const KorCovStatement& cs : st->statements)
        for (const KorEffectRef& r : cs.effects) keep(r.entry);
    for (const KorEffectRef& r : st->local_exp) keep(r.entry);
    for (const KorEffectRef& r : st->local_quad) keep(r.entry);
    for (const KorEffectRef& r : st->local_add) keep(r.entry);
    st->row_length = kept;
    std::vector<LevelTracker> random_subjects, random_groups;
    for (const KorCovStatement& cs : st->statements) {
        if (cs.repeated) continue;
        random_subjects.push_back(cs.has_subject ? tracker_for(st, cs.subject) : LevelTracker{});
        random_groups.push_back(cs.has_group ? tracker_for(st, cs.group) : LevelTracker{});
    }

    // One subject of all rows with random effects and no REPEATED structure
    // (nor MODRES=) is fitted through its equations, whose cross-products
    // the set-up sums here: its design rows are kept compressed, as under
    // SPARSE, and dense rows are made only for a reader that wants them.
    ctx->design_rows_on_demand = !ctx->sparse && !have_common && ctx->n_random_structures > 0 &&
                                         ctx->n_cov_structures == ctx->n_random_structures && !ctx->modres_present
                                     ? 1
                                     : 0;
    const bool compressed = ctx->sparse || ctx->design_rows_on_demand;

    // The pass over the group's observations.
    st->obs.clear();
    st->rows.clear();
    st->sparse_row_start.clear();
    st->sparse_row_index.clear();
    st->sparse_row_value.clear();
    st->r_position.clear();
    st->residual_position.clear();
    st->rsub_levels.clear();
    st->rgroup_levels.clear();
    const size_t L = size_t(st->row_length);
    std::vector<double> row(compressed ? 0 : L), full;
    fx::DesignContext design(&md);
    KorSparseRowBuilder sparse_rows(design, st->entry_offset);
    int32_t rep_first = -1, rep_columns = 0;
    if (rep && !rep->effects.empty()) {
        rep_first = st->entry_offset[size_t(rep->effects.front().entry)];
        rep_columns = md.effects[size_t(rep->effects.front().entry)].combination_count;
    }
    // A direct product over two REPEATED effects places a row by both: the
    // first effect's level times the second's level count plus the second's.
    int32_t rep_second = -1, rep_second_columns = 0;
    if (rep && rep->effects.size() == 2 && kor_is_direct_product(uint32_t(std::abs(rep->type_code)))) {
        rep_second = st->entry_offset[size_t(rep->effects[1].entry)];
        rep_second_columns = md.effects[size_t(rep->effects[1].entry)].combination_count;
    }
    auto unit_position = [&](int32_t first, int32_t n) {
        return compressed ? sparse_rows.unit_position(st, first, n) : index_of_unit_value(row.data() + first, n);
    };
    // SP coordinate variables: those of the RANDOM statements, then the
    // REPEATED statement's.
    std::vector<int32_t> coord_vars;
    st->g_coord_count = st->r_coord_count = 0;
    for (const KorCovStatement& cs : st->statements)
        if (!cs.repeated && cs.type_code == int32_t(kCovSp)) {
            coord_vars.insert(coord_vars.end(), cs.coord_vars.begin(), cs.coord_vars.end());
            st->g_coord_count += cs.coord_count;
        }
    if (rep && rep->type_code == int32_t(kCovSp)) {
        coord_vars.insert(coord_vars.end(), rep->coord_vars.begin(), rep->coord_vars.end());
        st->r_coord_count = rep->coord_count;
    }
    st->coord_values.clear();
    // Room for the group's observations at most (the input's when the source
    // tells its row count): the arrays then never move while they grow.
    const int64_t expected = lc->columns ? lc->columns->rows : lc->observationCount;
    if (expected > 0 && expected < int64_t(INT32_MAX)) {
        const size_t n = size_t(expected);
        st->obs.reserve(n);
        st->r_position.reserve(n);
        st->residual_position.reserve(n);
        if (!compressed) st->rows.reserve(n * L);
        st->rsub_levels.reserve(n * random_subjects.size());
        st->rgroup_levels.reserve(n * random_groups.size());
    }
    int32_t missing_not_used = 0, weight_not_used = 0;
    // The means of the fixed model's continuous variables, for the item
    // store: over every row the design reads (response or not), over those
    // with a response, and with WEIGHT the unweighted means of the latter.
    ContinuousMeans cmeans(md, st->fixed_effect_count, ctx->has_weight != 0);
    // The next place in each REPEATED subject (within its subject).
    std::unordered_map<int64_t, int32_t> places;
    int32_t most_places = 0;
    lc->rewind(lc);
    while (lc->nextObservation(lc)) {
        KorObservation o;
        double y = 0, w = 1;
        o.flags = lv::classify_observation(lc, &y, ctx->has_weight ? &w : nullptr, nullptr);
        const bool design_ok = !(o.flags & (lv::kObsEffectMissing | lv::kObsNotPlaced));
        if (design_ok) {
            design.values.assign(lc->values.begin(), lc->values.end());
            design.levels.assign(lc->classIndex.begin(), lc->classIndex.end());
        }
        if (compressed) {
            sparse_rows.keep(st, design, design_ok);
        } else {
            std::fill(row.begin(), row.end(), 0.0);
            for (size_t e = 0; design_ok && e < md.effects.size(); ++e) {
                const int32_t off = st->entry_offset[e];
                if (off < 0) continue;
                kor_effect_block(design, int32_t(e), row.data() + off, full);
            }
        }
        o.y = y;
        o.w = ctx->has_weight ? w : 1.0;
        o.response_missing = (o.flags & lv::kObsResponseMissing) != 0;
        o.subject = !design_ok ? -1
                    : each_own ? int32_t(st->obs.size())
                               : common_levels.level(md, ctx->singular_tol);
        o.r_subject = design_ok && rep_levels.entry >= 0 ? rep_levels.level(md, ctx->singular_tol) : 0;
        o.r_group = design_ok && rep_groups.entry >= 0 ? rep_groups.level(md, ctx->singular_tol) : -1;
        for (LevelTracker& t : random_subjects)
            st->rsub_levels.push_back(design_ok ? std::max(t.level(md, ctx->singular_tol), 0) : 0);
        for (LevelTracker& t : random_groups)
            st->rgroup_levels.push_back(design_ok ? t.level(md, ctx->singular_tol) : -1);
        // A missing or infinite coordinate leaves the observation out.
        bool coords_ok = true;
        for (const int32_t var : coord_vars) {
            double x = 0;
            if (hostGetNumValue(st->data, var, 0, &x) != 0) x = std::nan("");
            coords_ok &= std::isfinite(x);
            st->coord_values.push_back(x);
        }
        // So does a missing MODRES= value.
        if (ctx->modres_present && (hostGetNumValue(st->data, st->modres_vars.front(), 0, &o.modres) != 0 ||
                                    !std::isfinite(o.modres)))
            coords_ok = false;
        o.used = design_ok && coords_ok && o.subject >= 0 && !(o.flags & lv::kObsUnusable);
        if (design_ok && coords_ok && !(ctx->has_weight && (o.flags & lv::kObsBadWeight)))
            cmeans.add(design.values, o.w, !o.response_missing);
        // Every observation left out is counted once: for its weight when
        // that is a number that is not positive and nothing else is
        // missing, otherwise for a missing or invalid value (a missing
        // model variable included).
        if (!o.used) {
            if (design_ok && coords_ok && o.subject >= 0 && (o.flags & lv::kObsBadWeight) && std::isfinite(w) &&
                !o.response_missing)
                ++weight_not_used;
            else
                ++missing_not_used;
        }
        int32_t pos = -1;
        if (rep_first >= 0 && design_ok) pos = unit_position(rep_first, rep_columns);
        if (rep_second >= 0 && pos >= 0) {
            const int32_t b = unit_position(rep_second, rep_second_columns);
            pos = b < 0 ? -1 : pos * rep_second_columns + b;
        }
        // Every row of a known subject takes the next place but one left
        // out for its weight alone: a row missing the response or a model
        // variable keeps its place, so the rows around it stay apart.
        int32_t place = -1;
        {
            const int32_t subject = design_ok ? o.subject
                                    : each_own ? int32_t(st->obs.size())
                                               : common_levels.peek(md, ctx->singular_tol);
            const int32_t r_subject = design_ok ? o.r_subject : rep_levels.peek(md, ctx->singular_tol);
            const bool excluded = !design_ok || !coords_ok;
            if (o.used || (subject >= 0 && r_subject >= 0 && (excluded || !(o.flags & lv::kObsBadWeight)))) {
                const int64_t key =
                    (int64_t(have_common && !blocks_by_repeated ? subject : 0) << 32) |
                    uint32_t(r_subject);
                place = places[key]++;
                most_places = std::max(most_places, place + 1);
            }
        }
        st->obs.push_back(o);
        st->r_position.push_back(pos);
        st->residual_position.push_back(place);
        if (!compressed) st->rows.insert(st->rows.end(), row.begin(), row.end());
    }
    const int32_t nread = int32_t(st->obs.size());
    ctx->n_obs_read = nread;
    // The weighted sum of squares of the MODRES= values of the used observations.
    ctx->modres_sum = 0;
    if (ctx->modres_present)
        for (const KorObservation& o : st->obs)
            if (o.used) ctx->modres_sum += o.w * o.modres * o.modres;
    int32_t rejected = 0, bad_weight = 0;
    for (const KorObservation& o : st->obs) {
        rejected += !o.used && (o.subject < 0 || o.flags & lv::kObsEffectMissing);
        bad_weight += ctx->has_weight && (o.flags & lv::kObsBadWeight) != 0;
    }

    // Subjects of one observation each are numbered over the used ones.
    if (each_own) {
        int32_t k = 0;
        for (KorObservation& o : st->obs)
            if (o.used) o.subject = k++;
    }
    // With RANDOM and REPEATED statements the fit runs subject by subject
    // only when every REPEATED subject lies inside one common subject: its
    // SUBJECT= effect is the common one or nested in it (it holds the common
    // effect's variables), or the data show each REPEATED subject's rows in
    // one common subject. Otherwise the group is one subject, whose R blocks
    // are the REPEATED subjects.
    ctx->nested_repeated = 0;
    if (blocks_by_repeated && have_common && common) {
        bool nested = fx::effect_containment(md, md.effects[size_t(common->subject.entry)],
                                             md.effects[size_t(rep->subject.entry)]) <= 0;
        if (!nested) {
            std::unordered_map<int32_t, int32_t> inside;
            nested = true;
            for (const KorObservation& o : st->obs)
                if (o.used)
                    nested &= inside.emplace(o.r_subject, o.subject).first->second == o.subject;
        }
        ctx->nested_repeated = nested ? 1 : 0;
    }
    const bool by_subject = have_common && (!blocks_by_repeated || ctx->nested_repeated);
    // Subject order: observations of a subject together, and within it the
    // rows of each REPEATED subject together, in data order within those.
    int32_t nsub = 0;
    for (const KorObservation& o : st->obs)
        if (o.used) nsub = std::max(nsub, o.subject + 1);
    ctx->by_subject = by_subject ? 1 : 0;
    ctx->n_subjects = by_subject ? std::max(nsub, 1) : 1;
    // A counting sort by subject: each subject's observations in data order.
    st->subject_first.assign(size_t(ctx->n_subjects) + 1, 0);
    auto subject_of = [&](const KorObservation& o) { return size_t(by_subject ? o.subject : 0); };
    int32_t used = 0;
    for (const KorObservation& o : st->obs)
        if (o.used) {
            ++st->subject_first[subject_of(o) + 1];
            ++used;
        }
    // The sandwich estimator sums over subjects: a single one gives none.
    if (ctx->subject_required && ctx->n_subjects == 1) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kOneSubject);
        hostExitStep(kStepError, 0);
    }
    ctx->max_obs_per_subject = 0;
    for (int32_t s = 0; s < ctx->n_subjects; ++s)
        ctx->max_obs_per_subject = std::max(ctx->max_obs_per_subject, st->subject_first[size_t(s) + 1]);
    std::partial_sum(st->subject_first.begin(), st->subject_first.end(), st->subject_first.begin());
    st->order.assign(size_t(used), 0);
    {
        std::vector<int32_t> next(st->subject_first.begin(), st->subject_first.end() - 1);
        for (int32_t i = 0; i < nread; ++i)
            if (const KorObservation& o = st->obs[size_t(i)]; o.used) st->order[size_t(next[subject_of(o)]++)] = i;
    }
    // The loader opens an R block wherever the REPEATED subject changes:
    // each subject's rows go by REPEATED level, so a REPEATED subject whose
    // rows are apart in the data (rows sorted by visit, say) stays one block.
    if (rep_levels.entry >= 0 && ctx->model_kind != kModelKindRepeatedOnly)
        for (int32_t s = 0; s < ctx->n_subjects; ++s)
            std::stable_sort(st->order.begin() + st->subject_first[size_t(s)],
                             st->order.begin() + st->subject_first[size_t(s) + 1],
                             [&](int32_t a, int32_t b) {
                                 return st->obs[size_t(a)].r_subject < st->obs[size_t(b)].r_subject;
                             });
    st->subjects_sorted = true;
    for (size_t k = 1; k < st->order.size(); ++k)
        st->subjects_sorted &= st->order[k] > st->order[k - 1];

    // Observations per REPEATED subject level.
    ctx->max_obs_per_repeated_subject = 1;
    ctx->max_valid_obs_per_repeated_subject = 1;
    ctx->max_incomplete_per_repeated_subject = 0;
    if (rep_levels.entry >= 0) {
        std::vector<int32_t> all, valid;
        for (const KorObservation& o : st->obs) {
            if (o.r_subject < 0 || o.subject < 0) continue;
            if (size_t(o.r_subject) >= all.size()) {
                all.resize(size_t(o.r_subject) + 1, 0);
                valid.resize(size_t(o.r_subject) + 1, 0);
            }
            ++all[size_t(o.r_subject)];
            valid[size_t(o.r_subject)] += o.used;
        }
        for (size_t k = 0; k < all.size(); ++k) {
            ctx->max_obs_per_repeated_subject = std::max(ctx->max_obs_per_repeated_subject, all[k]);
            ctx->max_valid_obs_per_repeated_subject =
                std::max(ctx->max_valid_obs_per_repeated_subject, valid[k]);
            ctx->max_incomplete_per_repeated_subject =
                std::max(ctx->max_incomplete_per_repeated_subject, all[k] - valid[k]);
        }
    } else if (rep) {
        ctx->max_obs_per_repeated_subject = ctx->max_obs_per_subject;
        ctx->max_valid_obs_per_repeated_subject = ctx->max_obs_per_subject;
    }
    // The order of a structure without an effect reaches its last place.
    if (rep) ctx->max_obs_per_repeated_subject = std::max(ctx->max_obs_per_repeated_subject, most_places);
    ctx->max_blocks_per_subject = 1;

    // By subject, the levels of an inner SUBJECT= effect are numbered within
    // the common subject: its blocks of one subject are as many as the most
    // levels met inside one common subject.
    std::vector<int32_t> inner_blocks(size_t(st->random_count), 1);
    st->inner_subject_levels.clear();
    if (ctx->by_subject && common && st->random_count > 1)
        inner_blocks = rank_inner_subjects(st, *common, ctx->n_subjects);

    // Random-effects columns of one subject.
    st->z_columns.clear();
    ctx->n_z_columns_per_subject = 0;
    for (int32_t i = 0; i < ctx->n_random_structures; ++i) {
        KorCovStructure& r = ctx->cov_structures[i];
        if (ctx->by_subject)
            r.subject_count = r.subject_entry >= 0 ? inner_blocks[size_t(r.statement_index)] : 1;
        r.columns_per_subject = r.order * r.subject_count;
        ctx->n_z_columns_per_subject += r.columns_per_subject;
    }
    const int32_t qs = ctx->n_z_columns_per_subject;
    ctx->n_gcoords = 0;
    ctx->n_rcoords = rep ? rep->coord_count : 0;
    ctx->n_rslot_values = ctx->n_repeated_structures;
    const double f = double(p) + double(qs);
    if (f * (f + 1) / 2 > kMaxPacked) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kTooLarge);
        hostExitStep(kStatusNoMemory, 0);
    }
    ctx->n_subject_columns = p + qs;
    ctx->n_subject_columns_plus1 = p + qs + 1;
    ctx->n_mme_columns = int32_t(std::min(double(p) + double(qs) * ctx->n_subjects, kMaxPacked));
    ctx->n_mme_columns_plus1 = ctx->n_mme_columns + 1;
    ctx->subject_packed_size = int32_t(packed(p + qs));
    ctx->subject_xzy_packed_size = ctx->subject_packed_size + p + qs + 1;
    count_parameters(ctx);
    kor_record_layout(ctx);
    // The fit path. Without covariance structures R = sigma^2 W^-1 and the
    // fit needs no more than the sweep of the group's crossproducts made
    // below; so do the ANOVA methods, and a REML fit of bounded variance
    // components without REPEATED or subjects. Another REML fit without
    // REPEATED or subjects goes through the equations of the fixed and
    // random effects; the rest subject by subject. (Without subjects the
    // group is one subject, and the estimation absorbs its random effects
    // through those equations on either of the first two paths.)
    {
        const bool reml = ctx->estimation_method == 0, random_only = ctx->model_kind == kModelKindRandomOnly;
        const bool one_subject = !ctx->by_subject;
        ctx->sweep_path = ctx->n_cov_structures == 0 || ctx->anova_type > 0 ||
                                  (reml && random_only && one_subject && ctx->g_all_diagonal && !ctx->no_bound)
                              ? 1
                              : 0;
        ctx->mme_path = reml && random_only && one_subject && !ctx->sweep_path ? 1 : 0;
        ctx->subject_path = reml && !ctx->sweep_path && !ctx->mme_path ? 1 : 0;
        ctx->fit_path = ctx->sweep_path ? kFitPathSweep : ctx->mme_path ? kFitPathMme : kFitPathSubject;
    }
    ctx->fit_path_aux = 0;
    // Nothing is stored here for the joint equations of the fixed and random
    // effects, nor for the random-effects solutions: whatever the options,
    // the MMEq and MMEqSol tables form those equations subject by subject
    // after the fit (kor_mmeq.cpp), and the random-effects solutions and the
    // conditional predictions and residuals are computed subject by subject
    // from V_i at the final parameters (kor_random_solution,
    // kor_predicted_residuals.cpp); only the subjects' crossproducts below
    // are kept.

    // Counts, the tables and the messages on observations not used.
    ctx->n_obs_used = nread - missing_not_used - weight_not_used;
    ctx->n_obs_used = int32_t(st->order.size());
    ctx->n_obs_used_copy = ctx->n_obs_used;
    st->max_used_obs = ctx->by_subject ? ctx->max_obs_per_subject
                       : ctx->model_kind != kModelKindRepeatedOnly ? ctx->n_obs_used
                       : rep_levels.entry >= 0 ? ctx->max_valid_obs_per_repeated_subject
                                               : 1;
    if (ctx->print_model_info) dimensions_tables(ctx, st);
    kor_plot_requests_for_group(ctx, ctx->n_obs_used);
    if (ctx->n_obs_used == 0) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kNoObservation);
        return group_error(ctx);
    }
    if (rep_first >= 0 &&
        repeated_level_twice(st, by_subject,
                             rep_second >= 0
                                 ? md.effects[size_t(rep->effects[0].entry)].name + " " +
                                       md.effects[size_t(rep->effects[1].entry)].name
                                 : md.effects[size_t(rep->effects.front().entry)].name))
        return group_error(ctx);
    // A REPEATED structure without an effect places the rows of a subject in
    // their order, the rows left out included: noted when some are.
    if (rep && rep->effects.empty() && rep->has_subject && (rejected > 0 || bad_weight > 0) &&
        ctx->n_cov_structures > 0) {
        const KorCovStructure& last = ctx->cov_structures[ctx->n_cov_structures - 1];
        if (last.r_side && last.type_code != 1 && !(last.type_code == 6 && last.subtype == 1))
            hostIssueMessage(kCatalogueKorvel, kormsg::kRowsKeepPlaces, 8, "REPEATED");
    }
    if (missing_not_used == 1) hostIssueMessage(kCatalogueKorvel, kormsg::kMissingOne);
    else if (missing_not_used > 1) hostIssueMessage(kCatalogueKorvel, kormsg::kMissingMany, missing_not_used);
    if (weight_not_used == 1) hostIssueMessage(kCatalogueKorvel, kormsg::kWeightOne);
    else if (weight_not_used > 1) hostIssueMessage(kCatalogueKorvel, kormsg::kWeightMany, weight_not_used);

    // Under SPARSE the whole group's equations in sparse form, when the model
    // can take that road; otherwise the dense road below (note 337/98).
    if (ctx->sparse && !kor_sparse_road_possible(ctx)) {
        hostIssueMessage(kCatalogueKorvel, kormsg::kSparseOffPath);
        ctx->sparse = 0;
    }
    ctx->total_packed_size = ctx->xy_packed_size;
    if (ctx->sparse) {
        // The whole group's equations are one sparse matrix; the fixed-effects
        // crossproducts [X y]'W[X y] come with them, and their sweep gives
        // the rank, log-determinant and residual sum of squares.
        const MemoryPhaseScope phase(kCatalogueKorvel, kormsg::kPhaseSparseEquations);
        ctx->total_crossproducts = static_cast<double*>(
            kor_group_alloc(ctx->group_pool, ctx->xy_packed_size, sizeof(double)));
        const int32_t r = kor_sparse_equations(ctx);
        if (r != 0) return r;
        if (ctx->item_store) {
            std::vector<double> expanded(size_t(st->row_length)), xsum(size_t(p), 0.0);
            for (const int32_t i : st->order) {
                kor_sparse_expand_row(st, i, expanded.data(), st->row_length);
                for (int32_t k = 0; k < p; ++k) xsum[size_t(k)] += expanded[size_t(k)];
            }
            cmeans.finish(ctx);
            effect_means(ctx, st, xsum);
        }
        std::vector<double> a(ctx->total_crossproducts, ctx->total_crossproducts + ctx->xy_packed_size);
        std::vector<double> work(size_t(p) + 2), saved(size_t(p) + 1);
        ctx->pivot_mask = static_cast<char*>(kor_group_alloc(ctx->group_pool, p + 1, 1));
        double logdet = 0;
        const int32_t rank = p > 0 ? kor_entry_points().sweep_packed_threaded(
                                         ctx, a.data(), 0, p, p + 1, ctx->pivot_mask, work.data(),
                                         saved.data(), ctx->singular_tol, &logdet, 0)
                                   : 0;
        ctx->logdet_xx = logdet;
        ctx->residual_ss = std::max(a[size_t(packed(p + 1)) - 1], 0.0);
        ctx->ss_after_fixed = ctx->residual_ss;
        ctx->df_after_fixed = ctx->n_obs_used - rank;
        ctx->df_after_all = std::max(ctx->df_after_fixed, 0);
        return no_residual_df(ctx) ? group_error(ctx) : 0;
    }

    // The observation records, then the crossproducts per subject and the
    // fixed-effects totals in one pass in input order: each subject's sums
    // grow in memory, in data order within the subject, so unsorted data
    // need no second pass. With subjects (or without REPEATED structures)
    // the subjects' sums are kept in UTRAW as well.
    if (kor_write_observation_records(ctx) != 0) return group_error(ctx);
    const bool sparse_fits = kor_sparse_road_possible(ctx) &&
                             (ctx->estimation_method < kMethodType1 || ctx->estimation_method > kMethodType3);
    const MemoryPhaseScope phase(kCatalogueKorvel, kormsg::kPhaseCrossproducts, sparse_fits ? "SPARSE" : nullptr);
    const int32_t n1 = p + qs + 1;
    const size_t per = size_t(packed(n1));
    const bool through_file = ctx->model_kind == kModelKindRandomOnly || ctx->by_subject;
    const double record_bytes = 8.0 * double(per);
    st->raw_crossproducts.assign(per * size_t(ctx->n_subjects), 0.0);
    ctx->total_packed_size = ctx->xy_packed_size;
    ctx->total_crossproducts =
        static_cast<double*>(kor_group_alloc(ctx->group_pool, ctx->xy_packed_size, sizeof(double)));
    std::vector<double> v(static_cast<size_t>(n1)), xy(static_cast<size_t>(p) + 1);
    double wsum = 0, ysum = 0;
    std::vector<double> xsum(size_t(p), 0.0);
    ctx->log_weight_sum = 0;
    for (int32_t i = 0; i < nread; ++i) {
        const KorObservation& o = st->obs[size_t(i)];
        if (!o.used) continue;
        const int32_t s = by_subject ? o.subject : 0;
        kor_subject_design_row(ctx, i, v.data());
        add_outer(st->raw_crossproducts.data() + per * size_t(s), v.data(), n1, o.w);
        std::copy(v.begin(), v.begin() + p, xy.begin());
        xy[size_t(p)] = o.y;
        add_outer(ctx->total_crossproducts, xy.data(), p + 1, o.w);
        wsum += o.w;
        ysum += o.w * o.y;
        if (ctx->has_weight) ctx->log_weight_sum += std::log(o.w);
        for (int32_t k = 0; k < p; ++k) xsum[size_t(k)] += v[size_t(k)];
    }
    if (through_file &&
        (!kor_util_open(ctx, &ctx->utraw_file, "UTRAW", kKorUtilKindWork) ||
         !kor_util_write(ctx, ctx->utraw_file, 0.0, st->raw_crossproducts.data(),
                         int64_t(record_bytes) * ctx->n_subjects)))
        return group_error(ctx);
    ctx->response_mean = wsum > 0 ? ysum / wsum : 0;
    ctx->subject_crossproducts = st->raw_crossproducts.data();
    if (ctx->item_store) {
        cmeans.finish(ctx);
        effect_means(ctx, st, xsum);
    }

    // The sweep of the group's crossproducts (the subjects' sum).
    std::vector<double> a(per, 0.0);
    for (int32_t s = 0; s < ctx->n_subjects; ++s) {
        const double* src = st->raw_crossproducts.data() + per * size_t(s);
        for (size_t k = 0; k < per; ++k) a[k] += src[k];
    }
    ctx->pivot_mask = static_cast<char*>(kor_group_alloc(ctx->group_pool, n1 + 1, 1));
    kor_sweep_crossproducts(ctx, a.data(), ctx->group_pool);
    ctx->sscp_estimates = nullptr;
    if (ctx->repeated_sscp) kor_sscp_estimates(ctx, a.data());
    return no_residual_df(ctx) ? group_error(ctx) : 0;
}
