// The G, R and V matrix tables of a fitted BY group, at the final covariance
// parameters: G of one subject (RANDOM G, GI, GC, GCI, GCORR, and GIU and
// GCIU relative to the residual variance) with its Effect,
// Subject and Group labels, and R_i and V_i of the subjects the REPEATED R,
// RI, RC, RCI, RCORR and RANDOM V, VI, VC, VCI, VCORR options name, written
// through the covariance structures' table routine.
#include "korvel/driver/kor_matrix_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "korvel/covariance/kor_cov_tables.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/estimation/kor_cov_binding.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_driver_binding.h"
#include "korvel/inference/kor_row_labels.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
namespace nm = ovr::numeric;

namespace {

constexpr int32_t kMsgRow = 245;
constexpr int32_t kMsgCol = 247;
constexpr int32_t kMsgGroup = 248;
constexpr int32_t kMsgRelativeInvG = 1955;      // RANDOM GIU
constexpr int32_t kMsgRelativeInvCholG = 1956;  // RANDOM GCIU
constexpr int32_t kMsgNoSparseV = 1908;  // V tables under SPARSE
constexpr double kDefaultTolerance = 1.110223024625157e-12;
constexpr int32_t kTextBufferSize = 256;

using kor_linear::pk;

// The forms of a matrix a table shows, in the order the tables appear.
enum Form : int32_t { kPlain = 0, kInverse = 1, kRoot = 2, kInverseRoot = 3, kCorrelation = 4 };

double tolerance_of(double t) { return t > 0 ? t : kDefaultTolerance; }

// Cholesky root of packed a (order n) in place; a pivot at or below
// tol x |its diagonal| gives a zero row.
void root_inplace(double* a, int32_t n, double tol) {
    for (int32_t k = 0; k < n; ++k) {
        const double d = a[pk(k, k)];
        nm::packed_chol_row(k, a, d != 0 ? tol * std::fabs(d) : tol);
    }
}

// The inverse of a lower-triangular root in place (zero rows stay zero).
void invert_root(double* l, int32_t n, double tol) {
    std::vector<double> work(static_cast<size_t>(std::max(n, 1)));
    nm::lower_invert_inplace(l, n, work.data(), tol);
}

// Correlations of packed a in place, clamped to [-1, 1]; a zero variance
// gives zero correlations.
void correlations(double* a, int32_t n) {
    std::vector<double> d(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) d[size_t(j)] = std::sqrt(std::fabs(a[pk(j, j)]));
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t k = 0; k < j; ++k) {
            double& c = a[pk(j, k)];
            c = d[size_t(j)] == 0 || d[size_t(k)] == 0 ? 0.0 : std::clamp(c / (d[size_t(j)] * d[size_t(k)]), -1.0, 1.0);
        }
        a[pk(j, j)] = 1.0;
    }
}

bool listed(const int32_t* list, int32_t subject) {
    if (list == nullptr) return false;
    for (int32_t i = 1; i <= list[0]; ++i)
        if (list[i] == subject) return true;
    return false;
}

// One G table (packed g of order q in the given form), titled by message
// `label` when given.
void g_table(KorFitContext* ctx, const std::vector<double>& g, int32_t q, Form form, int32_t label = 0) {
    static const char* const kNames[] = {"G", "InvG", "CholG", "InvCholG", "GCorr"};
    static const int32_t kLabels[] = {381, 386, 384, 388, 383};
    KorSetupState* st = ctx->setup;
    KorTableWriter* w = ctx->table_writer;
    const double tol = tolerance_of(ctx->singular_tol);
    const std::vector<KorColumnLabel> columns = kor_random_column_labels(ctx, q);
    KorRowLabels labels;
    kor_labels_init(&labels, st, columns, 6);
    kor_labels_init_subjects(&labels, ctx, 1, q);
    // The Group cell of a row: the GROUP= level of its column's structure.
    const std::vector<KorRandomColumn> random = kor_random_columns(ctx);
    std::vector<std::string> levels(static_cast<size_t>(q));
    size_t width = 0;
    for (int32_t i = 0; i < q && !random.empty(); ++i) {
        levels[size_t(i)] = kor_random_group_level(st, random[size_t(i) % random.size()]);
        width = std::max(width, levels[size_t(i)].size());
    }
    const bool grouped = width > 0;
    std::vector<char> group_cell;
    if (grouped) group_cell.assign(std::max<size_t>(width, 5) + 1, ' ');
    double row = 0;
    std::vector<double> cells(static_cast<size_t>(q));
    std::vector<std::string> names(static_cast<size_t>(q));
    KorTable* t = kor_tbl_new_table(w, nullptr, label != 0 ? label : kLabels[form], kNames[form]);
    kor_tbl_add_num_column(w, t, &row, kMsgRow, "Row");
    kor_labels_add_columns(&labels, w, t);
    if (grouped)
        kor_tbl_add_text_column(w, t, int32_t(group_cell.size()) - 1, group_cell.data(), kMsgGroup, "Group");
    for (int32_t j = 0; j < q; ++j) {
        names[size_t(j)] = "Col" + std::to_string(j + 1);
        kor_tbl_add_num_column_t(w, t, &cells[size_t(j)], kMsgCol, j + 1, names[size_t(j)].c_str(), "Col");
    }
    kor_tbl_end_columns(w, t);
    kor_tbl_bind_template(w, t, (std::string("Vell.Korvel.") + kNames[form]).c_str());
    const bool lower = form == kRoot || form == kInverseRoot;
    for (int32_t i = 0; i < q; ++i) {
        row = i + 1;
        kor_labels_set(&labels, columns[size_t(i)]);
        kor_labels_set_subject(&labels, 0, i);
        if (grouped) {
            const std::string& text = levels[size_t(i)];
            std::fill(group_cell.begin(), group_cell.end(), ' ');
            std::memcpy(group_cell.data(), text.data(), std::min(text.size(), group_cell.size() - 1));
        }
        for (int32_t j = 0; j < q; ++j) {
            double v = lower && j > i ? 0.0 : g[size_t(pk(i, j))];
            if (std::fabs(v) < tol) v = 0.0;
            cells[size_t(j)] = v;
        }
        kor_tbl_emit_row(w, t);
    }
    kor_tbl_close_table(w, t);
}

