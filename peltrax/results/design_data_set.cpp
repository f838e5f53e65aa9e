// The OUTDESIGN= data set: per observation of the BY group the columns of
// the fixed-effects design matrix X and of the random-effects design matrix
// Z of the observation's subject, the subject's number and the copied input
// variables. See design_output.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/text_gather.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/results/design_output.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/results/group_observations.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using slots::proc::kSlotDesignOut;
// Writes the design rows of one BY group per call, while the request and its variables live on in
// a static DesignSpec. spec_for decides whether that record still belongs to the running
// invocation, and define_variables sets up the data set once. The host variables are bound to
// addresses inside the spec's values array, so its layout of subject number, X and Z must stay the
// same for every later group. write_design_data_set then walks the observations, refills that
// array and releases one record for each row. The tables of column names come last, using the
// names left after the host's renaming.
constexpr int kSlotXPrefix = 51;
constexpr int kSlotZPrefix = 52;
constexpr int kFlagX = 84;
constexpr int kFlagZ = 85;
constexpr int kFlagNomiss = 86;
constexpr int kFlagNovar = 87;
constexpr int kFlagNames = 88;

constexpr int32_t kMsgMoreColumns = 766;
constexpr int32_t kMsgFixedColumnNames = 960;
constexpr int32_t kMsgColumnHeader = 962;
constexpr int32_t kMsgNameHeader = 963;
constexpr int32_t kMsgEffectHeader = 236;

double missing() { return std::numeric_limits<double>::quiet_NaN(); }

// Only the first name of the option's list counts. A missing option, an empty list, a failed read
// or an empty name all give the fallback.
std::string prefix_of(const abi::StatementNode* n, int k, const char* fallback) {
    const abi::OptionSlot* s = given_option(n, k);
    const char* text = nullptr;
    int32_t length = 0;
    if (s != nullptr && s->list != nullptr &&
        get_list_name(static_cast<const NameListBlock*>(s->list), 0, &text, &length) == 0 && length > 0)
        return std::string(text, size_t(length));
    return fallback;
}

// The invocation's OUTDESIGN= request and the variables it defined.
struct DesignSpec {
    // Owner and node together identify the invocation this record belongs to.
    const PelFitContext* owner = nullptr;
    const abi::StatementNode* node = nullptr;
    // The group index of the latest call; a later call must exceed it to reuse the record.
    int32_t last_group = 0;
    DesignOptions options;
    void* out = nullptr;
    // Null after a failed definition. As defined is already set by then, later groups neither
    // write rows nor try again.
    void* record = nullptr;
    uint8_t defined = 0;
    // The widths fixed at definition, 0 for a matrix that was not requested. A later group's own
    // widths may differ.
    int32_t x_count = 0;
    int32_t z_count = 0;
    bool subject_id = false;
    double* values = nullptr;  // _SubjectID_, then X, then Z (procedure pool)
    std::vector<std::string> names;  // final names of the X and Z variables
};

DesignSpec& design_spec() {
    static DesignSpec s;
    return s;
}

DesignSpec& spec_for(PelFitContext* ctx) {
    DesignSpec& s = design_spec();
    const abi::StatementNode* node = ctx->counts != nullptr ? ctx->counts->first_node : nullptr;
    // Reuse needs a growing group index as well as the same context and node. If the last group
    // was 3 and the index is now 1, a new run has begun at the same addresses and the record
    // starts afresh.
    if (s.owner == ctx && s.node == node && ctx->group_index > s.last_group) {
        s.last_group = ctx->group_index;
        return s;
    }
    s = DesignSpec{};
    s.owner = ctx;
    s.node = node;
    s.last_group = ctx->group_index;
    s.options = design_options(node);
    // Without the option the handle stays null, and the writer returns before defining anything.
    if (const abi::OptionSlot* o = given_option(node, kSlotDesignOut)) s.out = o->value.handle;
    return s;
}

