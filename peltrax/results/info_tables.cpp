// The tables that open a PELTRAX fit: what is fitted and how, the CLASS
// levels, the observations read and used, the response profile of a
// categorical response and the sizes of the model.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/levelize/level_context.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/records/est_records.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using effects::ModelVarEntry;

// A class variable with this many levels or more is not listed, unless noclprint_levels sets
// another limit.
inline constexpr int32_t kLevelDisplayLimit = 32767;
// Counted with the blank after each level, so the printed text has at most 32766 characters.
inline constexpr int32_t kJoinedTextLimit = 32767;
// This cap and the next one limit the width attributes passed to the template; the columns
// themselves may be wider.
inline constexpr int32_t kInfoWidthCap = 40;
inline constexpr int32_t kValuesWidthCap = 45;
// ModelInfo labels of the level weights.
inline constexpr int32_t kMsgObsWeightRow = 218;
inline constexpr int32_t kMsgRandomWeightRow = 219;

struct InfoRow {
    std::string label;
    std::string value;
};

// Decides between ordered and nominal categories wherever the two differ: the messages for
// distribution and link and the footnote of the response profile. Either the flag or a link in the
// cumulative range is enough.
bool multinomial_ordinal(const PelFitContext* ctx) {
    return ctx->cumulative || (ctx->link >= kLinkCumProbit && ctx->link <= kLinkCumLoglog);
}

// The format pads to 8 characters on the right, so 0.5 arrives with five blanks, which are
// stripped. A negative result from the formatter gives an empty string.
std::string format_g(double v) {
    char b[64];
    const int32_t n = hostFormat(b, int32_t(sizeof b), "%-8g", v);
    std::string s(b, size_t(std::max(n, 0)));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int32_t technique_message(const PelFitContext* ctx) {
    const bool gaussian = ctx->dist == kDistNormal || ctx->dist == kDistLognormal;
    const bool user_variance = ctx->specials != nullptr && ctx->specials->variance_assigned;
    switch (ctx->method) {
        case kMethodLaplace:
        case kMethodQuad:
            return 400;
        case kMethodRspl:
        case kMethodMspl:
        case kMethodRmpl:
        case kMethodMmpl: {
            // With a normal or lognormal distribution, the identity link and no assigned variance,
            // the pseudo-likelihood variants are not told apart: the text depends on restricted
            // alone.
            if (gaussian && ctx->link == kLinkIdentity && !user_variance) return ctx->restricted ? 401 : 400;
            // A pl_variant from 1 to 4 replaces the method, so variant 2 gives message 405; any
            // other value falls back on the method's own code.
            const int32_t variant = ctx->pl_variant >= 1 && ctx->pl_variant <= 4 ? ctx->pl_variant : ctx->method;
            return 403 + variant;
        }
        case kMethodComposite:
            return 409;
        case kMethodNone:
            if (gaussian && ctx->restricted) return 401;
            return ctx->dist == kDistNotGiven ? 408 : 400;
        default:
            return 400;
    }
}

// A two-column table of descriptions and values (ModelInfo, OptInfo).
void write_info_rows(PelFitContext* ctx, const std::vector<InfoRow>& rows, int32_t label = 176,
                     const char* name = "ModelInfo", const char* path = "Vell.Peltrax.ModelInfo") {
    // Both widths start at 1 so that empty texts still give a valid column, then grow to the
    // longest text and are cut to the size of the label area. The rows must be complete before
    // this is called, since the columns are declared before the first row is written.
    int32_t left = 1, right = 1;
    for (const InfoRow& r : rows) {
        left = std::max(left, int32_t(r.label.size()));
        right = std::max(right, int32_t(r.value.size()));
    }
    PelLabelArea* a = label_area(ctx);
    left = std::min(left, a->name_size);
    right = std::min(right, a->name_size);
    char* descr = text_buffer(ctx, left);
    char* value = text_buffer(ctx, right);
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, label, name, 0);
    tbl_add_text_column(out, left, descr, 181, "Descr");
    tbl_add_text_column(out, right, value, 182, "Value");
    tbl_set_int_attr(out, "leftwidth", std::min(left, kInfoWidthCap));
    tbl_set_int_attr(out, "rightwidth", std::min(right, kInfoWidthCap));
    tbl_end_columns(out);
    tbl_bind_template(out, path);
    for (const InfoRow& r : rows) {
        put_text(descr, left, r.label.data(), int32_t(r.label.size()));
        put_text(value, right, r.value.data(), int32_t(r.value.size()));
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(descr);
    release_block(value);
}

// Strips blanks and NUL padding from the end; leading blanks stay. A text of padding alone becomes
// empty.
std::string trimmed(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    return s.substr(0, n);
}

// The levels of a numeric response: its distinct values among the used
// observations, ascending, with their frequencies; *event the level of the
// value 1 (-1 without one). False without data.
bool numeric_response_levels(PelFitContext* ctx, ModelVarEntry* out, int32_t* event) {
    // Reads the records of all used observations, so the cost grows with obs_used. A record that
    // cannot be read returns false with *out and *event untouched, which the caller treats like a
    // group without data.
    const GroupData* d = ctx->data;
    if (d == nullptr || d->obs_used <= 0 || d->at_response < 0) return false;
    std::map<double, int64_t> counts;
    std::vector<double> record(size_t(std::max(d->record_values, 1)));
    for (int64_t k = 0; k < d->obs_used; ++k) {
        if (!read_data_record(ctx, k, record.data())) return false;
        double y = record[size_t(d->at_response)];
        // The records hold the event's indicator: the values as read.
        if (d->binary_recoded && (y == 0.0 || y == 1.0)) y = d->binary_values[y == 1.0 ? 1 : 0];
        // The frequency is truncated to a whole number, so 2.7 adds 2; without a frequency
        // variable each record adds 1. A response that is not finite is left out.
        const double f = d->at_freq >= 0 ? record[size_t(d->at_freq)] : 1.0;
        if (std::isfinite(y)) counts[y] += int64_t(f);
    }
    if (counts.empty()) return false;
    out->name = response_name(ctx);
    *event = -1;
    for (const auto& [value, n] : counts) {
        // The test comes before the push, when the size of the list is the index this value will
        // get: for values 0 and 1 the event is 1, for 1 and 2 it is 0.
        if (value == 1.0) *event = int32_t(out->level_texts.size());
        char text[32];
        // Twelve significant digits: values that differ beyond them stay separate levels but show
        // the same text.
        std::snprintf(text, sizeof text, "%.12g", value);
        out->level_texts.push_back(text);
        out->frequencies.push_back(n);
    }
    return true;
}

}  // namespace

