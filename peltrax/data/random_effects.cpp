#include "peltrax/data/random_effects.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/levelize/model_desc.h"
#include "peltrax/data/data_pass.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "peltrax/data/data_messages.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/data/structure_inputs.h"
#include "peltrax/data/subjects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

constexpr int16_t kRandomEffectsSlot = 1;
constexpr int16_t kRandomGroupSlot = 3;

const effects::StatementEffects* statement_list(const PelFitContext* ctx, int32_t r, int16_t slot) {
    if (ctx->session == nullptr) return nullptr;
    const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", r, slot);
    return l != nullptr ? &l->effects : nullptr;
}

int32_t level_count(const PelFitContext* ctx, int32_t c) {
    const effects::ModelDesc* md = ctx->model;
    if (c < 0 || size_t(c) >= md->class_vars.size()) return 0;
    return md->class_vars[size_t(c)].level_count;
}

// The structures whose first parameter is a variance that scales a
// correlation.
bool takes_leading_variance(int32_t type) {
    return type == kCovCS || type == kCovAR1 || type == kCovTOEP || type == kCovSP ||
           type == kCovARMA11 || type == 9 || type == 10 || type == 11;
}

bool is_direct_product(int32_t type) { return type == kCovUNxAR1 || type == kCovUNxCS || type == kCovUNxUN; }

bool heterogeneous(int32_t type) {
    return type == kCovARH1 || type == kCovHF || type == kCovCSH || type == kCovTOEPH ||
           type == kCovARMAH11 || type == kCovANTE1 || type == kCovUNR;
}

bool is_variance_label(const RandomEffectRecord& rec, int32_t j) {
    const int32_t n = rec.order, G = rec.has_variance;
    switch (rec.type) {
        case kCovVC: return rec.r_side != 0;
        case kCovUN: {
            int32_t row = 0;
            while ((row + 1) * (row + 2) / 2 <= j) ++row;
            return j - row * (row + 1) / 2 == row;
        }
        case kCovCS: case kCovAR1: case kCovTOEP: case kCovSP: case kCovARMA11:
            return G && j == 0;
        default: return heterogeneous(rec.type) && j < n;
    }
}

// The parameter's scale type when the residual scale is profiled: how it
// follows phi.
int32_t scale_type(const RandomEffectRecord& rec, int32_t j) {
    switch (rec.type) {
        case kCovCHOL: return 2;
        case kCovFA: return j < rec.fa_diagonal ? 1 : 2;
        case kCovARH1: case kCovCSH: case kCovTOEPH: case kCovARMAH11: case kCovANTE1: case kCovUNR:
            return j < rec.order ? 1 : 0;
        case kCovAR1: case kCovSP: case kCovARMA11: return j == 0 && rec.has_variance ? 1 : 0;
        // A direct product carries its scale in the first factor: the
        // second factor's correlation or entries are free of phi.
        case kCovUNxAR1: case kCovUNxCS: case kCovUNxUN: return j < rec.factor_a * (rec.factor_a + 1) / 2 ? 1 : 0;
        default: return 1;
    }
}

void packed_row_column(int32_t k, int32_t* row, int32_t* column) {
    int32_t r = 0;
    while ((r + 1) * (r + 2) / 2 <= k) ++r;
    *row = r;
    *column = k - r * (r + 1) / 2;
}

// A statement the layout does not cover: the group keeps no layout, so no
// fit of it can use a partial one.
void issue_layout_failure(int32_t statement, const char* why) {
    hostIssueMessage(kCataloguePeltrax, datamsg::kRandomLayoutRefused, statement + 1, why);
}

// The combination of the levels of `count` CLASS variables in a record, the
// first varying slowest; false when a level is not known.
bool level_combination(const PelFitContext* ctx, const int32_t* vars, int32_t count, const double* record,
                       int32_t* out) {
    int32_t level = 0;
    for (int32_t j = 0; j < count; ++j) {
        const double x = record[vars[j]];
        const int32_t levels = level_count(ctx, vars[j]);
        if (!(x >= 0 && x < levels)) return false;
        level = level * levels + int32_t(x);
    }
    *out = level;
    return true;
}

// NOFULLZ: the columns of effect c are the combinations of its CLASS levels
// that the used observations meet, in the order of the combinations; the
// others, met only in rows without a response or not at all, have no column.
// Sets the effect's maps and its width; false when a record cannot be read.
bool keep_met_levels(PelFitContext* ctx, GroupData* d, RandomColumnEffect* c) {
    const int32_t full = c->width;
    std::vector<uint8_t> met(size_t(std::max(full, 0)), 0);
    std::vector<double> record(size_t(std::max(d->record_values, 1)));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) return false;
        int32_t level = 0;
        if (level_combination(ctx, c->class_vars, c->class_count, record.data(), &level) && level < full)
            met[size_t(level)] = 1;
    }
    int32_t* column_of = group_new<int32_t>(ctx, full);
    int32_t* level_of = group_new<int32_t>(ctx, full);
    int32_t kept = 0;
    for (int32_t l = 0; l < full; ++l) {
        column_of[l] = met[size_t(l)] ? kept : -1;
        if (met[size_t(l)]) level_of[kept++] = l;
    }
    c->column_of = column_of;
    c->level_of = level_of;
    c->width = kept;
    return true;
}

// The CLASS variables of term t (crossed, then nested) into vars, with the
// product of their level counts; false when there are too many or a level
// count is not known.
bool term_class_vars(const PelFitContext* ctx, const effects::EffectTerm* t, int32_t* vars, int32_t* count,
                     double* combinations) {
    *count = 0;
    *combinations = 1;
    for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
        for (int32_t v : *list) {
            if (*count == kMaxEffectVars || level_count(ctx, v) <= 0) return false;
            vars[(*count)++] = v;
            *combinations *= level_count(ctx, v);
        }
    return true;
}

// Two rows of one subject at one level of R-side statement r's effect t
// (within one level of its own SUBJECT= and GROUP= effects) would share a
// row of R: the first such pair is named and the group is skipped (true).
bool rows_at_one_level(PelFitContext* ctx, GroupData* d, int32_t r, const effects::EffectTerm* t,
                       const int32_t* vars, int32_t var_count, const int32_t* group_vars, int32_t group_count) {
    std::vector<int32_t> keys(vars, vars + var_count);
    keys.insert(keys.end(), group_vars, group_vars + group_count);
    const effects::StatementEffects* subject = statement_list(ctx, r, kRandomSubjectSlot);
    if (subject != nullptr && subject->effects.size() == 1)
        for (const std::vector<int32_t>* list : {&subject->effects.front()->cross_items,
                                                 &subject->effects.front()->nest_items})
            keys.insert(keys.end(), list->begin(), list->end());
    const int32_t ints = d->index_record_ints;
    std::vector<int32_t> index;
    std::vector<double> record(size_t(std::max(d->record_values, 1)));
    std::map<std::vector<int32_t>, int32_t> seen;
    std::vector<int32_t> key(keys.size());
    for (int32_t subject_at = 0; subject_at < d->subject_count; ++subject_at) {
        const int64_t n = d->subject_rows[subject_at];
        if (n < 2) continue;
        const int64_t first = d->subject_rows[d->subject_count + subject_at];
        index.resize(size_t(ints) * size_t(n));
        if (hostUtilSeek(d->index_file, double(first) * 4.0 * ints) < 0 ||
            hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kDataRecordUnreadable, int32_t(first + 1));
            skip_status(ctx);
            return true;
        }
        seen.clear();
        for (int64_t a = 0; a < n; ++a) {
            const int32_t h = index[size_t(a) * size_t(ints)];
            if (h < 0 || h >= d->obs_used || !read_data_record(ctx, h, record.data())) continue;
            for (size_t j = 0; j < keys.size(); ++j) key[j] = int32_t(record[size_t(keys[j])]);
            const int32_t obs = index[size_t(a) * size_t(ints) + 2];
            const auto [at, fresh] = seen.emplace(key, obs);
            if (fresh) continue;
            hostIssueMessage(kCataloguePeltrax, datamsg::kRsideLevelTwice, at->second, obs, int32_t(t->name.size()),
                             t->name.c_str());
            skip_status(ctx);
            return true;
        }
    }
    return false;
}

