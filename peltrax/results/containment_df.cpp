// Containment degrees of freedom of the fixed effects of a fit with random
// effects: the rank each random effect adds to [X Z] beyond X and the
// random effects before it (its containment count), and for each fixed
// effect the smallest count among the random effects that contain it (its
// CLASS variables within those of the random effect, its statement's
// SUBJECT= effect and its GROUP= effect, its continuous variables within the
// random effect's), else the residual df less every count.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/subjects.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/inference/rank_df.h"
#include "peltrax/inference/smoother_df.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

// Beyond this many doubles of the subjects' blocks (X'Z_s and Z_s'Z_s) the
// counts are not formed (800 MB).
constexpr int64_t kMaxBlockDoubles = int64_t(100) << 20;
// Nor beyond this many multiply-adds of their factors (about q^2 (q + p) a
// subject: a group of one subject with thousands of replicated columns).
constexpr double kMaxBlockWork = 2e10;

bool listed(const int32_t* vars, int32_t count, int32_t v) { return std::find(vars, vars + count, v) != vars + count; }

// The CLASS variables of random effect r with those of its statement's
// SUBJECT= effect (the common one, or the statement's own when it nests in
// it or the group is one subject) and of its GROUP= effect.
std::vector<int32_t> random_class_vars(const RandomColumnEffect& r, const std::vector<int32_t>& subject_vars) {
    std::vector<int32_t> v(r.class_vars, r.class_vars + r.class_count);
    v.insert(v.end(), subject_vars.begin(), subject_vars.end());
    if (r.subject_var >= 0) v.push_back(r.subject_var);
    if (r.nested != nullptr) v.insert(v.end(), r.nested->vars, r.nested->vars + r.nested->var_count);
    v.insert(v.end(), r.group_vars, r.group_vars + r.group_class_count);
    return v;
}

bool contains(const effects::EffectEntry& e, const RandomColumnEffect& r, const std::vector<int32_t>& class_vars) {
    for (int32_t v : e.class_vars)
        if (std::find(class_vars.begin(), class_vars.end(), v) == class_vars.end()) return false;
    for (int32_t v : e.cont_vars)
        if (!listed(r.cont_vars, r.cont_count, v)) return false;
    return e.construct_refs.empty();
}

// The effects of one subject's columns in column order: per statement, per
// GROUP= level and replicate of its SUBJECT= effect, its effects in turn.
// False when the columns do not follow that layout or an effect has a block
// per response category.
bool subject_column_effects(const RandomEffectsSetup* re, std::vector<ContainmentEffect>* blocks) {
    int32_t covered = 0;
    for (int32_t k = 0; k < re->effect_count;) {
        const RandomColumnEffect& first = re->effects[k];
        int32_t end = k;
        while (end < re->effect_count && re->effects[end].statement == first.statement) ++end;
        if (first.block_start != covered || first.block_width <= 0) return false;
        int32_t width = 0;
        for (int32_t j = k; j < end; ++j) {
            const RandomColumnEffect& c = re->effects[j];
            if (c.by_category || c.block_start != first.block_start || c.block_width != first.block_width ||
                c.group_levels != first.group_levels || c.subject_levels != first.subject_levels ||
                c.column != width)
                return false;
            width += c.width;
        }
        if (width != first.block_width) return false;
        const int64_t copies = int64_t(std::max(first.group_levels, 1)) * std::max(first.subject_levels, 1);
        if (covered + copies * width > re->q) return false;
        for (int64_t b = 0; b < copies; ++b)
            for (int32_t j = k; j < end; ++j) {
                ContainmentEffect ce;
                ce.columns = re->effects[j].width;
                ce.count_index = j;
                blocks->push_back(ce);
            }
        covered += int32_t(copies * width);
        k = end;
    }
    return covered == re->q;
}

}  // namespace