bool random_columns(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    // Z columns need a method in force, loaded random-effects data and at least one random-effects
    // column; otherwise the Z width is taken as 0.
    return ctx->method_code != kMethodNone && ctx->method != kMethodNone && d != nullptr && d->random != nullptr &&
           ctx->re_count > 0;
}

// The input variables NOVAR keeps: the BY variables, then the CLASS
// variables of the SUBJECT= effect, each once.
std::vector<int32_t> novar_variables(PelFitContext* ctx, const SubjectKey& key) {
    std::vector<int32_t> numbers = by_variable_numbers(ctx);
    for (int32_t pos : key.class_positions) {
        const std::string& name = ctx->model->class_vars[size_t(pos)].name;
        int32_t number = 0;
        // A variable not found in the input is skipped. The search keeps the numbers unique: BY
        // variable 2 with subject variables 2 and 5 gives 2, 5.
        if (hostFindVariable(ctx->input, name.c_str(), int32_t(name.size()), &number, 0) == 0 && number > 0 &&
            std::find(numbers.begin(), numbers.end(), number) == numbers.end())
            numbers.push_back(number);
    }
    return numbers;
}

// Defines the variables on the first call: copied input variables,
// _SubjectID_, the X and Z columns; names the host changed are reported.
int32_t define_variables(PelFitContext* ctx, DesignSpec& s, int32_t x_count, int32_t z_count) {
    // Set before anything can fail, so that a definition is attempted only once per invocation.
    s.defined = 1;
    s.x_count = s.options.x ? x_count : 0;
    s.z_count = s.options.z ? z_count : 0;
    const SubjectKey key = subject_key(ctx);
    s.subject_id = !key.name.empty();
    std::vector<int32_t> kept;
    int32_t copied = 0;
    if (s.options.novar) {
        kept = novar_variables(ctx, key);
        copied = int32_t(kept.size());
    } else {
        HostDataSetInfoBlock info{};
        if (hostDataSetGetInfo(ctx->input, &info) != 0) return 2;
        copied = info.variable_count;
    }
    const int32_t own = (s.subject_id ? 1 : 0) + s.x_count + s.z_count;
    // At least one element is allocated, so the array exists even when no column of its own is
    // defined.
    s.values = proc_new<double>(ctx, std::max(own, 1));
    int32_t status = hostDefineOutVar(s.out, copied + own, kHostOutDesignForm, &s.record);
    // A null list goes with the full variable count and stands for every input variable; NOVAR
    // passes the chosen numbers.
    if (status == 0 && copied > 0)
        status = hostAttachVars(s.record, ctx->input, s.options.novar ? kept.data() : nullptr, copied, 0);
    std::vector<uint8_t> renamed;  // per design column
    // After the first error further calls do nothing, which preserves that error in status. A
    // renamed variable is not an error: the return value only records that its name has to be
    // looked up.
    auto add = [&](const std::string& name, double* value) {
        if (status != 0) return false;
        const int32_t rc = add_numeric_variable(s.record, name, value);
        if (rc < 0) status = rc;
        return rc >= 0 && (uint32_t(rc) & kHostStatusMask) == uint32_t(kHostStatusRenamed);
    };
    // Runs through the values array in the order subject number, X, Z. write_design_data_set
    // computes its pointers from the same order, so the two must change together.
    int32_t at = 0;
    if (s.subject_id) add("_SubjectID_", &s.values[at++]);
    for (int32_t j = 0; j < s.x_count + s.z_count; ++j) {
        const bool x = j < s.x_count;
        // Numbering starts at 1 in each block: with two X and two Z columns, j = 2 is the first Z
        // column and becomes _Z1 under the default prefix.
        s.names.push_back((x ? s.options.x_prefix : s.options.z_prefix) + std::to_string((x ? j : j - s.x_count) + 1));
        renamed.push_back(add(s.names.back(), &s.values[at++]) ? 1 : 0);
    }
    // Ends the definition, which must happen before the final names are read back below. The rows
    // are later released through the same record.
    if (status == 0) status = hostOutDataSetClose(s.record, nullptr);
    if (status != 0) {
        s.record = nullptr;
        return 2;
    }
    // The final names of the renamed variables, from the data set.
    if (std::find(renamed.begin(), renamed.end(), 1) != renamed.end()) {
        const std::string data_set = data_set_name(s.out);
        // Positions count from 1: three copied variables and a subject number put the first design
        // column at 3 + 1 + 1 = 5.
        const int32_t first = copied + (s.subject_id ? 1 : 0) + 1;
        for (int32_t k = 0; k < s.x_count + s.z_count; ++k) {
            if (size_t(k) >= renamed.size() || !renamed[size_t(k)]) continue;
            HostVarDescriptor* d = nullptr;
            // If the descriptor cannot be read, the proposed name is kept and is the one reported.
            if (hostGetVariableDescriptor(static_cast<HostDataSet*>(s.out), first + k, &d) == 0 && d != nullptr &&
                d->name != nullptr)
                s.names[size_t(k)].assign(d->name, size_t(std::max<int16_t>(d->name_length, 0)));
            hostIssueMessage(kCatalogueDataSetNames, kMsgVariableRenamed, data_set.c_str(), s.names[size_t(k)].c_str());
        }
    }
    return 0;
}

}  // namespace