// Whether statement r's GROUP= effect is the variable that gives each
// observation its distribution.
bool group_is_distribution_variable(PelFitContext* ctx, int32_t r) {
    const effects::StatementEffects* group = statement_list(ctx, r, kRandomGroupSlot);
    if (group == nullptr || group->effects.size() != 1 || ctx->dist_var_name == nullptr) return false;
    const effects::EffectTerm* t = group->effects.front();
    if (t->cross_items.size() + t->nest_items.size() + t->cont_items.size() != 1 || !t->nestv_items.empty())
        return false;
    const char* a = t->name.c_str();
    const char* b = ctx->dist_var_name;
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == '\0' && *b == '\0';
}

// The text of GROUP= level combination `level` of statement r: the effect's
// name, then the level of each of its variables ("g a", "g*h a x"), from the
// group pool.
// The blocks of a G-side statement whose GROUP= effect is the response of
// generalized logits under the Laplace approximation or quadrature: one per
// category but the reference one; 0 for any other statement.
// Whether a G-side statement's GROUP= effect is the response of generalized
// logits, whatever the method.
bool group_is_logit_response(const PelFitContext* ctx, const RandomStatement& rs, const int32_t* group_vars,
                             int32_t group_class_count) {
    const ResponseSpec* resp = ctx->response;
    return !rs.residual && group_class_count == 1 && ctx->dist == kDistMultinomial && !ctx->cumulative &&
           resp != nullptr && resp->class_index >= 0 && group_vars[0] == resp->class_index;
}

int32_t response_category_blocks(const PelFitContext* ctx, const RandomStatement& rs, const int32_t* group_vars,
                                 int32_t group_class_count) {
    if ((ctx->method_code != kMethodLaplace && ctx->method_code != kMethodQuad) ||
        !group_is_logit_response(ctx, rs, group_vars, group_class_count))
        return 0;
    const int32_t k = level_count(ctx, ctx->response->class_index);
    return k >= 2 ? k - 1 : 0;
}

// The reference category of generalized logits: the level REFERENCE= names,
// else the last.
int32_t reference_category_level(const PelFitContext* ctx) {
    const ResponseSpec* resp = ctx->response;
    if (resp == nullptr || resp->class_index < 0) return 0;
    const int32_t k = level_count(ctx, resp->class_index);
    return resp->reference_level >= 0 && resp->reference_level < k ? resp->reference_level : std::max(k - 1, 0);
}

// Statement r's blocks per response category (0 when it has none).
int32_t category_blocks_of(const RandomEffectsSetup* s, int32_t r) {
    for (int32_t k = 0; k < s->effect_count; ++k)
        if (s->effects[k].statement == r && s->effects[k].by_category) return s->effects[k].group_levels;
    return 0;
}

// The GROUP= level of statement r's block `level`: the category, skipping
// the reference one, when the blocks are per response category.
int32_t category_level(const PelFitContext* ctx, const RandomEffectsSetup* s, int32_t r, int32_t level) {
    if (category_blocks_of(s, r) == 0) return level;
    return level < reference_category_level(ctx) ? level : level + 1;
}