// Null unless the response is a CLASS variable with a valid position. The entry belongs to the
// model, so the pointer holds as long as class_vars is not changed.
const ModelVarEntry* response_entry(const PelFitContext* ctx) {
    const ResponseSpec* r = ctx->response;
    if (r == nullptr || !r->is_class || r->class_index < 0 || ctx->model == nullptr ||
        size_t(r->class_index) >= ctx->model->class_vars.size())
        return nullptr;
    return &ctx->model->class_vars[size_t(r->class_index)];
}

// Collects label and value pairs in display order and hands them to write_info_rows, which needs
// them all to size its columns. Rows for optional parts of the model are added when the part is
// present, so the number of rows varies.
void write_model_info(PelFitContext* ctx) {
    std::vector<InfoRow> rows;
    auto row = [&](int32_t label, std::string value) { rows.push_back({message_text(label), std::move(value)}); };
    row(183, data_set_name(ctx->input));
    row(ctx->has_trials ? 178 : 184, response_name(ctx));
    if (ctx->has_trials) row(179, ctx->trials_name != nullptr ? ctx->trials_name : variable_name(ctx, ctx->trials_var, ""));
    // Distribution.
    std::string dist;
    // The distributions with special texts come first; the rest use 110 plus the code, so a code
    // of 3 there gives message 113. A code outside the range leaves the value blank, but the row
    // is still written.
    if (ctx->dist == kDistByObs)
        dist = message_text(108);
    else if (ctx->dist == kDistMultinomial)
        dist = message_text(multinomial_ordinal(ctx) ? 109 : 110);
    else if (ctx->dist == kDistT)
        dist = message_text(120, ctx->t_df);
    else if (ctx->dist >= 1 && ctx->dist <= kDistNotGiven)
        dist = message_text(110 + ctx->dist);
    row(192, dist);
    // Link.
    std::string link;
    // An assigned mean hides whatever link code is set, so it is tested first. For links without a
    // special text the message is 131 plus the link code.
    if (ctx->specials != nullptr && ctx->specials->mu_assigned)
        link = message_text(147);
    else if (ctx->link == kLinkByObs)
        link = message_text(145);
    else if (ctx->dist == kDistMultinomial && !multinomial_ordinal(ctx))
        link = message_text(150);
    else if (ctx->link >= 1 && ctx->link <= kLinkUserMean)
        link = message_text(131 + ctx->link);
    row(193, link);
    if (ctx->link == kLinkPower) row(196, format_g(ctx->link_exponent));
    if (ctx->weight_name != nullptr) row(185, ctx->weight_name);
    if (ctx->freq_name != nullptr) row(186, ctx->freq_name);
    // The level weights of METHOD=QUAD: OBSWEIGHT= of the MODEL statement
    // and WEIGHT= of the RANDOM statements (their names in statement order).
    if (ctx->obs_weight_name != nullptr) row(kMsgObsWeightRow, ctx->obs_weight_name);
    std::string level_weights;
    for (int32_t r = 0; ctx->randoms != nullptr && r < ctx->random_count; ++r) {
        const char* w = ctx->randoms[r].weight_name;
        if (w == nullptr) continue;
        if (!level_weights.empty()) level_weights += ' ';
        level_weights += w;
    }
    if (!level_weights.empty()) row(kMsgRandomWeightRow, level_weights);
    if (ctx->has_offset) row(191, ctx->offset_name != nullptr ? ctx->offset_name : variable_name(ctx, ctx->offset_var, ""));
    // covparm_subject gives null when there is no subject to name. Message 197 then stands in,
    // except for a multinomial response, which gets neither row.
    if (const char* subject = covparm_subject(ctx)) {
        row(187, subject);
    } else if (ctx->dist != kDistMultinomial) {
        row(188, message_text(197));
    }
    row(190, message_text(technique_message(ctx)));
    if (ctx->method == kMethodLaplace) row(194, message_text(403));
    if (ctx->method == kMethodQuad) row(194, message_text(411));
    // The clamp keeps the message within 211 to 217 for any code. Codes 5 and 6 add a second row:
    // 6 repeats message 217, and 5 repeats 216 unless kr_variant selects 441.
    const int32_t ddfm = std::clamp(ctx->ddfm, 0, 6);
    row(180, message_text(211 + ddfm));
    if (ddfm >= 5) row(177, message_text(ddfm == 6 ? 217 : ctx->kr_variant ? 441 : 216));
    write_info_rows(ctx, rows);
}