void g_tables(KorFitContext* ctx, KorEstimationState* s) {
    // On the sparse road G is diagonal over the group's random columns.
    const int32_t q = kor_binding_g(s, nullptr);
    if (q <= 0) return;
    const bool any = ctx->print_g || ctx->print_gi || ctx->print_gc || ctx->print_gci || ctx->print_gcorr ||
                     ctx->print_giu || ctx->print_gciu;
    if (!any) return;
    const double tol = tolerance_of(ctx->singchol_tol);
    std::vector<double> g(static_cast<size_t>(kor_linear::packed_size(q)));
    auto build = [&] { kor_binding_g(s, g.data()); };
    // The root of the structures' G is their factor form; the sparse
    // road's diagonal G over the group's columns is factored here.
    auto root = [&] {
        if (s->sparse_route != nullptr || kor_cov_g_root(s, g.data()) == 0) {
            build();
            root_inplace(g.data(), q, tol);
        }
    };
    if (ctx->print_g) {
        build();
        g_table(ctx, g, q, kPlain);
    }
    // GIU and GCIU: the inverse forms of G relative to a profiled residual
    // variance s2, that is of G / s2: s2 G^-1 and sqrt(s2) L^-1.
    const double s2 = ctx->residual_variance;
    const double relative = ctx->profile_kind >= 2 && std::isfinite(s2) && s2 > 0 ? s2 : 1.0;
    auto inverse = [&](bool wanted, double factor, int32_t label) {
        if (!wanted) return;
        build();
        root_inplace(g.data(), q, tol);
        invert_root(g.data(), q, tol);
        nm::lower_t_times_lower_inplace(g.data(), q);
        for (double& v : g) v *= factor;
        g_table(ctx, g, q, kInverse, label);
    };
    auto inverse_root = [&](bool wanted, double factor, int32_t label) {
        if (!wanted) return;
        root();
        invert_root(g.data(), q, tol);
        for (double& v : g) v *= factor;
        g_table(ctx, g, q, kInverseRoot, label);
    };
    inverse(ctx->print_gi, 1.0, 0);
    inverse(ctx->print_giu, relative, kMsgRelativeInvG);
    if (ctx->print_gc) {
        root();
        g_table(ctx, g, q, kRoot);
    }
    inverse_root(ctx->print_gci, 1.0, 0);
    inverse_root(ctx->print_gciu, std::sqrt(relative), kMsgRelativeInvCholG);
    if (ctx->print_gcorr) {
        build();
        correlations(g.data(), q);
        g_table(ctx, g, q, kCorrelation);
    }
}

// The subject labels of the R and V tables: the level texts of the REPEATED
// (R) and RANDOM (V) SUBJECT= effects.
void set_labels(KorFitContext* ctx) {
    KorSetupState* st = ctx->setup;
    KorCovRvLabels* l = kor_cov_rv_labels();
    *l = KorCovRvLabels{};
    l->weight_name = st->weight_name.c_str();
    l->weight_name_length = int32_t(st->weight_name.size());
    const KorCovStatement* repeated_subject = nullptr;
    const KorCovStatement* random_subject = nullptr;
    for (const KorCovStatement& cs : st->statements) {
        if (!cs.has_subject || cs.subject.entry < 0) continue;
        if (cs.repeated && repeated_subject == nullptr) repeated_subject = &cs;
        if (!cs.repeated && random_subject == nullptr) random_subject = &cs;
    }
    auto fill = [&](KorCovRvLabel& label, const KorCovStatement* cs) {
        if (cs == nullptr) return;
        label.effects = &st->model;
        label.effect = cs->subject.entry;
        label.named = 1;
        label.continuous = cs->subject.continuous ? 1 : 0;
        label.level_count = st->model.effects[size_t(cs->subject.entry)].combination_count;
    };
    fill(l->r, repeated_subject);
    fill(l->v, random_subject != nullptr ? random_subject : repeated_subject);
    if (repeated_subject == nullptr)
        for (const KorCovStatement& cs : st->statements)
            if (cs.repeated && cs.has_group && cs.group.continuous) l->r.group_continuous = 1;
}

}  // namespace