const char* group_level_text(PelFitContext* ctx, int32_t r, int32_t level) {
    const effects::StatementEffects* group = statement_list(ctx, r, kRandomGroupSlot);
    if (group == nullptr || group->effects.empty()) return nullptr;
    const effects::EffectTerm* t = group->effects.front();
    std::vector<int32_t> vars(t->cross_items);
    vars.insert(vars.end(), t->nest_items.begin(), t->nest_items.end());
    std::vector<std::string> texts(vars.size());
    // The first variable varies slowest.
    for (size_t k = vars.size(); k-- > 0;) {
        const effects::ModelVarEntry& v = ctx->model->class_vars[size_t(vars[k])];
        const int32_t levels = std::max(v.level_count, 1);
        const int32_t at = level % levels;
        level /= levels;
        texts[k] = size_t(at) < v.level_texts.size() ? v.level_texts[size_t(at)] : std::to_string(at + 1);
    }
    std::string text = t->name;
    for (const std::string& x : texts) text += " " + x;
    char* out = group_new<char>(ctx, double(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The P-spline settings of a statement from its options; null when they
// give no random columns or too few knots.
// A variable's label, or its name when it has none, for a table header.
const char* variable_header(PelFitContext* ctx, const effects::ModelVarEntry& v) {
    const HostVarDescriptor* d = v.var;
    int32_t n = d != nullptr && d->label != nullptr ? d->label_length : 0;
    while (n > 0 && d->label[n - 1] == ' ') --n;
    if (n <= 0) return v.name.c_str();
    char* text = group_new<char>(ctx, n + 1.0);
    std::memcpy(text, d->label, size_t(n));
    text[n] = 0;
    return text;
}

PSplineSettings* pspline_settings(PelFitContext* ctx, const RandomStatement& rs) {
    const int32_t S = rs.spline_degree, R = rs.spline_knots, t = rs.spline_difference, kind = rs.spline_penalty;
    if (S < 0 || S > 20 || R < 1 || R > 100000 || t < 1 || kind < 1 || kind > 5) return nullptr;
    const int32_t L = S + R + 1;
    const int32_t n = kind == 1 || kind == 4 ? L + t : L - t;
    const int32_t b = R + S + std::max(S, 1);
    if (n <= 0 || b < std::max(2 * S, 1)) return nullptr;
    auto* ps = group_new<PSplineSettings>(ctx, 1);
    ps->degree = S;
    ps->interior_knots = R;
    ps->difference_order = t;
    ps->penalty_kind = kind;
    ps->max_condition = rs.spline_condition > 1 ? rs.spline_condition : 1.01;
    ps->basis_columns = L;
    ps->random_columns = n;
    ps->knot_count = b;
    ps->scratch = group_new<double>(ctx, 3.0 * S + 4.0);
    ps->print_knots = rs.print_knots;
    return ps;
}

}  // namespace

const char* unsupplied_structure_input(const RandomStatement& rs) {
    switch (rs.cov_type) {
        case kCovLIN:
            if (rs.ldata == nullptr) return "TYPE=LIN needs an LDATA= data set";
            break;
        default: break;
    }
    return nullptr;
}

int32_t structure_parameter_count(int32_t type, int32_t n, int32_t b, int32_t e, int32_t lv,
                                  int32_t fa_diagonal, int32_t na, int32_t nb) {
    switch (type) {
        case kCovVC: return e;
        case kCovCS: case kCovAR1: case 10: return 1 + lv;
        case kCovUN: case kCovUNR: case kCovCHOL: return n * (n + 1) / 2;
        case kCovARH1: case kCovHF: case kCovCSH: return n + 1;
        case kCovTOEP: return std::min(n, b) + lv - 1;
        case kCovSP:
            switch (b) {
                case kSpPOWA: return 1 + lv;  // one per coordinate: set by the caller
                case kSpMAT: case kSpLEAR: return 2 + lv;
                case kSpEXPGA: case kSpGAUGA: case kSpSPHGA: return 3 + lv;
                default: return 1 + lv;
            }
        case 8: return 1;
        case 9: case 11: return n + lv;
        case kCovARMA11: return 2 + lv;
        case kCovFA: {
            const int32_t q = std::min(b, n);
            return n * q + fa_diagonal - q * (q - 1) / 2;
        }
        case kCovLIN: return b;
        case kCovTOEPH: return n + std::min(n, b) - 1;
        case kCovARMAH11: return n + 2;
        case kCovANTE1: return 2 * n - 1;
        case kCovUNxAR1: case kCovUNxCS: return na * (na + 1) / 2 + 1;
        case kCovUNxUN: return na * (na + 1) / 2 + nb * (nb + 1) / 2;
        case kCovRSMOOTH: case kCovPSPLINE: return 1;
        default: return 0;
    }
}

void structure_parameter_label(const RandomEffectRecord& rec, const char* effect_name, int32_t j,
                               char* out, size_t size) {
    const int32_t n = rec.order, G = rec.has_variance;
    int32_t row = 0, column = 0;
    out[0] = '\0';
    auto variance_or = [&](const char* text) {
        std::snprintf(out, size, "%s", j == 0 && G ? "Variance" : text);
    };
    // The heterogeneous structures lead with one variance per row.
    if (heterogeneous(rec.type) && j < n) {
        std::snprintf(out, size, "Var(%d)", j + 1);
        return;
    }
    switch (rec.type) {
        case kCovVC: std::snprintf(out, size, "%s", effect_name != nullptr ? effect_name : ""); return;
        case kCovCS: variance_or("CS"); return;
        case kCovUN:
            packed_row_column(j, &row, &column);
            std::snprintf(out, size, "UN(%d,%d)", row + 1, column + 1);
            return;
        case kCovAR1: variance_or("AR(1)"); return;
        case kCovARH1: std::snprintf(out, size, "ARH(1)"); return;
        case kCovTOEP:
            if (j == 0 && G) std::snprintf(out, size, "Variance");
            else std::snprintf(out, size, "TOEP(%d)", j + 2 - G);
            return;
        case kCovARMA11:
            std::snprintf(out, size, "%s", j == 0 && G ? "Variance" : j == G ? "Rho" : "Gamma");
            return;
        case kCovLIN: std::snprintf(out, size, "LIN(%d)", j + 1); return;
        case kCovHF: case kCovCSH: std::snprintf(out, size, "%s", rec.type == kCovHF ? "HF" : "CSH"); return;
        case kCovTOEPH: std::snprintf(out, size, "TOEPH(%d)", j - n + 1); return;
        case kCovARMAH11: std::snprintf(out, size, "%s", j == n ? "RHO" : "GAMMA"); return;
        case kCovANTE1: std::snprintf(out, size, "Rho(%d)", j - n + 1); return;
        case kCovUNR:
            packed_row_column(j - n, &row, &column);
            std::snprintf(out, size, "Corr(%d,%d)", row + 2, column + 1);
            return;
        case kCovCHOL:
            packed_row_column(j, &row, &column);
            std::snprintf(out, size, "CHOL(%d,%d)", row + 1, column + 1);
            return;
        case kCovFA: {
            const int32_t r = rec.fa_diagonal, q = std::min(rec.band, n);
            if (j < r) {
                std::snprintf(out, size, "FA(%d)", j + 1);
            } else if (j - r < q * (q + 1) / 2) {
                packed_row_column(j - r, &row, &column);
                std::snprintf(out, size, "FA(%d,%d)", row + 1, column + 1);
            } else {
                const int32_t t = j - r - q * (q + 1) / 2;
                std::snprintf(out, size, "FA(%d,%d)", q + t / q + 1, t % q + 1);
            }
            return;
        }
        case kCovUNxAR1: case kCovUNxCS: case kCovUNxUN: {
            // The first factor's entries, then the second factor's.
            const int32_t e = rec.factor_a * (rec.factor_a + 1) / 2;
            const int32_t at = j < e ? j : j - e;
            const char* lead = at == 0 && effect_name != nullptr ? effect_name : "";
            const char* gap = *lead != '\0' ? " " : "";
            if (j >= e && rec.type != kCovUNxUN) {
                std::snprintf(out, size, "%s%s%s", lead, gap, rec.type == kCovUNxAR1 ? "AR(1)" : "Corr");
                return;
            }
            packed_row_column(at, &row, &column);
            std::snprintf(out, size, "%s%sUN(%d,%d)", lead, gap, row + 1, column + 1);
            return;
        }
        case kCovSP: {
            if (j == 0 && G) {
                std::snprintf(out, size, "Variance");
                return;
            }
            static const char* const kinds[] = {"",         "SP(POW)",  "SP(SPH)",  "SP(EXP)",
                                                "SP(GAU)",  "SP(LIN)",  "SP(LINL)", "",
                                                "SP(POWA)", "",         "SP(MAT)",  "SP(LEAR)",
                                                "SP(EXPGA)", "SP(GAUGA)", "SP(SPHGA)"};
            const int32_t k = rec.band >= 0 && rec.band <= 14 ? rec.band : 0;
            const int32_t m = j - G;
            if (k == kSpMAT && m == 1) std::snprintf(out, size, "Smoothness");
            else if (k == kSpLEAR && m == 1) std::snprintf(out, size, "Decay");
            else if (k >= kSpEXPGA && m == 1) std::snprintf(out, size, "Scale");
            else if (k >= kSpEXPGA && m == 2) std::snprintf(out, size, "Angle");
            else std::snprintf(out, size, "%s", kinds[k]);
            return;
        }
        default: return;
    }
}

namespace {

constexpr int kSmootherFileSlot = 7;

// The label of scale parameter `scale` of a model whose distribution is
// taken from the data: "Scale (name)" with the display name of the
// distribution that owns it, sized from its text.
const char* scale_label(PelFitContext* ctx, const GroupData* d, int32_t scale) {
    char name[64] = "";
    int32_t length = 0;
    for (int32_t c = 1; c <= kDistCodeCount && length == 0; ++c)
        if (d->dist.scale_of_code[c - 1] == scale)
            length = std::clamp(hostFormatMessage(name, int32_t(sizeof name), kCataloguePeltrax,
                                                  datamsg::kDistributionNameText + c, ctx->t_df),
                                0, int32_t(sizeof name) - 1);
    char scratch[128];
    int32_t n = hostFormatMessage(scratch, int32_t(sizeof scratch), kCataloguePeltrax,
                                  datamsg::kScaleOfDistributionText, length, name);
    n = std::clamp(n, 0, int32_t(sizeof scratch) - 1);
    char* text = group_new<char>(ctx, double(n + 1));
    std::memcpy(text, scratch, size_t(n));
    text[n] = '\0';
    return text;
}

// Each smoother effect's place in an observation's smoother row, and the
// file of the rows (created once, rewound in later BY groups). Without the
// file the rows are computed every time.
void open_smoother_rows(PelFitContext* ctx, GroupData* d, RandomEffectsSetup* s) {
    SmootherRowFile& f = s->smoother_rows;
    f = SmootherRowFile{};
    for (int32_t e = 0; e < s->effect_count; ++e) {
        RandomColumnEffect& c = s->effects[e];
        if (c.smoother == nullptr) continue;
        c.smoother_offset = f.columns;
        f.columns += c.width;
    }
    if (f.columns == 0 || d->obs_used <= 0 || ctx->work_files == nullptr) return;
    if (!open_work_file(ctx, kSmootherFileSlot, "UTRSM", kOtherFileKind)) return;
    f.file = ctx->work_files->files[kSmootherFileSlot];
    f.observations = d->obs_used;
    f.written = group_new<uint8_t>(ctx, double(d->obs_used));
    std::fill(f.written, f.written + d->obs_used, uint8_t(0));
}

double smoother_row_offset(const SmootherRowFile& f, int64_t observation, int64_t offset) {
    return 8.0 * (double(observation) * double(f.columns) + double(offset));
}

}  // namespace

int32_t layout_covariance_parameters(PelFitContext* ctx, GroupData* d) {
    const int32_t statements = ctx->random_count;
    const effects::ModelDesc* md = ctx->model;
    if (statements <= 0 || md == nullptr) return 0;
    d->random = nullptr;
    d->cov_binding = nullptr;
    auto* s = group_new<RandomEffectsSetup>(ctx, 1);
    s->residual_position = -1;
    s->subject_var = -1;
    const bool one_subject = d->subject_mode == kSubjectsNone;
    const bool profiled = ctx->scale_handling == 2;

    // Records: one per effect (one for a statement without effects).
    int32_t records = 0, effects_total = 0;
    for (int32_t r = 0; r < statements; ++r) {
        const effects::StatementEffects* e = statement_list(ctx, r, kRandomEffectsSlot);
        const int32_t k = e != nullptr ? int32_t(e->effects.size()) : 0;
        records += std::max(k, 1);
        if (!ctx->randoms[r].residual) effects_total += k;
    }
    s->records = group_new<RandomEffectRecord>(ctx, records + 1);
    s->record_list = group_new<RandomEffectRecord*>(ctx, records + 1);
    s->effects = group_new<RandomColumnEffect>(ctx, effects_total);
    // At most the largest structure's count per statement, plus a Residual.
    int32_t capacity = 1;
    int32_t at_record = 0, column = 0, parameter = 0;
    struct Span { int32_t first_record, count, first_param, params, per_level; };
    Span spans[64] = {};
    if (statements > 64) {
        issue_layout_failure(64, "too many RANDOM statements");
        return 0;
    }
    bool places_shift = false;
    for (int32_t r = 0; r < statements; ++r) {
        const RandomStatement& rs = ctx->randoms[r];
        const effects::StatementEffects* e = statement_list(ctx, r, kRandomEffectsSlot);
        const int32_t k = e != nullptr ? int32_t(e->effects.size()) : 0;
        // GROUP=: one effect of CLASS variables; each of its level
        // combinations has a block and parameters of its own.
        const effects::StatementEffects* group = statement_list(ctx, r, kRandomGroupSlot);
        int32_t group_vars[kMaxEffectVars] = {};
        int32_t group_class_count = 0;
        int32_t levels_of_group = 1;
        if (group != nullptr && !group->effects.empty()) {
            const effects::EffectTerm* t = group->effects.front();
            if (group->effects.size() != 1 || !t->cont_items.empty() || !t->nestv_items.empty()) {
                issue_layout_failure(r, "a GROUP= effect of CLASS variables is needed");
                return 0;
            }
            double combinations = 1;
            if (!term_class_vars(ctx, t, group_vars, &group_class_count, &combinations)) {
                issue_layout_failure(r, "the GROUP= effect's CLASS levels are not known");
                return 0;
            }
            if (combinations > 65536) {
                issue_layout_failure(r, "the GROUP= effect has too many levels");
                return 0;
            }
            levels_of_group = int32_t(combinations);
        }
        // Generalized logits fitted by the Laplace approximation or
        // quadrature with the response as GROUP=: a block per category but
        // the reference one.
        const int32_t category_blocks = response_category_blocks(ctx, rs, group_vars, group_class_count);
        if (category_blocks > 0) levels_of_group = category_blocks;
        // By pseudo-likelihood the response would be laid out as the levels
        // of an ordinary GROUP= effect, each observation's random part that
        // of its observed answer rather than one per category: a different
        // model, never the one asked for.
        if (category_blocks == 0 && group_is_logit_response(ctx, rs, group_vars, group_class_count)) {
            issue_layout_failure(r, "random effects per response category are fitted by METHOD=LAPLACE or "
                                    "METHOD=QUAD");
            return 0;
        }
        if (category_blocks > 0 && (rs.cov_type == kCovPSPLINE || rs.cov_type == kCovRSMOOTH)) {
            issue_layout_failure(r, "a smoother cannot have a block per response category");
            return 0;
        }
        // Structures whose inputs this data pass does not supply: the
        // coordinates of SP, the LDATA= matrices of LIN, the knots and bases
        // of the smoothers, the level weights of WEIGHT=. Without them the
        // elements would be read from nothing.
        if (const char* why = unsupplied_structure_input(rs)) {
            issue_layout_failure(r, why);
            return 0;
        }
        // An R-side statement's blocks are the subjects of the group: a
        // SUBJECT= effect of its own must be the one the subjects are made of.
        // Or the sub-subjects of each subject, when the subjects' rows follow
        // one another block by block (rows repeated by frequency would not).
        // Or the blocks of the group's one subject, when its G-side
        // statements share no SUBJECT= effect.
        bool r_nested = false, r_rows = false, r_positions = false;
        if (rs.residual) {
            const effects::StatementEffects* subject = statement_list(ctx, r, kRandomSubjectSlot);
            const effects::EffectTerm* common = common_subject(ctx);
            const bool rows_in_blocks = !d->expand_frequencies && multinomial_row_factor(ctx) == 1;
            r_nested = subject != nullptr && subject->effects.size() == 1 && common != nullptr && !one_subject &&
                       effects::compare_effect_terms(*common, *subject->effects.front()) != 0 &&
                       d->key_effects == 2 && d->blocks_grouped && rows_in_blocks && d->subsubject_effect != nullptr &&
                       effects::compare_effect_terms(*d->subsubject_effect, *subject->effects.front()) == 0;
            if (subject != nullptr && subject->effects.size() == 1 && one_subject && d->blocks_in_one_subject &&
                d->block_effect != nullptr &&
                effects::compare_effect_terms(*d->block_effect, *subject->effects.front()) == 0) {
                if (!rows_in_blocks) {
                    issue_layout_failure(r, "the blocks of its SUBJECT= effect cannot have rows repeated by "
                                            "frequency or by response category");
                    return 0;
                }
                r_nested = true;
            }
            // Another effect nested in the subjects (row(block) beside the
            // sub-subjects plot(block), or with no sub-subjects): R is
            // block-diagonal over its levels within the subject, each row's
            // level read with the row.
            r_rows = !r_nested && subject != nullptr && subject->effects.size() == 1 && common != nullptr &&
                     !one_subject && rows_in_blocks &&
                     effects::compare_effect_terms(*common, *subject->effects.front()) != 0;
            if (subject != nullptr && !subject->effects.empty() && !r_nested && !r_rows &&
                (common == nullptr || one_subject || subject->effects.size() != 1 ||
                 effects::compare_effect_terms(*common, *subject->effects.front()) != 0)) {
                issue_layout_failure(r, "its SUBJECT= effect must be that of the G-side statements");
                return 0;
            }
            // Otherwise a row's place in R is its position in its subject,
            // where a row missing only the response keeps its place: an
            // AR(1) over a missed visit correlates its neighbours by rho^2.
            r_positions = !r_nested && !r_rows && rows_in_blocks && !multinomial_category_rows(ctx) && k == 0;
        }
        RandomEffectRecord* first = s->records + at_record;
        const int32_t own = std::max(k, 1);
        int32_t w = 0;
        int32_t replicates = 1;
        int32_t subject_var = -1;
        const NestedSubjects* nested = nullptr;
        if (!rs.residual) {
            if (k == 0) {
                issue_layout_failure(r, "a G-side statement needs an effect");
                return 0;
            }
            const effects::StatementEffects* subject = statement_list(ctx, r, kRandomSubjectSlot);
            if (!one_subject && s->subject_var < 0 && subject != nullptr && subject->effects.size() == 1) {
                const effects::EffectTerm* t = subject->effects.front();
                if (t->cont_items.empty() && t->cross_items.size() + t->nest_items.size() == 1)
                    s->subject_var = t->cross_items.empty() ? t->nest_items[0] : t->cross_items[0];
            }
            if (one_subject && subject != nullptr && !subject->effects.empty()) {
                // The group is one subject: the statement's own subjects
                // replicate its block.
                const effects::EffectTerm* t = subject->effects.front();
                if (subject->effects.size() != 1 || !t->cont_items.empty() ||
                    t->cross_items.size() + t->nest_items.size() != 1) {
                    issue_layout_failure(r, "a SUBJECT= effect of one CLASS variable is needed");
                    return 0;
                }
                subject_var = t->cross_items.empty() ? t->nest_items[0] : t->cross_items[0];
                replicates = std::max(level_count(ctx, subject_var), 1);
            }
            const effects::EffectTerm* common = one_subject ? nullptr : common_subject(ctx);
            if (common != nullptr && subject != nullptr && subject->effects.size() == 1 &&
                effects::compare_effect_terms(*common, *subject->effects.front()) != 0) {
                // Its SUBJECT= effect is nested in the subjects: a replicate
                // of its block per level of the effect in a subject.
                if (group_class_count > 0 || category_blocks > 0 || rs.cov_type == kCovPSPLINE ||
                    rs.cov_type == kCovRSMOOTH) {
                    issue_layout_failure(r, "a nested SUBJECT= effect cannot have GROUP= or a smoother");
                    return 0;
                }
                auto* n = group_new<NestedSubjects>(ctx, 1);
                int64_t most_rows = 0;
                replicates = nested_subject_extent(ctx, d, subject->effects.front(), n, &most_rows);
                if (replicates <= 0) {
                    issue_layout_failure(r, "the levels of its nested SUBJECT= effect cannot be read");
                    return 0;
                }
                const std::string& name = subject->effects.front()->name;
                char* text = group_new<char>(ctx, double(name.size() + 1));
                std::memcpy(text, name.c_str(), name.size() + 1);
                n->name = text;
                nested = n;
            }
            int32_t* vc_rows = group_new<int32_t>(ctx, k);
            const int32_t effects_before = s->effect_count;
            // A new column effect of the statement, in its replicate and
            // GROUP= block.
            auto new_effect = [&]() -> RandomColumnEffect& {
                RandomColumnEffect& c = s->effects[s->effect_count++];
                c.statement = r;
                c.subject_var = subject_var;
                c.subject_levels = replicates;
                c.nested = nested;
                c.group_class_count = group_class_count;
                std::copy_n(group_vars, group_class_count, c.group_vars);
                c.group_levels = levels_of_group;
                c.by_category = category_blocks > 0;
                return c;
            };
            if (rs.cov_type == kCovRSMOOTH) {
                // Its d continuous variables make one block of a column per
                // knot.
                int32_t vars[kMaxEffectVars];
                const char** names = group_new<const char*>(ctx, k);
                const char** headers = group_new<const char*>(ctx, k);
                for (int32_t j = 0; j < k; ++j) {
                    const effects::EffectTerm* t = e->effects[size_t(j)];
                    if (k > kMaxEffectVars || !t->cross_items.empty() || !t->nest_items.empty() ||
                        t->cont_items.size() != 1 || t->cont_items[0] < 0 ||
                        size_t(t->cont_items[0]) >= md->cont_vars.size()) {
                        issue_layout_failure(r, "TYPE=RSMOOTH needs continuous variables");
                        return 0;
                    }
                    vars[j] = t->cont_items[0];
                    names[j] = md->cont_vars[size_t(vars[j])].name.c_str();
                    headers[j] = variable_header(ctx, md->cont_vars[size_t(vars[j])]);
                }
                if (!std::isnan(rs.smoother_order) && !(rs.smoother_order > 0.5 * k)) {
                    issue_layout_failure(r, "the order of TYPE=RSMOOTH must exceed half its number of variables");
                    return 0;
                }
                RadialSmootherSettings* sm = build_radial_knots(ctx, d, rs, vars, k, names);
                if (sm == nullptr) return 1;  // the group is skipped
                sm->headers = headers;
                RandomColumnEffect& c = new_effect();
                c.cont_count = k;
                std::copy_n(vars, k, c.cont_vars);
                c.width = sm->knot_count;
                c.column = 0;
                c.smoother = first;
                for (int32_t j = 0; j < own; ++j) first[j].radial = sm;
                w = sm->knot_count;
                for (int32_t j = 0; j < k; ++j) vc_rows[j] = w;
            }
            for (int32_t j = 0; j < k && rs.cov_type != kCovRSMOOTH; ++j) {
                const effects::EffectTerm* t = e->effects[size_t(j)];
                RandomColumnEffect& c = new_effect();
                double width = 1;
                if (!term_class_vars(ctx, t, c.class_vars, &c.class_count, &width)) {
                    issue_layout_failure(r, "an effect's CLASS levels are not known");
                    return 0;
                }
                if (width > 1e8) {
                    issue_layout_failure(r, "the statement has too many random-effect columns");
                    return 0;
                }
                c.width = int32_t(width);
                if (ctx->nofullz && c.class_count > 0) {
                    if (!keep_met_levels(ctx, d, &c)) {
                        issue_layout_failure(r, "the data records cannot be read");
                        return 0;
                    }
                    if (c.width == 0) {
                        issue_layout_failure(r, "no used observation has a level of an effect");
                        return 0;
                    }
                }
                for (int32_t v : t->cont_items) {
                    if (c.cont_count == kMaxEffectVars || v < 0 || size_t(v) >= md->cont_vars.size()) {
                        issue_layout_failure(r, "an effect's variables are not known");
                        return 0;
                    }
                    c.cont_vars[c.cont_count++] = v;
                }
                if (rs.cov_type == kCovPSPLINE) {
                    // One continuous variable, whose B-spline basis times
                    // the penalty's transform gives the columns.
                    if (k != 1 || c.class_count != 0 || c.cont_count != 1) {
                        issue_layout_failure(r, "TYPE=PSPLINE needs one continuous variable");
                        return 0;
                    }
                    PSplineSettings* ps = pspline_settings(ctx, rs);
                    if (ps == nullptr) {
                        issue_layout_failure(r, "the P-spline options give no random columns");
                        return 0;
                    }
                    const effects::ModelVarEntry& v = md->cont_vars[size_t(c.cont_vars[0])];
                    ps->name = v.name.c_str();
                    ps->header = variable_header(ctx, v);
                    c.width = ps->random_columns;
                    first[0].pspline = ps;
                    c.smoother = first;
                }
                c.column = w;  // within the statement until its offset is known
                w += c.width;
                vc_rows[j] = w;
            }
            for (int32_t j = effects_before; j < s->effect_count; ++j) {
                s->effects[j].block_start = column;
                s->effects[j].block_width = w;
                if (s->effects[j].by_category) s->effects[j].category_stride = w * replicates;
            }
            for (int32_t j = 0; j < own; ++j) first[j].vc_rows = vc_rows;
        } else {
            w = int32_t(std::max<int64_t>(r_nested ? d->max_block_rows : d->max_subject_rows, 1));
            if (r_positions) w = int32_t(std::max<int64_t>(w, d->max_subject_positions));
            if (r_nested) s->r_by_subsubject = 1;
            if (r_rows) {
                // The block order is the most rows of one level.
                NestedSubjects levels{};
                int64_t most_rows = 0;
                const effects::EffectTerm* t = statement_list(ctx, r, kRandomSubjectSlot)->effects.front();
                if (nested_subject_extent(ctx, d, t, &levels, &most_rows) <= 0 || most_rows < 1 ||
                    levels.var_count > kMaxEffectVars) {
                    issue_layout_failure(r, "the levels of its nested SUBJECT= effect cannot be read");
                    return 0;
                }
                // Each row's level is one number of the combinations.
                double combinations = 1;
                for (int32_t j = 0; j < levels.var_count; ++j) combinations *= level_count(ctx, levels.vars[j]);
                if (combinations > 2147483647.0) {
                    issue_layout_failure(r, "its nested SUBJECT= effect has too many levels");
                    return 0;
                }
                w = int32_t(std::min<int64_t>(most_rows, w));
                s->r_by_row_levels = 1;
                if (s->row_groups == nullptr) s->row_groups = group_new<RowGroupSource>(ctx, 3 * statements);
                RowGroupSource& g = s->row_groups[s->row_group_count++];
                g.record = first + own - 1;
                g.blocks = 1;
                g.class_count = levels.var_count;
                std::copy_n(levels.vars, levels.var_count, g.class_vars);
            }
            if (k > 0) {
                // The statement's effect: the block has a row per level
                // combination, and each row takes its place from its level.
                RowGroupSource place{};
                double combinations = 1;
                const effects::EffectTerm* t = e->effects.front();
                if (k != 1 || !t->cont_items.empty() || !t->nestv_items.empty()) {
                    issue_layout_failure(r, "an R-side statement names one effect of CLASS variables");
                    return 0;
                }
                // Copies of a row would share its level, and so its row of R.
                if (d->expand_frequencies || multinomial_row_factor(ctx) != 1) {
                    issue_layout_failure(r, "rows repeated by frequency or by response category cannot be placed "
                                            "by the levels of an R-side effect");
                    return 0;
                }
                if (!term_class_vars(ctx, t, place.class_vars, &place.class_count, &combinations)) {
                    issue_layout_failure(r, "an effect's CLASS levels are not known");
                    return 0;
                }
                if (place.class_count == 0 || combinations > 65536) {
                    issue_layout_failure(r, "its effect has no CLASS variables or too many levels");
                    return 0;
                }
                w = int32_t(combinations);
                if (rows_at_one_level(ctx, d, r, t, place.class_vars, place.class_count, group_vars,
                                      group_class_count))
                    return 1;
                place.record = first + own - 1;
                place.places = 1;
                if (s->row_groups == nullptr) s->row_groups = group_new<RowGroupSource>(ctx, 3 * statements);
                s->row_groups[s->row_group_count++] = place;
            }
        }
        const int32_t type = rs.cov_type;
        // An R-side structure carries no variance of its own when the scale
        // is profiled or is the negative binomial's, which gives each row
        // its variance mu + k mu^2: it then correlates the rows.
        const bool rows_scaled = profiled || ctx->dist == kDistNegBin;
        const int32_t lv = takes_leading_variance(type) && !(rs.residual && rows_scaled) ? 1 : 0;
        int32_t band = rs.type_param;
        // UN(q), UNR(q) and CHOL(q) keep the elements within q - 1 of the
        // diagonal (UN(1) is the diagonal); no band is the whole block.
        if (type == kCovUN || type == kCovUNR || type == kCovCHOL) band = std::min(std::max(band, 1), w);
        // Rows placed by their order in the subject: a structure whose
        // elements depend on the place shifts the rows after one excluded.
        if (rs.residual && k == 0 && !r_rows && !r_nested) {
            const bool place_free = type == kCovVC || type == kCovCS || type == kCovLIN || type == kCovRSMOOTH ||
                                    type == kCovPSPLINE || (type == kCovTOEP && band < 2);
            places_shift = places_shift || !place_free;
        }
        // A direct product: the crossing A*B as written, A's levels the
        // first factor. The effect's columns run through its variables in
        // the CLASS order, the last fastest, which puts A fastest when the
        // CLASS statement lists it after B.
        int32_t na = 0, nb = 0;
        bool a_fastest = false;
        if (is_direct_product(type)) {
            const effects::EffectTerm* t = k == 1 ? e->effects.front() : nullptr;
            if (t != nullptr && t->cross_items.size() == 2 && t->nest_items.empty() && t->cont_items.empty()) {
                const std::vector<int32_t>& ab = e->crossing_as_written(0);
                na = level_count(ctx, ab[0]);
                nb = level_count(ctx, ab[1]);
                a_fastest = ab[0] != t->cross_items[0];
            }
            if (na < 1 || nb < 1 || int64_t(na) * nb != w) {
                issue_layout_failure(r, "a direct product needs one effect A*B of two CLASS variables");
                return 0;
            }
        }
        // FA carries a diagonal value per row, FA1 one for all, FA0 none.
        const int32_t fa_diagonal = type != kCovFA ? 0 : rs.fa_variant == 1 ? 0 : rs.fa_variant == 2 ? 1 : w;
        int32_t g = structure_parameter_count(type, w, band, k, lv, fa_diagonal, na, nb);
        // SP(POWA): one power per coordinate.
        if (type == kCovSP && band == kSpPOWA) g = rs.coord_count + lv;
        if (type == kCovVC && rs.residual) g = 1;
        // The statement's columns per subject: a replicate of its effects per
        // level of its own SUBJECT= (one subject) and per GROUP= level.
        if (!rs.residual && double(w) * replicates * levels_of_group > 1e8) {
            issue_layout_failure(r, "the statement has too many random-effect columns");
            return 0;
        }
        for (int32_t j = 0; j < own; ++j) {
            RandomEffectRecord& rec = first[j];
            rec.type = type;
            rec.band = band;
            rec.order = w;
            rec.has_variance = uint8_t(lv);
            rec.r_side = rs.residual;
            rec.opens_statement = j == 0;
            rec.closes_statement = j == own - 1;
            rec.fa_diagonal = fa_diagonal;
            rec.factor_a = na;
            rec.factor_b = nb;
            rec.factor_a_fastest = uint8_t(a_fastest);
            rec.struct_order = w;
            rec.store_order = rs.residual ? 0 : w * replicates * levels_of_group;
            rec.group_count = levels_of_group;
            rec.param_count = g * levels_of_group;
            rec.first_param = parameter;
            // Within a subject only a nested SUBJECT= effect replicates the block.
            rec.replicates_subject = nested != nullptr ? replicates : 1;
            rec.replicates_none = replicates;
            rec.diagonal = !rs.residual && (type == kCovVC || type == kCovPSPLINE || type == kCovRSMOOTH || w == 1);
        }
        RandomEffectRecord& last = first[own - 1];
        if (r_positions) {
            if (s->position_records == nullptr) s->position_records = group_new<RandomEffectRecord*>(ctx, statements);
            s->position_records[s->position_record_count++] = &last;
        }
        // An R-side statement's GROUP= levels are read with each row.
        if (rs.residual && group_class_count > 0) {
            if (s->row_groups == nullptr) s->row_groups = group_new<RowGroupSource>(ctx, 3 * statements);
            RowGroupSource& g = s->row_groups[s->row_group_count++];
            g.record = &last;
            g.class_count = group_class_count;
            std::copy_n(group_vars, group_class_count, g.class_vars);
        }
        // TYPE=LIN: the coefficient matrices of the block's order.
        if (type == kCovLIN) {
            double** matrices = read_ldata_matrices(ctx, rs.ldata, w, band);
            if (matrices == nullptr) return 0;
            for (int32_t j = 0; j < own; ++j) first[j].lin_matrices = matrices;
        }
        if (!rs.residual) {
            const int64_t h = last.store_order;
            const double size = last.diagonal ? double(h) : double(h) * double(h + 1) / 2.0;
            last.g_primary = group_new<double>(ctx, size);
            last.g_secondary = group_new<double>(ctx, size);
            column += last.store_order;
            s->g_params += g * levels_of_group;
        } else {
            s->r_params += g;
            s->r_structures = 1;
        }
        if (g == 0) hostIssueMessage(kCataloguePeltrax, datamsg::kNoCovarianceParameters);
        spans[r] = Span{at_record, own, parameter, g * levels_of_group, g};
        parameter += g * levels_of_group;
        capacity += g * levels_of_group;
        at_record += own;
    }
    // Rows excluded for a reason other than a missing response (which
    // keeps its place) move the later rows of their subject up.
    if (places_shift) {
        bool excluded = false;
        for (int32_t c = 1; c < 12; ++c) excluded = excluded || d->counters[c] > 0;
        if (excluded) hostIssueMessage(kCataloguePeltrax, datamsg::kRsidePlacesShift);
    }
    s->record_count = at_record;
    s->q = column;
    for (int32_t r = 0; r < at_record; ++r) s->record_list[r] = s->records + r;

    // Descriptors in parameter order; the Residual after the structures.
    // It is a parameter of the vector when the distribution has a scale, the
    // scale is not profiled and no R-side structure carries the variance.
    const bool has_scale = d->dist.scale_count > 0;
    // The negative binomial scale adds k mu^2 to each row's variance: it is
    // a parameter with R-side structures too, which correlate the rows.
    const bool added_scale = (ctx->dist == kDistNegBin && !profiled) || by_observation_added_scale(ctx);
    const bool residual = profiled || (has_scale && (!s->r_structures || added_scale));
    // A distribution taken from the data has one scale per distribution
    // that has one, in the order of their scale indices.
    const bool by_obs_scales = !profiled && ctx->dist == kDistByObs;
    const int32_t scales = !residual ? 0 : (by_obs_scales ? std::max(d->dist.scale_count, 1) : 1);
    capacity += std::max(scales - 1, 0);
    s->descriptors = group_new<CovParmDescriptor>(ctx, capacity);
    s->labels = group_new<char[kCovLabelSize]>(ctx, capacity);
    s->group_texts = group_new<const char*>(ctx, capacity);
    int32_t n = 0;
    for (int32_t r = 0; r < statements; ++r) {
        const Span& sp = spans[r];
        RandomEffectRecord* first = s->records + sp.first_record;
        const effects::StatementEffects* e = statement_list(ctx, r, kRandomEffectsSlot);
        // The parameters of each GROUP= level in turn, level 0 first.
        for (int32_t at = 0; at < sp.params; ++at, ++n) {
            CovParmDescriptor& dsc = s->descriptors[n];
            const int32_t j = sp.per_level > 0 ? at % sp.per_level : at;
            const int32_t level = sp.per_level > 0 ? at / sp.per_level : 0;
            const bool vc = first->type == kCovVC && !first->r_side;
            RandomEffectRecord* rec = vc ? first + std::min(j, sp.count - 1) : first;
            dsc.slice_index = j;
            dsc.group = level;
            dsc.position = sp.first_param + at;
            if (first[sp.count - 1].group_count > 1 || category_blocks_of(s, r) > 0)
                s->group_texts[n] = group_level_text(ctx, r, category_level(ctx, s, r, level));
            dsc.param_class = first->type;
            dsc.record = rec;
            const char* name = nullptr;
            if (vc && e != nullptr && size_t(j) < e->effects.size()) {
                const effects::EffectTerm* t = e->effects[size_t(j)];
                name = t->name.empty() ? "Intercept" : t->name.c_str();
            } else if (first->type == kCovVC) {
                name = "Residual";
            } else if (is_direct_product(first->type) && e != nullptr && e->effects.size() == 1 &&
                       e->effects.front()->cross_items.size() == 2) {
                // The factor's variable leads its first parameter's label.
                const int32_t f = j < first->factor_a * (first->factor_a + 1) / 2 ? 0 : 1;
                name = ctx->model->class_vars[size_t(e->crossing_as_written(0)[size_t(f)])].name.c_str();
            }
            // A VC label is its effect's whole name; a direct product's
            // factor name is followed by the entry.
            char* text = s->labels[n];
            size_t size = kCovLabelSize;
            const size_t entry = is_direct_product(first->type) ? 12 : 0;
            if (name != nullptr && std::strlen(name) + entry >= size) {
                size = std::strlen(name) + entry + 1;
                text = group_new<char>(ctx, double(size));
            }
            structure_parameter_label(first[sp.count - 1], name, j, text, size);
            if (first->type == kCovRSMOOTH && e != nullptr && !e->effects.empty()) {
                // The smoother's variance: Var[RSmooth(x, y)].
                std::string smoother = "RSmooth(" + e->effects.front()->name;
                for (size_t k = 1; k < e->effects.size(); ++k) {
                    if (smoother.size() + e->effects[k]->name.size() + 3 > 40) {
                        smoother += ",...";
                        break;
                    }
                    smoother += ", " + e->effects[k]->name;
                }
                smoother = "Var[" + smoother + ")]";
                text = group_new<char>(ctx, double(smoother.size() + 1));
                std::memcpy(text, smoother.c_str(), smoother.size() + 1);
            }
            if (first->type == kCovPSPLINE && e != nullptr && !e->effects.empty()) {
                // The smoother's variance: Var[PSpline(x)].
                const std::string smoother = "Var[PSpline(" + e->effects.front()->name + ")]";
                text = group_new<char>(ctx, double(smoother.size() + 1));
                std::memcpy(text, smoother.c_str(), smoother.size() + 1);
            }
            dsc.label = text;
            dsc.r_side = first->r_side;
            dsc.variance = is_variance_label(first[sp.count - 1], j);
            dsc.scale_type = profiled ? scale_type(first[sp.count - 1], j) : 0;
        }
    }
    s->covparms = n;
    for (int32_t scale = 0; scale < scales; ++scale) {
        CovParmDescriptor& dsc = s->descriptors[n];
        // The negative binomial scale adds to each row's variance rather
        // than multiplying it: the Scale class, whose R derivative is that
        // of the rows' variances.
        const bool additive = added_scale;
        dsc.position = n;
        dsc.param_class = additive ? kParmScale : kParmResidual;
        // Which of the distributions' scales it is.
        dsc.slice_index = scale;
        dsc.r_side = 1;
        dsc.variance = 1;
        dsc.scale_type = profiled ? 1 : 0;
        dsc.profiled = profiled;
        if (scales > 1) {
            // Several scales: each named by its distribution, "Scale (Gamma)".
            dsc.label = scale_label(ctx, d, scale);
        } else {
            // A distribution taken from the data: the normal rows' scale is
            // their residual variance.
            const bool residual_label =
                !additive || (ctx->dist == kDistByObs && scaled_distribution(ctx) == kDistNormal);
            std::snprintf(s->labels[n], kCovLabelSize, residual_label ? "Residual" : "Scale");
            dsc.label = s->labels[n];
        }
        s->residual_profiled = profiled;
        if (!profiled) {
            if (scale == 0) s->residual_position = n;
            ++s->scale_count;
            ++s->covparms;
            ++s->r_params;
        }
        ++n;
    }
    s->descriptor_count = n;
    // Distributions from the data with two or more scales of their own,
    // none of them a parameter beside the R-side structures: the structures'
    // variance then stands for every distribution's scale, so it must be a
    // parameter per distribution, on a statement whose GROUP= effect is the
    // distribution variable.
    if (ctx->dist == kDistByObs && d->dist.scale_count >= 2 && s->r_structures && scales == 0) {
        bool variance = false, per_distribution = false;
        for (int32_t r = 0; r < statements; ++r)
            for (int32_t at = 0; at < spans[r].params; ++at) {
                if (!s->descriptors[spans[r].first_param + at].variance) continue;
                variance = true;
                per_distribution = per_distribution || group_is_distribution_variable(ctx, r);
            }
        if (variance && !per_distribution) {
            hostIssueMessage(kCataloguePeltrax, datamsg::kVarianceNotByDistribution);
            exit_procedure(kStepModelError, 0, ctx->program);
        }
    }
    for (int32_t k = 0; k < n; ++k) {
        s->descriptors[k].next = k + 1 < n ? &s->descriptors[k + 1] : nullptr;
        s->descriptors[k].previous = k > 0 ? &s->descriptors[k - 1] : nullptr;
    }

    // The engine's list of the parameters it differentiates.
    s->entries = group_new<CovParmEntry>(ctx, s->covparms);
    for (int32_t k = 0; k < s->covparms; ++k) {
        CovParmEntry& en = s->entries[k];
        en.next = k + 1 < s->covparms ? &s->entries[k + 1] : nullptr;
        en.position = k;
        en.counted = 1;
        // The Residual has no statement record; a parameter of a VC
        // statement has the class of its type, whose code is the Residual's.
        const CovParmDescriptor& dk = s->descriptors[k];
        en.r_side = dk.r_side || (dk.record == nullptr && dk.param_class == kParmResidual);
        en.scale_power = s->descriptors[k].scale_type;
        en.record = &s->descriptors[k];
    }

    // The coordinates of the spatial structures.
    if (attach_coordinates(ctx, d, s) != 0) return 0;
    open_smoother_rows(ctx, d, s);
    d->random = s;
    ctx->re_records = s->record_list;
    ctx->re_record_count = s->record_count;
    ctx->re_count = s->q;
    ctx->re_packed_size = int64_t(s->q) * (s->q + 1) / 2;
    ctx->g_param_count = s->g_params;
    ctx->r_param_count = s->r_params;
    ctx->structure_param_count = s->covparms - s->scale_count;
    ctx->covparm_count = s->covparms;
    ctx->covparm_list = s->covparms > 0 ? s->entries : nullptr;
    ctx->has_subject_effect = !one_subject;
    ctx->sizes.q = s->q;
    // The Dimensions table counts the G-side parameters only.
    ctx->sizes.cov_params = s->g_params;
    return 0;
}

double raw_continuous_value(const effects::ModelDesc* md, const double* values, int32_t j) {
    const double x = values[j];
    if ((md->model_flags & levelize::kModelKeepRawContinuous) != 0) return x;
    const effects::ModelVarEntry& v = md->cont_vars[size_t(j)];
    return v.half_range > 0 ? x * v.half_range + v.centre : v.centre;
}

bool residual_groups(const PelFitContext* ctx) {
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        if (!ctx->randoms[r].residual) continue;
        const effects::StatementEffects* group = statement_list(ctx, r, kRandomGroupSlot);
        if (group != nullptr && !group->effects.empty()) return true;
    }
    return false;
}

bool residual_structure_has_variances(const PelFitContext* ctx) {
    if (residual_groups(ctx)) return true;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        if (!ctx->randoms[r].residual) continue;
        switch (ctx->randoms[r].cov_type) {
            case kCovCS:
            case kCovAR1:
            case kCovTOEP:
            case kCovSP:
            case kCovARMA11: break;
            default: return true;
        }
    }
    return false;
}