// The text of a technique code of NLOPTIONS TECHNIQUE=; 0 for an unknown code.
int32_t technique_name_message(int32_t code) {
    switch (code) {
        case 20: return 168;
        case 21: return 169;
        // Codes 1 to 16 give messages 152 to 167. Codes 20 and 21 carry on at 168 and 169, which
        // is why they need cases of their own.
        default: return code >= 1 && code <= 16 ? 151 + code : 0;
    }
}

// Reports how the optimiser was set up: technique, number of parameters, and bounds split into
// those given in lowerb_values and upperb_values and those set otherwise. Without an optimiser
// state there is no table.
void write_opt_info(PelFitContext* ctx) {
    const OptimState* os = ctx->optim;
    const auto* run = ctx->optimizer.run_state;
    if (os == nullptr) return;
    // The largest finite double: a bound at or beyond it in either direction counts as no bound.
    constexpr double kHuge = 1.7976931348623157e308;
    constexpr double kEqualBounds = 1.110223024625157e-16;
    std::vector<InfoRow> rows;
    auto row = [&](int32_t label, std::string value) { rows.push_back({message_text(label), std::move(value)}); };
    auto count = [](int32_t n) { return std::to_string(n); };
    // A missing run state counts as technique 0, for which no technique row is written, as
    // technique_name_message returns 0.
    const int32_t technique = run != nullptr && run->technique != nullptr ? *run->technique : 0;
    if (const int32_t m = technique_name_message(technique)) row(379, message_text(m));
    const int32_t n = std::max(os->param_count, 0);
    row(technique == kNloTechNone ? 380 : 381, count(n));
    // Parameters held at one value: equal finite bounds.
    int32_t equal = 0, lower = 0, upper = 0;
    // Whether entry k of a bounds list holds a number. The list may be shorter than the parameter
    // vector, and a missing entry means that no bound was given there.
    auto given = [](const double* values, int32_t length, int32_t k) {
        return values != nullptr && k < length && !not_a_number(values[k]);
    };
    for (int32_t k = 0; k < n && os->lower != nullptr && os->upper != nullptr; ++k) {
        const double lo = os->lower[k], hi = os->upper[k];
        // Bounds of 2 and 2 add to equal and, unless the lists give them, to lower and upper as
        // well. A lower bound of 0 with no upper bound can add to lower alone.
        if (lo > -kHuge && hi < kHuge && std::fabs(hi - lo) < kEqualBounds) ++equal;
        if (lo > -kHuge && !given(ctx->lowerb_values, ctx->lowerb_count, k)) ++lower;
        if (hi < kHuge && !given(ctx->upperb_values, ctx->upperb_count, k)) ++upper;
    }
    if (equal != 0 || ctx->hold_count != 0) row(385, count(equal));
    auto finite = [](const double* values, int32_t length) {
        int32_t c = 0;
        for (int32_t k = 0; values != nullptr && k < length; ++k) c += !not_a_number(values[k]);
        return c;
    };
    if (ctx->lowerb_count > 0) row(386, count(finite(ctx->lowerb_values, ctx->lowerb_count)));
    if (ctx->upperb_count > 0) row(387, count(finite(ctx->upperb_values, ctx->upperb_count)));
    row(388, count(lower));
    row(389, count(upper));
    if (ctx->fixed_column_count > 0 || (ctx->data != nullptr && ctx->data->q > 0))
        row(382, message_text(ctx->method_code == kMethodNone || ctx->fixed_effects_optimized ? 384 : 383));
    if (ctx->scale_handling == 2) row(393, message_text(383));
    if (ctx->method_code != kMethodNone)
        row(390, message_text(ctx->parms != nullptr && ctx->parms->value_count > 0 ? 391 : 392));
    if (ctx->method_code == kMethodQuad && ctx->quadrature != nullptr)
        row(430, count(ctx->quadrature->point_count > 0 ? ctx->quadrature->point_count : ctx->quadrature->qpoints));
    write_info_rows(ctx, rows, 378, "OptInfo", "Vell.Peltrax.OptInfo");
}