bool containment_effect_df(PelFitContext* ctx, double* effect_df, double* residual_df) {
    GroupData* d = ctx->data;
    if (d == nullptr || d->random == nullptr || d->rows == nullptr || ctx->model == nullptr) return false;
    const RandomEffectsSetup* re = d->random;
    const int32_t p = d->q, q = re->q, S = d->subject_count;
    if (re->effect_count <= 0 || q <= 0 || S <= 0) return false;
    const int64_t pq = int64_t(p) * q, qq = int64_t(q) * (q + 1) / 2;
    if (int64_t(S) * (pq + qq) > kMaxBlockDoubles || double(S) * q * q * (double(q) + p) > kMaxBlockWork)
        return false;
    // The effects of one subject's block, in column order.
    std::vector<ContainmentEffect> blocks;
    if (!subject_column_effects(re, &blocks)) return false;
    // A smoother's count is the fit's residual df by the hat matrix's trace.
    double smoother_df = -1;
    const char* smoother_reason = nullptr;
    for (ContainmentEffect& b : blocks) {
        const int32_t st = re->effects[b.count_index].statement;
        const int32_t type = st >= 0 && st < ctx->random_count ? ctx->randoms[st].cov_type : 0;
        if (type != kCovRSMOOTH && type != kCovPSPLINE) continue;
        if (smoother_df < 0 && !smoother_residual_df(ctx, &smoother_df, &smoother_reason)) break;
        b.smoother_df = smoother_df;
    }
    // Where the trace is not formed the smoother's count is the rank of its
    // columns: said once, at the fit's tests (no residual df asked).
    if (smoother_reason != nullptr && residual_df == nullptr)
        hostIssueMessage(kCataloguePeltrax, kMsgSmootherDfByRank, smoother_reason);

    // A multinomial response fitted by its category rows (k - 1 rows an
    // observation, its design columns laid out by category) counts its
    // observations, each once with its design row: the first category row
    // of each, its columns read back.
    const int32_t u = ctx->dist == kDistMultinomial && multinomial_category_rows(ctx) ? multinomial_row_factor(ctx) : 1;
    const bool cumulative = ctx->cumulative != 0;
    const double observations = u > 1 ? d->freq_total : ctx->used_obs;
    std::vector<double> data_row(size_t(std::max(p, 1)));
    // X'X, and each subject's X'Z_s and Z_s'Z_s (Z is block-diagonal by
    // subject).
    std::vector<double> xx(size_t(p) * size_t(p + 1) / 2, 0.0), xz(size_t(S * pq), 0.0), zz(size_t(S * qq), 0.0);
    for (int32_t s = 0; s < S; ++s) {
        if (load_subject(ctx, s, ctx->fixed_solution) != kLoadOk) return false;
        const SubjectRows* r = d->rows;
        if (r->design_width < p || r->z_width != q) return false;
        double* xzs = xz.data() + s * pq;
        double* zzs = zz.data() + s * qq;
        for (int64_t i = 0; i < r->subject_row_count; i += u) {
            const double* x = r->subject_design + i * r->design_width;
            if (u > 1) {
                for (int32_t c = 0; c < p; ++c)
                    data_row[size_t(c)] = cumulative ? (c == 0 ? 1.0 : x[u + c - 1]) : x[int64_t(c) * u];
                x = data_row.data();
            }
            const double* z = r->subject_z + i * q;
            numeric::packed_add_outer(x, p, xx.data());
            numeric::packed_add_outer(z, q, zzs);
            for (int32_t a = 0; a < p; ++a) {
                if (x[a] == 0) continue;
                for (int32_t b = 0; b < q; ++b) xzs[int64_t(a) * q + b] += x[a] * z[b];
            }
        }
    }
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const RankDfResult rd =
        subject_blocks_rank_df(xx.data(), p, observations, tol, blocks, S, xz.data(), zz.data(), nullptr,
                               re->effect_count);
    if (residual_df != nullptr) *residual_df = rd.residual_df;
    const effects::ModelDesc& md = *ctx->model;
    std::vector<int32_t> subject_vars;
    if (const effects::EffectTerm* t = common_subject(ctx)) {
        subject_vars = t->cross_items;
        subject_vars.insert(subject_vars.end(), t->nest_items.begin(), t->nest_items.end());
    } else if (re->subject_var >= 0) {
        subject_vars.push_back(re->subject_var);
    }
    std::vector<std::vector<int32_t>> random_vars;
    for (int32_t k = 0; k < re->effect_count; ++k) random_vars.push_back(random_class_vars(re->effects[k], subject_vars));
    for (size_t e = 0; e < md.effects.size(); ++e) {
        double best = -1;
        for (int32_t k = 0; k < re->effect_count; ++k)
            if (contains(md.effects[e], re->effects[k], random_vars[size_t(k)])) {
                const double c = rd.containment[size_t(k)];
                best = best < 0 ? c : std::min(best, c);
            }
        effect_df[e] = best >= 0 ? best : rd.residual_df;
    }
    return true;
}

}  // namespace ovr::peltrax