DesignOptions design_options(const abi::StatementNode* proc) {
    DesignOptions o;
    o.requested = given_option(proc, kSlotDesignOut) != nullptr;
    o.x = abi::node_flag(proc, kFlagX);
    o.z = abi::node_flag(proc, kFlagZ);
    if (!o.x && !o.z) o.x = o.z = true;
    o.nomiss = abi::node_flag(proc, kFlagNomiss);
    o.novar = abi::node_flag(proc, kFlagNovar);
    o.names = abi::node_flag(proc, kFlagNames);
    o.x_prefix = prefix_of(proc, kSlotXPrefix, "_X");
    o.z_prefix = prefix_of(proc, kSlotZPrefix, "_Z");
    return o;
}

int32_t write_design_data_set(PelFitContext* ctx) {
    if (ctx == nullptr || ctx->counts == nullptr || ctx->counts->first_node == nullptr) return 0;
    if (!design_options(ctx->counts->first_node).requested) return 0;
    DesignSpec& s = spec_for(ctx);
    if (s.out == nullptr) return 0;
    GroupData* d = ctx->data;
    if (d == nullptr || ctx->levels == nullptr) return 0;
    const bool random = random_columns(ctx);
    // These are the current group's widths; s.x_count and s.z_count are those of the definition.
    const int32_t x_count = d->q;
    const int32_t z_count = random ? ctx->re_count : 0;
    if (!s.defined) {
        if (define_variables(ctx, s, x_count, z_count) != 0) return 0;
    } else if (s.record != nullptr) {
        // Rows keep the columns of the definition.
        if (s.options.x && x_count > s.x_count)
            hostIssueMessage(kCataloguePeltrax, kMsgMoreColumns, ctx->group_index, "X");
        if (s.options.z && z_count > s.z_count)
            hostIssueMessage(kCataloguePeltrax, kMsgMoreColumns, ctx->group_index, "Z");
    }
    if (s.record == nullptr) return 0;

    // The subjects are looked up only when the Z columns or the subject number need them.
    // Otherwise the vector is empty and every observation gets -1 below.
    const std::vector<int32_t> subject = random || s.subject_id ? observation_subjects(ctx) : std::vector<int32_t>{};
    // The work rows have the group's full width, since a whole design row is formed before
    // copying. With 6 columns now and 4 defined, only the first 4 are copied.
    std::vector<double> x(size_t(std::max(x_count, 1))), z(size_t(std::max(z_count, 1)));
    double* id = s.subject_id ? s.values : nullptr;
    double* xv = s.values + (s.subject_id ? 1 : 0);
    double* zv = xv + s.x_count;
    GroupObservations walk(ctx);
    if (!walk.rewind()) return 0;
    GroupObservation obs;
    while (walk.next(&obs)) {
        if (!obs.used && s.options.nomiss) continue;
        // Clears the whole array, as it still holds the previous row. Columns this group lacks
        // therefore stay missing: with 4 defined and 3 present, the fourth is never filled.
        std::fill(s.values, zv + s.z_count, missing());
        // An observation outside the fit takes the subject the data pass
        // found for it; without one its subject number and Z columns are
        // missing.
        const int32_t sj = size_t(obs.index) < subject.size() ? subject[size_t(obs.index)] : -1;
        // Subjects are numbered from 0 internally and from 1 in the data set. The number is stored
        // even when the design values are missing.
        if (id != nullptr && sj >= 0) *id = double(sj + 1);
        if (obs.design_ok) {
            record_design_row(ctx, walk.record(), x.data());
            for (int32_t j = 0; j < std::min(s.x_count, x_count); ++j) xv[j] = x[size_t(j)];
            // Z values need both a complete design row and a known subject; X values need only the
            // former.
            if (random && sj >= 0) {
                random_design_row(ctx, d->random, walk.record(), z.data());
                for (int32_t j = 0; j < std::min(s.z_count, z_count); ++j) zv[j] = z[size_t(j)];
            }
        }
        // A failed write ends the group at once, and the tables of names are then skipped too.
        if (hostOutRecordRelease(s.record, 0, nullptr) != 0) return 0;
    }
    if (!walk.failed() && s.options.names && s.options.x) write_column_names(ctx, s.names, s.x_count);
    // The names hold the X block first, so the Z names start at s.x_count.
    if (!walk.failed() && s.options.names && s.options.z && s.z_count > 0 &&
        s.names.size() >= size_t(s.x_count + s.z_count))
        write_random_column_names(
            ctx, std::vector<std::string>(s.names.begin() + s.x_count, s.names.begin() + s.x_count + s.z_count));
    return 0;
}

