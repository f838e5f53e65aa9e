/*
 * Reads a data set one observation at a time and hands its values to a level-table build through
 * callbacks. layout fixes the byte order of a record; open_record uses it to size the buffer and
 * declare the fields, and fetch_observation_values later walks the buffer in that same order, so
 * the two must change together. install_default_callbacks picks between a plain and a request form
 * of next and rewind. HostClassFormatting lets threads format CLASS values themselves, but it
 * takes effect only when fetch_observation_values is already the installed value callback, so the
 * defaults must be in place before it is constructed.
 */
#include "common/levelize/host_reading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/levelize/format_set.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

constexpr int32_t kSlot = 8;

// A context without a reader gives null here, which the next and rewind callbacks turn into a
// result of 0.
HostDataSet* data_set(LevelContext* ctx) { return ctx->reader ? ctx->reader->dataSet : nullptr; }

bool has_var(const ModelVarEntry& e) { return e.var != nullptr; }

// Bytes a raw value takes in the record: 8 for a number and at least 1 for text, so a declared
// length of 0 still takes a byte. layout and fetch_observation_values both rely on it. e.var is
// not tested here; has_var comes first.
int32_t raw_length(const ModelVarEntry& e) {
    return e.var->type == kHostVarNumeric ? kSlot : std::max(e.var->length, 1);
}

// Bytes of the record in layout order; with declare, the fields are declared too.
int64_t layout(LevelContext* ctx, bool formatted, void* record) {
    // open_record calls this twice: with a null record to add up the lengths, then with the open
    // record to declare fields at the same offsets. For two continuous variables, one response, no
    // extras, weights or frequency, and one numeric CLASS variable of level width 12, the plain
    // record takes 16 + 8 + 8 + 8 + 8 = 48 bytes and the formatted one 60.
    ModelDesc* m = ctx->model;
    int64_t at = 0;
    auto field = [&](const HostVarDescriptor* v, int32_t length, int32_t kind) {
        if (record && v && v->var_number > 0)
            hostRecordGetValue(record, v->var_number, at, nullptr, length, kind, 0, 0);
        // The offset moves on even when nothing is declared, so an absent variable leaves a gap
        // and later fields stay where fetch_observation_values looks for them.
        at += length;
    };
    for (const ModelVarEntry& v : m->cont_vars) field(v.var, kSlot, kHostFieldStored);
    if (ctx->extraVarB) field(ctx->extraVarB->var, kSlot, kHostFieldStored);
    for (int32_t r = 0; r < ctx->responseCount; ++r) {
        const HostVarDescriptor* v = ctx->responses[r].var;
        // A character response is passed as null: its 8 bytes are kept, but no field is declared
        // to fill them.
        field(v && v->type == kHostVarNumeric ? v : nullptr, kSlot, kHostFieldStored);
    }
    if (ctx->extraVarA) field(ctx->extraVarA->var, kSlot, kHostFieldStored);
    if (ctx->extraVarC) field(ctx->extraVarC->var, kSlot, kHostFieldStored);
    if (formatted)
        for (const ModelVarEntry& e : m->class_vars)
            if (has_var(e)) field(e.var, e.level_width, kHostFieldFormatted);
    if (ctx->weightCount > 0)
        for (int32_t w = 0; w < ctx->weightCount; ++w)
            field(ctx->weights[w].var, kSlot, kHostFieldStored);
    else
        at += kSlot;
    field(ctx->freqVar ? ctx->freqVar->var : nullptr, kSlot, kHostFieldStored);
    for (const ModelVarEntry& e : m->class_vars)
        if (has_var(e)) field(e.var, raw_length(e), kHostFieldStored);
    return at;
}