// Lists the CLASS variables with their levels joined by blanks. The texts are built in a first
// pass, because the width of the values column has to be known before the table is opened.
void write_class_levels(PelFitContext* ctx) {
    const effects::ModelDesc& m = *ctx->model;
    int32_t shown = int32_t(m.class_vars.size());
    // A categorical response's levels are kept as the last CLASS entry, which is not listed.
    if (ctx->categorical && ctx->response != nullptr && ctx->response->is_class && shown > 0 &&
        ctx->response->class_index == shown - 1)
        --shown;
    if (shown <= 0) return;
    std::vector<std::string> texts(static_cast<size_t>(shown));
    std::vector<bool> listed(static_cast<size_t>(shown), true);
    int32_t name_width = 1, values_width = 1;
    for (int32_t k = 0; k < shown; ++k) {
        const ModelVarEntry& v = m.class_vars[size_t(k)];
        name_width = std::max(name_width, int32_t(v.name.size()));
        std::string joined;
        const int32_t limit = ctx->noclprint_given && ctx->noclprint_levels > 0 ? ctx->noclprint_levels
                                                                                 : kLevelDisplayLimit;
        // The limit itself is excluded: with a limit of 20, 19 levels are listed and 20 are not.
        // The level count is still shown for an unlisted variable.
        bool fits = v.level_count < limit;
        for (size_t l = 0; fits && l < v.level_texts.size(); ++l) {
            joined += trimmed(v.level_texts[l]);
            joined += ' ';
            if (int32_t(joined.size()) > kJoinedTextLimit) fits = false;
        }
        if (!fits) {
            hostIssueMessage(kCataloguePeltrax, 174, int32_t(v.name.size()), v.name.c_str());
            joined = "not printed";
            listed[size_t(k)] = false;
        } else if (!joined.empty()) {
            joined.pop_back();
        }
        values_width = std::max(values_width, int32_t(joined.size()));
        texts[size_t(k)] = std::move(joined);
    }
    char* name = text_buffer(ctx, name_width);
    char* values = text_buffer(ctx, values_width);
    int32_t levels = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 170, "ClassLevels", 0);
    tbl_add_text_column(out, name_width, name, 171, "Class");
    tbl_add_int_column(out, &levels, 172, "Levels");
    tbl_add_text_column(out, values_width, values, 173, "Values");
    tbl_set_int_attr(out, "wdth", std::min(values_width, kValuesWidthCap));
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.ClassLevels");
    for (int32_t k = 0; k < shown; ++k) {
        const ModelVarEntry& v = m.class_vars[size_t(k)];
        put_text(name, name_width, v.name.data(), int32_t(v.name.size()));
        levels = v.level_count > 0 ? v.level_count : int32_t(v.level_texts.size());
        put_text(values, values_width, texts[size_t(k)].data(), int32_t(texts[size_t(k)].size()));
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(name);
    release_block(values);
}