int32_t row_group_level(const PelFitContext* ctx, const RowGroupSource& g, const double* record) {
    int32_t level = -1;
    return level_combination(ctx, g.class_vars, g.class_count, record, &level) ? level : -1;
}

int32_t nested_subject_extent(PelFitContext* ctx, GroupData* d, const effects::EffectTerm* t, NestedSubjects* out,
                              int64_t* rows) {
    *out = NestedSubjects{};
    *rows = 0;
    if (t == nullptr || !t->cont_items.empty() || !t->nestv_items.empty()) return 0;
    const effects::ModelDesc* md = ctx->model;
    for (const std::vector<int32_t>* list : {&t->cross_items, &t->nest_items})
        for (int32_t v : *list) {
            if (out->var_count == kMaxEffectVars || v < 0 || size_t(v) >= md->class_vars.size()) return 0;
            out->vars[out->var_count++] = v;
        }
    if (out->var_count == 0) return 0;
    // The subject of each used observation, from the subject index file.
    const int32_t ints = d->index_record_ints;
    std::vector<int32_t> subject(size_t(std::max<int64_t>(d->obs_used, 0)), 0);
    if (ints > 3 && d->obs_used > 0) {
        std::vector<int32_t> index(size_t(d->obs_used) * size_t(ints));
        if (hostUtilSeek(d->index_file, 0.0) < 0 ||
            hostUtilRead(d->index_file, index.data(), int64_t(4 * index.size())) < 0)
            return 0;
        for (int64_t j = 0; j < d->obs_used; ++j) {
            const int32_t k = index[size_t(j) * ints];
            if (k >= 0 && k < d->obs_used) subject[size_t(k)] = index[size_t(j) * ints + 3];
        }
    }
    // Each level: its subject and its used observations.
    std::map<std::vector<int32_t>, std::pair<int32_t, int64_t>> levels;
    std::vector<double> record(size_t(std::max(d->record_values, 1)));
    std::vector<int32_t> key(size_t(out->var_count));
    for (int64_t k = 0; k < d->obs_used; ++k) {
        if (!read_data_record(ctx, k, record.data())) return 0;
        for (int32_t j = 0; j < out->var_count; ++j) key[size_t(j)] = int32_t(record[size_t(out->vars[j])]);
        auto& level = levels.emplace(key, std::make_pair(subject[size_t(k)], int64_t(0))).first->second;
        ++level.second;
        *rows = std::max(*rows, level.second);
    }
    // Positions inside each subject follow the order of the levels.
    std::map<int32_t, int32_t> per_subject;
    const int32_t width = out->var_count + 2;
    out->rows = group_new<int32_t>(ctx, int64_t(std::max<size_t>(levels.size(), 1)) * width);
    int32_t most = 0;
    for (const auto& [levels_of, at] : levels) {
        int32_t* row = out->rows + int64_t(out->row_count++) * width;
        std::copy(levels_of.begin(), levels_of.end(), row);
        row[out->var_count] = at.first;
        row[out->var_count + 1] = per_subject[at.first]++;
        most = std::max(most, row[out->var_count + 1] + 1);
    }
    // When the subjects' sub-subjects are this effect's levels: per subject
    // the number of blocks with rows and the largest block, from the level
    // arrays. Another nested effect's levels are its own.
    if (d->key_effects == 2 && d->level_counts != nullptr && d->subsubject_effect != nullptr &&
        effects::compare_effect_terms(*d->subsubject_effect, *t) == 0) {
        int32_t blocks = 0;
        int64_t largest = 0;
        for (int32_t s = 0; s < d->subject_count; ++s) {
            const int32_t* counts = d->level_counts[s];
            blocks = std::max(blocks, int32_t(std::count_if(counts, counts + d->block_count,
                                                            [](int32_t c) { return c > 0; })));
            largest = std::max<int64_t>(largest, *std::max_element(counts, counts + std::max(d->block_count, 1)));
        }
        if (blocks != most || largest != *rows) return 0;
        most = blocks;
        *rows = largest;
    }
    return most;
}