// Issues the message at most once per variable, because the mark lives in the model entry and is
// shared by both records. With the plain record, character variables are passed over. If either
// the catalogue or the number is 0, both are replaced by the default pair.
void warn_truncation(ModelVarEntry& e, bool formatted) {
    if (e.truncation_warned || !e.var) return;
    if (!formatted && e.var->type != kHostVarNumeric) return;
    if (natural_width(e.var) <= e.level_width) return;
    int32_t cat = e.truncation_catalogue, num = e.truncation_number;
    if (cat == 0 || num == 0) {
        cat = kCatLevel;
        num = kMsgTruncated;
    }
    issue_message_name_int(cat, num, std::string(e.var->name, size_t(e.var->name_length)),
                           e.level_width);
    e.truncation_warned = 1;
}

// Sizes, allocates and declares one of the two records; the references let the same code fill the
// reader's formatted or plain pair. Level widths and the weight count must be settled by now,
// because the offsets are fixed in the declared fields, and a later change would make the fetch
// read at other places than the host fills.
void open_record(LevelContext* ctx, bool formatted) {
    LevelReader* r = ctx->reader;
    void*& record = formatted ? r->formattedRecord : r->plainRecord;
    void*& buffer = formatted ? r->formattedBuffer : r->plainBuffer;
    int64_t length = layout(ctx, formatted, nullptr);
    if (buffer) pool_release(procedure_pool(), buffer);
    // Zeroed because the layout has undeclared gaps that the fetch still reads, such as the
    // frequency slot when there is no frequency variable.
    buffer = pool_allocate(procedure_pool(), std::max<int64_t>(length, kSlot), kPoolZeroed);
    if (buffer == nullptr) hostExitStep(kStepNoMemory, 0);
    // An upper bound on the declarations: CLASS variables count twice, for the formatted and the
    // raw value, and the 5 covers the three extra variables and the frequency with one to spare.
    int32_t fields = int32_t(ctx->model->cont_vars.size() + ctx->model->class_vars.size() * 2) +
                     ctx->responseCount + ctx->weightCount + 5;
    if (hostRecordOpen(r->dataSet, fields, &record) != 0 || record == nullptr) hostExitStep(kStepError, 0);
    for (ModelVarEntry& e : ctx->model->class_vars) {
        if (!e.var) continue;
        if (formatted) hostExt39Slot3(r->dataSet, kHostPrepareVariables, &e.var->var_number, 1);
        warn_truncation(e, formatted);
    }
    layout(ctx, formatted, record);
    hostRecordClose(record);
}

}  // namespace

int32_t read_next_observation(LevelContext* ctx) {
    HostDataSet* ds = data_set(ctx);
    if (!ds) return 0;
    return next_data_set_observation(ds) ? 1 : 0;
}

// The block is zeroed and just its head is filled in. The host call's 0 becomes a 1 here, the
// reverse of its own convention.
int32_t read_next_observation_by_request(LevelContext* ctx) {
    HostDataSet* ds = data_set(ctx);
    if (!ds) return 0;
    alignas(8) unsigned char block[kHostDataRequestLongSize] = {};
    auto* head = reinterpret_cast<HostDataRequest*>(block);
    head->data_set = ds;
    head->code = kHostRequestNext;
    return hostExt212Slot12(block, ds) == 0 ? 1 : 0;
}

int32_t context_rewind(LevelContext* ctx) {
    HostDataSet* ds = data_set(ctx);
    if (!ds) return 0;
    return hostDataSetRewind(ds, kHostRewindGroup) != 0 ? 1 : 0;
}

int32_t context_rewind_request(LevelContext* ctx) {
    HostDataSet* ds = data_set(ctx);
    if (!ds) return 0;
    alignas(8) unsigned char block[kHostDataRequestLongSize] = {};
    auto* head = reinterpret_cast<HostDataRequest*>(block);
    head->data_set = ds;
    head->code = kHostRequestRewind;
    hostExt212Slot18(block, ds);
    return 0;
}

// Needs ctx->reader. The plain record is opened in either case, and a record that is already open
// is left alone, so repeated calls do no extra work.
void open_observation_records(LevelContext* ctx, bool formatted) {
    if (formatted && !ctx->reader->formattedRecord) open_record(ctx, true);
    if (!ctx->reader->plainRecord) open_record(ctx, false);
}