void write_column_names(PelFitContext* ctx, const std::vector<std::string>& names, int32_t x_count) {
    PelLabelArea* a = label_area(ctx);
    if (a == nullptr) return;
    // A zero width means the label columns have not been measured yet; this must be done before
    // the effect width is read below.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    // Names exist only for the columns of the definition, so the smaller count bounds every access
    // to them.
    const int32_t p = std::min(a->design_columns, x_count);
    int32_t name_width = 1;
    for (int32_t k = 0; k < p; ++k) name_width = std::max(name_width, int32_t(names[size_t(k)].size()));
    const int32_t effect_width = std::max(a->effect_width_fixed, 1);
    char* effect = text_buffer(ctx, effect_width);
    char* name = text_buffer(ctx, name_width);
    int32_t column = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, kMsgFixedColumnNames, "ColumnNames", 0);
    tbl_add_int_column(out, &column, kMsgColumnHeader, "Column");
    tbl_add_text_column(out, effect_width, effect, kMsgEffectHeader, "Effect");
    add_level_columns(ctx, a);
    add_constructed_columns(ctx, a);
    tbl_add_text_column(out, name_width, name, kMsgNameHeader, "Name");
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.ColumnNames");
    // The cursor carries its position from row to row, so the columns must be visited in ascending
    // order from 0.
    LabelCursor cur{};
    for (int32_t r = 0; r < p; ++r) {
        // Comes before the copies, because the effect text is taken from the label area's name
        // buffer with the length returned here.
        const int32_t n = next_by_level_values(ctx, r, &cur);
        put_text(effect, effect_width, a->name_buffer, n);
        put_text(name, name_width, names[size_t(r)].data(), int32_t(names[size_t(r)].size()));
        column = r + 1;
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    // Released only after the table is closed, as its columns point to these buffers.
    release_block(effect);
    release_block(name);
}

}  // namespace ovr::peltrax