void write_nobs(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    const double read = d != nullptr ? double(d->obs_read) : 0;
    const double used = d != nullptr ? double(d->obs_used) : 0;
    const double freq_used = d != nullptr ? d->freq_total : 0;
    // Read: the floored frequencies of every observation whose frequency is
    // usable, whether or not the fit uses the observation.
    const double freq_read = d != nullptr ? d->freq_read_total : 0;
    struct Row {
        int32_t label;
        double n;
    };
    std::vector<Row> rows = {{203, read}, {204, used}};
    if (ctx->freq_name != nullptr) {
        rows.push_back({205, freq_read});
        rows.push_back({206, freq_used});
    }
    if (ctx->has_trials) {
        rows.push_back({207, d != nullptr ? d->events_total : ctx->events_total});
        rows.push_back({208, d != nullptr ? d->trials_total : ctx->trials_total});
    }
    int32_t width = 1;
    for (const Row& r : rows) width = std::max(width, message_length(r.label));
    width = std::min(width, label_area(ctx)->name_size);
    char* label = text_buffer(ctx, width);
    // The columns point at these variables. n changes from row to row, while the four totals are
    // repeated unchanged on each row and can be read from any of them.
    double n = 0, v_used = used, v_read = read, f_used = freq_used, f_read = freq_read;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, -200, "NObs", 0);
    tbl_add_text_column(out, width, label, 201, "Label");
    tbl_add_num_column(out, &n, 202, "N");
    tbl_add_num_column(out, &v_used, 204, "NobsUsed");
    tbl_add_num_column(out, &v_read, 203, "NobsRead");
    tbl_add_num_column(out, &f_used, 206, "SumFreqsUsed");
    tbl_add_num_column(out, &f_read, 205, "SumFreqsRead");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.NObs");
    for (const Row& r : rows) {
        format_message(label, width, r.label);
        n = r.n;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(label);
}