// Loads the current observation into the record buffer, then walks it with a running offset and
// copies out what the letters asked for. Values nobody asked for are still stepped over, since
// later offsets depend on them. The extra variables are stored in the context whatever the letters
// say.
int32_t fetch_observation_values(LevelContext* ctx, const char* letters, ...) {
    va_list args;
    va_start(args, letters);
    LetterRequest q = take_letter_pointers(letters, args);
    va_end(args);
    // wantFormatted selects the formatted record even when the letters do not ask for it. That
    // record also holds the raw values, so the other letters are served from it just as well.
    bool formatted = q.formatted || ctx->wantFormatted;
    // Must come before the records are opened, because the weight count decides their layout.
    normalise_weight_count(ctx);
    LevelReader* r = ctx->reader;
    if ((formatted && !r->formattedRecord) || !r->plainRecord)
        open_observation_records(ctx, formatted);
    void* record = formatted ? r->formattedRecord : r->plainRecord;
    char* buf = static_cast<char*>(formatted ? r->formattedBuffer : r->plainBuffer);
    auto* handle = static_cast<HostRecordHandle*>(record);
    if (handle && (handle->flags & kHostRecordOwnRoutine) && handle->routine)
        handle->routine(handle, buf);
    else
        hostRecordLoad(record, buf);
    ModelDesc* m = ctx->model;
    int64_t at = 0;
    auto number = [&]() {
        double x;
        // Copied rather than read through a cast: after formatted values of odd width, a number
        // can start at an unaligned offset.
        std::memcpy(&x, buf + at, 8);
        at += kSlot;
        return x;
    };
    for (size_t j = 0; j < m->cont_vars.size(); ++j) {
        double x = number();
        if (q.z) q.z[j] = x;
    }
    if (ctx->extraVarB) ctx->extraVarB->value = number();
    for (int32_t k = 0; k < ctx->responseCount; ++k) {
        double x = number();
        if (q.y) q.y[k] = x;
    }
    if (ctx->extraVarA) ctx->extraVarA->value = number();
    if (ctx->extraVarC) ctx->extraVarC->value = number();
    if (formatted)
        for (size_t i = 0; i < m->class_vars.size(); ++i) {
            const ModelVarEntry& e = m->class_vars[i];
            if (!has_var(e)) continue;
            // The c pointers go by position in class_vars, absent variables included, and a null
            // pointer skips its variable.
            if (q.c && q.c[i]) std::memcpy(q.c[i], buf + at, size_t(e.level_width));
            at += e.level_width;
        }
    if (ctx->weightCount == 0) {
        at += kSlot;
    } else {
        std::vector<double> w(static_cast<size_t>(ctx->weightCount));
        for (double& x : w) x = number();
        if (q.w) *q.w = average_weights(w.data(), ctx->weightCount);
    }
    double f = number();
    // The slot is read in any case to keep the offset in step, but without a frequency variable
    // the caller's value stays as it was.
    if (q.f && ctx->freqVar) *q.f = f;
    // Unlike c, the u and b arrays are packed by type. For CLASS variables that are character,
    // numeric, character, u[0] is the second variable and b[0] and b[1] are the first and third.
    // Each counter moves on even when its letter was not asked for.
    if (q.u || q.b) {
        size_t nu = 0, nb = 0;
        for (const ModelVarEntry& e : m->class_vars) {
            if (!has_var(e)) continue;
            int32_t len = raw_length(e);
            if (e.var->type == kHostVarNumeric) {
                if (q.u) std::memcpy(&q.u[nu], buf + at, 8);
                ++nu;
            } else {
                if (q.b) {
                    uint32_t n = std::min<uint32_t>(q.b[nb].length, uint32_t(len));
                    std::memcpy(q.b[nb].buffer, buf + at, n);
                }
                ++nb;
            }
            at += len;
        }
    }
    return 1;
}

// Fills just the null slots, so callbacks set earlier stay. Both the rewind and the next default
// follow the same request flag, which keeps them a matching pair.
void install_default_callbacks(LevelContext* ctx) {
    bool byRequest = ctx->model && (ctx->model->model_flags & kModelReadByRequest);
    if (!ctx->rewind) ctx->rewind = byRequest ? context_rewind_request : context_rewind;
    if (!ctx->nextObservation)
        ctx->nextObservation = byRequest ? read_next_observation_by_request : read_next_observation;
    if (!ctx->observationValues) ctx->observationValues = fetch_observation_values;
}