int32_t nested_subject_position(const NestedSubjects& n, const double* record) {
    int32_t key[kMaxEffectVars];
    for (int32_t j = 0; j < n.var_count; ++j) {
        const double x = record[n.vars[j]];
        if (!(x >= 0 && x < 2147483647.0)) return -1;
        key[j] = int32_t(x);
    }
    const int32_t width = n.var_count + 2;
    int32_t lo = 0, hi = n.row_count;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (std::lexicographical_compare(n.rows + int64_t(mid) * width, n.rows + int64_t(mid) * width + n.var_count,
                                         key, key + n.var_count))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n.row_count || !std::equal(key, key + n.var_count, n.rows + int64_t(lo) * width)) return -1;
    return n.rows[int64_t(lo) * width + n.var_count + 1];
}

bool random_effect_level(const PelFitContext* ctx, const RandomColumnEffect& c, const double* record,
                         int32_t* level_out, int32_t* group_out, int32_t* replicate_out) {
    int32_t level = 0, group = 0, replicate = 0;
    if (!level_combination(ctx, c.class_vars, c.class_count, record, &level)) return false;
    if (c.column_of != nullptr && (level = c.column_of[level]) < 0) return false;
    if (c.subject_var >= 0) {
        const double x = record[c.subject_var];
        if (!(x >= 0 && x < c.subject_levels)) return false;
        replicate = int32_t(x);
    } else if (c.nested != nullptr) {
        replicate = nested_subject_position(*c.nested, record);
        if (replicate < 0 || replicate >= c.subject_levels) return false;
    }
    // An effect per response category is held in the first category's
    // block (the approximation places it in every category's).
    if (!c.by_category && !level_combination(ctx, c.group_vars, c.group_class_count, record, &group)) return false;
    *level_out = level;
    *group_out = group;
    if (replicate_out != nullptr) *replicate_out = replicate;
    return true;
}