void kor_fit_matrix_tables(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    if (s == nullptr || !ctx->fit_complete || ctx->setup == nullptr || ctx->table_writer == nullptr ||
        ctx->table_writer->manager == nullptr)
        return;
    g_tables(ctx, s);
    const int32_t* r_lists[] = {ctx->repeated_r_list, ctx->repeated_ri_list, ctx->repeated_rc_list,
                                ctx->repeated_rci_list, ctx->repeated_rcorr_list};
    const int32_t* v_lists[] = {ctx->random_v_list, ctx->random_vi_list, ctx->random_vc_list,
                                ctx->random_vci_list, ctx->random_vcorr_list};
    const bool r_wanted = ctx->print_r || ctx->print_ri || ctx->print_rc || ctx->print_rci || ctx->print_rcorr;
    const bool v_wanted = ctx->print_v || ctx->print_vi || ctx->print_vc || ctx->print_vci || ctx->print_vcorr;
    // The equations of the sparse road hold no per-subject V: the request
    // is answered with a note.
    if (v_wanted && s->sparse_route != nullptr) hostIssueMessage(337, kMsgNoSparseV);
    if ((!r_wanted && !v_wanted) || s->sparse_route != nullptr || s->entries.load_subject_rows == nullptr ||
        s->entries.build_subject_r == nullptr)
        return;
    if (ctx->text_buffer == nullptr || ctx->text_buffer_size <= 0) {
        ctx->text_buffer = static_cast<char*>(kor_alloc(procedure_pool(), kTextBufferSize, 1));
        ctx->text_buffer_size = kTextBufferSize;
    }
    set_labels(ctx);
    // The tables take R_i and V_i relative to a profiled residual variance.
    const double s2 = ctx->residual_variance;
    const double scale = ctx->profile_kind >= 2 && std::isfinite(s2) && s2 != 0 ? 1.0 / s2 : 1.0;
    const double tol = tolerance_of(ctx->singchol_tol);
    double* const saved_r = ctx->subject_r;
    double* const saved_part = ctx->subject_r_part;
    const int32_t q = s->subject_random_count;
    std::vector<double> g(static_cast<size_t>(kor_linear::packed_size(std::max(q, 0))));
    if (q > 0 && s->entries.build_g != nullptr) s->entries.build_g(s, g.data());
    std::vector<double> m, source;
    for (int32_t subject = 0; subject < s->subject_count; ++subject) {
        bool want_r = false, want_v = false;
        for (int k = 0; k < 5; ++k) {
            want_r = want_r || listed(r_lists[k], subject);
            want_v = want_v || listed(v_lists[k], subject);
        }
        if (!want_r && !want_v) continue;
        s->subject_index = subject;
        if (s->entries.load_subject_rows(s) != 0) break;
        const int32_t n = s->rows.n;
        if (n <= 0) continue;
        m.assign(static_cast<size_t>(kor_linear::packed_size(n)), 0.0);
        for (int is_r = 1; is_r >= 0; --is_r) {
            const int32_t* const* lists = is_r ? r_lists : v_lists;
            if (!(is_r ? want_r : want_v)) continue;
            s->entries.build_subject_r(s, m.data());
            if (!is_r && q > 0 && s->rows.z != nullptr)
                kor_linear::add_zgz(s->rows.z, g.data(), n, q, m.data());
            for (double& v : m) v *= scale;
            for (int32_t kind = 0; kind < 5; ++kind) {
                if (!listed(lists[kind], subject)) continue;
                source = m;
                if (kind == kInverse || kind == kRoot || kind == kInverseRoot) {
                    root_inplace(source.data(), n, tol);
                    if (kind != kRoot) invert_root(source.data(), n, tol);
                }
                ctx->subject_r = source.data();
                ctx->subject_r_part = source.data();
                const int32_t saved_block = ctx->r_subjects_in_block;
                ctx->r_subjects_in_block = 1;
                rv_matrix_tables(ctx, kind, subject, 0, n, is_r);
                ctx->r_subjects_in_block = saved_block;
            }
        }
    }
    ctx->subject_r = saved_r;
    ctx->subject_r_part = saved_part;
}