namespace {
// Process-wide, so a new formatting object differs from an earlier one even if it is built at the
// same address. The first object gets 1, so a thread's initial 0 matches none.
std::atomic<uint64_t> g_formattingGeneration{0};
}  // namespace

HostClassFormatting::HostClassFormatting(LevelContext* ctx) : ctx_(ctx) {
    ModelDesc* m = ctx->model;
    HostDataSet* ds = data_set(ctx);
    if (!ctx->useThreads || ctx->formatValue || ctx->threadCount <= 0 || !ds || !m ||
        m->class_vars.empty() || ctx->observationValues != fetch_observation_values)
        return;
    std::vector<int32_t> numbers;
    for (const ModelVarEntry& e : m->class_vars) {
        // One unusable variable cancels the whole set: format takes classIndex as a position in
        // this list, so leaving out an entry would shift those after it.
        if (!e.var || e.var->var_number < 1) return;
        numbers.push_back(e.var->var_number);
    }
    int32_t status = 0;
    set_ = create_format_set(ds, numbers.data(), int32_t(numbers.size()), 2 * ctx->threadCount,
                             &status, kWidthOfFormat);
    if (!set_) return;
    generation_ = ++g_formattingGeneration;
    ctx->formatValue = &HostClassFormatting::format;
    ctx->formatState = this;
}

// Only an object that installed itself clears the context's slots, and it does so before the set
// goes. Workers must have stopped formatting by then, since their thread-local readers point into
// the set.
HostClassFormatting::~HostClassFormatting() {
    if (!set_) return;
    ctx_->formatValue = nullptr;
    ctx_->formatState = nullptr;
    free_format_set(&set_);
}

// Formats through the calling worker's reader; the text is left-justified as
// the formatted values the data set itself gives.
int32_t HostClassFormatting::format(void* state, int32_t classIndex, double number,
                                    const char* bytes, uint32_t length, char* out, int32_t width) {
    auto* self = static_cast<HostClassFormatting*>(state);
    // Each thread keeps one reader per object, so two threads do not share its buffers. A
    // different generation means the remembered reader belongs to an earlier object, and the
    // thread draws a new number. Readers are not handed back, so a thread that draws past
    // readerCount gets kFormatValueNoSet.
    thread_local uint64_t generation = 0;
    thread_local FormatReader* reader = nullptr;
    if (generation != self->generation_) {
        int32_t r = self->nextReader_.fetch_add(1);
        if (r >= self->set_->readerCount) return kFormatValueNoSet;
        reader = &self->set_->readers[r];
        generation = self->generation_;
    }
    FormatSet* s = self->set_;
    if (classIndex < 0 || classIndex >= s->variableCount) return kFormatValueBadIndex;
    bool numeric = s->types[classIndex] == kHostVarNumeric;
    if (numeric) {
        reader->number = number;
    } else {
        reader->rawLength = int32_t(std::min<uint32_t>(length, uint32_t(s->largestRawLength)));
        if (reader->rawLength > 0) std::memcpy(reader->rawBuffer, bytes, size_t(reader->rawLength));
    }
    int32_t rc = format_class_value(reader, classIndex);
    if (rc != kFormatValueOk) return rc;
    int32_t from = 0;
    if (numeric)
        while (from < reader->outputLength && reader->output[from] == ' ') ++from;
    // For a number whose output is six blanks and "12.5", with width 6, from is 6 and n is 4, so
    // out becomes "12.5" and two blanks. Output of blanks alone gives n = 0 and an all-blank
    // result.
    int32_t n = std::min(reader->outputLength - from, width);
    std::memset(out, ' ', size_t(width));
    std::memcpy(out, reader->output + from, size_t(n));
    return kFormatValueOk;
}

}  // namespace ovr::levelize