// Applies to binary and multinomial responses; any other distribution, or a response without a
// level entry, writes nothing. When the distribution varies by observation, the first binary or
// multinomial entry decides.
void write_response_profile(PelFitContext* ctx) {
    bool binary = ctx->dist == kDistBinary, multinomial = ctx->dist == kDistMultinomial;
    if (ctx->data != nullptr && ctx->dist == kDistByObs) {
        for (int32_t e = 0; e < ctx->data->dist.entry_count && !binary && !multinomial; ++e) {
            binary = ctx->data->dist.entries[e].code == kDistBinary;
            multinomial = ctx->data->dist.entries[e].code == kDistMultinomial;
        }
    }
    const ModelVarEntry* v = response_entry(ctx);
    // A numeric binary response: its values among the used observations in
    // ascending order, the value 1 the event (the response is the event's
    // indicator).
    ModelVarEntry numeric;
    int32_t numeric_event = -1;
    // v may point at the local numeric, which is why that object is declared at function scope and
    // has to outlive the table.
    if (v == nullptr && binary && !multinomial && numeric_response_levels(ctx, &numeric, &numeric_event)) v = &numeric;
    if ((!binary && !multinomial) || v == nullptr) return;
    const int32_t levels = int32_t(v->level_texts.size());
    int32_t width = 1;
    for (const std::string& t : v->level_texts) width = std::max(width, int32_t(trimmed(t).size()));
    char* text = text_buffer(ctx, width);
    int32_t ordered = 0;
    double count = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 210, "ResponseProfile", 0);
    tbl_add_int_column(out, &ordered, 0, "OrderedValue");
    tbl_add_text_column_titled(out, width, text, v->name.data(), int32_t(v->name.size()), "_Var");
    tbl_add_num_column(out, &count, 0, "Count");
    // The footnote: the event level of a binary response (the first level,
    // or the one EVENT= or DESCENDING made the event),
    // or the reference (last) level of a nominal multinomial.
    PelLabelArea* a = label_area(ctx);
    // Levels count from 0 here and from 1 in the OrderedValue column. A numeric response that
    // contains the value 1 uses that level; otherwise event_level applies if it lies within the
    // list, and failing that the first level.
    const int32_t event = numeric_event >= 0 ? numeric_event
                          : ctx->response != nullptr && ctx->response->event_level > 0 &&
                                  ctx->response->event_level < levels
                              ? ctx->response->event_level
                              : 0;
    const std::string first = levels > 0 ? trimmed(v->level_texts[size_t(event)]) : std::string();
    // The reference category of generalized logits: the one REFERENCE= names,
    // else the last.
    const int32_t reference = ctx->response != nullptr && ctx->response->reference_level >= 0 &&
                                      ctx->response->reference_level < levels
                                  ? ctx->response->reference_level
                                  : levels - 1;
    const std::string last = levels > 0 ? trimmed(v->level_texts[size_t(reference)]) : std::string();
    const int32_t rn = int32_t(v->name.size());
    int32_t note = 0, note_length = 0;
    if (binary) {
        note = 73;
        note_length = format_message(a->name_buffer, a->name_size, 73, rn, v->name.c_str(), int32_t(first.size()),
                                     first.c_str());
    } else if (multinomial_ordinal(ctx)) {
        note = 74;
        note_length = format_message(a->name_buffer, a->name_size, 74, rn, v->name.c_str());
    } else {
        note = 75;
        note_length = format_message(a->name_buffer, a->name_size, 75, rn, v->name.c_str(), int32_t(last.size()),
                                     last.c_str());
    }
    tbl_set_text_attr(out, "Footnote", a->name_buffer, note_length);
    // A copy is kept because name_buffer is shared working space, and the log line is written
    // after the rows.
    const std::string footnote(a->name_buffer, size_t(note_length));
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.ResponseProfile");
    for (int32_t l = 0; l < levels; ++l) {
        ordered = l + 1;
        const std::string t = trimmed(v->level_texts[size_t(l)]);
        put_text(text, width, t.data(), int32_t(t.size()));
        // The frequencies in ctx->response belong to a CLASS response, so a numeric one uses the
        // counts gathered by numeric_response_levels. A level without a stored frequency there
        // shows 0.
        if (v != &numeric && ctx->response->level_freqs != nullptr)
            count = ctx->response->level_freqs[l];
        else
            count = size_t(l) < v->frequencies.size() ? double(v->frequencies[size_t(l)]) : 0.0;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(text);
    if (note == 73 || note == 74)
        hostLogPrintf("%3z%*s", int32_t(footnote.size()), footnote.c_str());
    else
        hostIssueMessage(kCataloguePeltrax, ctx->response->ref_kind != 0 ? 76 : 77, rn, v->name.c_str(),
                         int32_t(last.size()), last.c_str());
}