void random_design_row(const PelFitContext* ctx, const RandomEffectsSetup* s, const double* record,
                       double* z, int64_t observation) {
    std::fill(z, z + s->q, 0.0);
    SmootherRowFile& file = const_cast<SmootherRowFile&>(s->smoother_rows);
    const bool use_file = file.file != nullptr && observation >= 0 && observation < file.observations;
    const bool stored = use_file && file.written[observation] != 0;
    bool all_written = use_file && !stored;
    const effects::ModelDesc* md = ctx->model;
    const int32_t classes = int32_t(md->class_vars.size());
    const double* values = record + classes;
    for (int32_t k = 0; k < s->effect_count; ++k) {
        const RandomColumnEffect& c = s->effects[k];
        // The work file keeps continuous values centred and scaled; the
        // random effects take them as the data give them.
        double value = 1.0;
        for (int32_t j = 0; j < c.cont_count; ++j) value *= raw_continuous_value(md, values, c.cont_vars[j]);
        int32_t level = 0, group = 0, replicate = 0;
        const bool known = random_effect_level(ctx, c, record, &level, &group, &replicate);
        if (!known) continue;
        // The statement's block: per GROUP= level, one replicate of its
        // columns per subject level.
        const int32_t at = c.block_start + (group * std::max(c.subject_levels, 1) + replicate) * c.block_width +
                           c.column + level;
        if (c.smoother != nullptr) {
            const double at_file = use_file ? smoother_row_offset(file, observation, c.smoother_offset) : 0.0;
            if (stored && hostUtilSeek(file.file, at_file) >= 0 &&
                hostUtilRead(file.file, z + at, 8 * int64_t(c.width)) >= 0)
                continue;
            // The basis row is written over the point it starts from; a
            // point with a missing coordinate has a row of zeros.
            bool known_point = true;
            for (int32_t j = 0; j < c.cont_count; ++j) {
                z[at + j] = raw_continuous_value(md, values, c.cont_vars[j]);
                known_point = known_point && std::isfinite(z[at + j]);
            }
            if (known_point) {
                // The kernels take the fit's tolerance, as the knots' did.
                PelCovContext cov{};
                cov.tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : kCovTolDefault;
                smoother_design_row(&cov, c.smoother, z + at);
            }
            else std::fill(z + at, z + at + c.width, 0.0);
            if (all_written)
                all_written = hostUtilSeek(file.file, at_file) >= 0 &&
                              hostUtilWrite(file.file, z + at, 8 * int64_t(c.width)) >= 0;
            continue;
        }
        z[at] = value;
    }
    // The observation's rows are read back only when every one was written.
    if (all_written) {
        file.written[observation] = 1;
        ++file.written_count;
    }
}

int32_t category_column_strides(const RandomEffectsSetup* s, int32_t* stride) {
    std::fill(stride, stride + s->q, 0);
    int32_t columns = 0;
    for (int32_t k = 0; k < s->effect_count; ++k) {
        const RandomColumnEffect& c = s->effects[k];
        if (!c.by_category || c.smoother != nullptr) continue;
        for (int32_t rep = 0; rep < std::max(c.subject_levels, 1); ++rep)
            for (int32_t j = 0; j < c.width; ++j) {
                const int32_t at = c.block_start + rep * c.block_width + c.column + j;
                if (at < s->q) {
                    stride[at] = c.category_stride;
                    ++columns;
                }
            }
    }
    return columns;
}

}  // namespace ovr::peltrax