void write_dimensions(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    struct Row {
        int32_t label;
        int32_t value;
    };
    std::vector<Row> rows;
    const int32_t scale = d != nullptr ? d->dist.scale_count : 0;
    // With kMethodNone the scale parameters are one row under message 222; otherwise the G-side
    // and scale counts have separate rows. A count of 0 gives no row.
    if (ctx->method == kMethodNone) {
        if (scale != 0) rows.push_back({222, scale});
    } else {
        const int32_t g_side = ctx->sizes.cov_params;
        if (g_side != 0) rows.push_back({230, g_side});
        if (scale != 0) rows.push_back({231, scale});
    }
    rows.push_back({223, d != nullptr ? d->p : ctx->fixed_columns});
    // Columns of Z: per subject when the random effects are blocked by subjects.
    bool random_subject = false;
    // One RANDOM statement that is not residual and has the subject option is enough. slot_count
    // is checked before the option is read, as a shorter option list has no such slot.
    for (int32_t r = 0; r < ctx->random_count; ++r)
        random_subject = random_subject || (!ctx->randoms[r].residual && ctx->randoms[r].node != nullptr &&
                                            ctx->randoms[r].node->options != nullptr &&
                                            ctx->randoms[r].node->slot_count > slots::random::kSlotSubject &&
                                            ctx->randoms[r].node->options[slots::random::kSlotSubject].present);
    // With a single subject in this group the columns are still labelled per subject if a RANDOM
    // statement names a subject effect.
    const bool has_subject = (d != nullptr && d->subject_count > 1) || random_subject;
    int32_t z_columns = ctx->sizes.q;
    // sizes.q may be 0 though there are RANDOM statements; the columns are then counted from the
    // G-side model.
    if (z_columns == 0 && ctx->random_count > 0 && ctx->g_model != nullptr) z_columns = ctx->g_model->column_count;
    rows.push_back({has_subject ? 225 : 224, z_columns});
    const int32_t subjects = d != nullptr ? std::max(d->subject_count, 1) : 1;
    rows.push_back({226, subjects});
    // The observations of the largest subject, not the rows its frequencies
    // repeat them into.
    int64_t largest = d != nullptr ? (d->max_subject_records > 0 ? d->max_subject_records : d->max_subject_rows) : 0;
    // With one subject, or without a recorded maximum, all used observations are counted: 120 used
    // observations and no subjects give 120.
    if (d != nullptr && (subjects <= 1 || largest == 0)) largest = d->obs_used;
    // The column holds 32-bit integers, so larger counts are shown as INT32_MAX instead of
    // wrapping around.
    rows.push_back({227, int32_t(std::min<int64_t>(largest, INT32_MAX))});
    int32_t width = message_length(221);
    for (const Row& r : rows) width = std::max(width, message_length(r.label));
    width = std::min(std::max(width, 1), label_area(ctx)->name_size);
    char* descr = text_buffer(ctx, width);
    int32_t value = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 220, "Dimensions", 0);
    tbl_add_text_column(out, width, descr, 181, "Descr");
    tbl_add_int_column(out, &value, 182, "Value");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Dimensions");
    for (const Row& r : rows) {
        format_message(descr, width, r.label);
        value = r.value;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(descr);
}

void write_convergence_status(PelFitContext* ctx) {
    // The verdict is shown as the optimisation ends, before the fit's
    // summary exists: then the context's own status text is shown.
    const PelFitSummary* s = ctx->fit_summary;
    // The choice made for the reason also governs the status, pdG and whether pdG is shown, so the
    // row does not mix the summary with the context's running values.
    const bool summary = s != nullptr && s->convergence_reason != nullptr;
    const char* text = summary ? s->convergence_reason : ctx->status_text;
    if (text == nullptr) return;
    const int32_t length = int32_t(std::strlen(text));
    const int32_t width = std::clamp(length, 1, label_area(ctx)->name_size);
    char* reason = text_buffer(ctx, width);
    put_text(reason, width, text, length);
    int32_t status = summary ? s->convergence_status : ctx->convergence_status;
    int32_t pd = (summary ? s->g_positive_definite != 0 : g_positive_definite(ctx)) ? 1 : 0;
    // Without G-side parameters the pdG column is left out, as there is no G matrix whose
    // definiteness could be reported.
    const bool g_side = summary ? s->g_side != 0 : ctx->method_code != -1 && ctx->g_param_count > 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 437, "ConvergenceStatus", 0);
    tbl_add_text_column(out, width, reason, 439, "Reason");
    tbl_add_int_column(out, &status, 438, "Status");
    if (g_side) tbl_add_int_column(out, &pd, 440, "pdG");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.ConvergenceStatus");
    tbl_emit_row(out);
    tbl_close_table(out);
    release_block(reason);
}

}  // namespace ovr::peltrax
