// The neighbours of the covariance structures: the matrix library's packed
// sweep and packed Cholesky, the table layer, the host's messages and the
// procedure pool.
#include "korvel/covariance/kor_cov_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/effects/model_desc.h"

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "korvel/matrix/kor_matlib_entries.h"
#include "korvel/matrix/kor_sweep_packed.h"
#include "korvel/records/kor_table_writer.h"

namespace {

// Collects the matrix library, host and table-writer routines behind one table of function
// pointers, which callers reach through kor_cov_services(). The adapters below drop, reorder or
// add arguments to fit the table's signatures, and supply catalogue 337 to the message calls. The
// table-layer adapters keep no state of their own: after tbl_new_table, each call works on
// whatever table the writer holds at that moment. Stopping the step is one of the entries too, so
// the size check at the end goes through the table rather than straight to the host.
constexpr std::int32_t kCatalogue = 337;

// The level text of combination `level` of an effect: the texts of its CLASS
// variables joined by blanks, or the number from 1 when it has none.
std::int32_t level_label(char* buffer, std::int32_t size, const ovr::effects::ModelDesc* model,
                         std::int32_t effect, std::int32_t level, std::int32_t) {
    if (size <= 0) return 0;
    // The copy at the end writes no terminator, so the rest of the buffer stays blank and callers
    // must go by the returned length.
    std::memset(buffer, ' ', static_cast<std::size_t>(size));
    std::string text;
    if (model != nullptr && effect >= 0 && std::size_t(effect) < model->effects.size()) {
        const ovr::effects::EffectEntry& e = model->effects[std::size_t(effect)];
        const std::int32_t nc = e.class_count();
        for (std::int32_t v = 0; v < nc; ++v) {
            // The level table holds nc entries per level, one for each CLASS variable: with nc =
            // 2, variable 1 of level 3 is entry 3 * 2 + 1 = 7.
            const std::int64_t at = std::int64_t(level) * nc + v;
            // A level outside the table ends the loop, while an unknown variable or level number
            // below skips only that one variable's text.
            if (level < 0 || at >= std::int64_t(e.level_table.size())) break;
            const std::int32_t l = e.level_table[std::size_t(at)];
            const std::int32_t var = e.class_vars[std::size_t(v)];
            const auto& cv = model->class_vars;
            if (var < 0 || std::size_t(var) >= cv.size() || l < 0 ||
                std::size_t(l) >= cv[std::size_t(var)].level_texts.size())
                continue;
            text += (text.empty() ? "" : " ") + cv[std::size_t(var)].level_texts[std::size_t(l)];
        }
    }
    // Also reached when the model is null, the effect is out of range or no level text was found;
    // level 0 then prints as 1.
    if (text.empty()) return hostFormat(buffer, size, "%d", level + 1);
    // Longer texts are cut to size - 1 characters, so a buffer of size 1 yields length 0.
    const std::int32_t n = std::min<std::int32_t>(std::int32_t(text.size()), size - 1);
    std::memcpy(buffer, text.data(), std::size_t(n));
    return n;
}

// Reads only the argument fields that the given message takes, so a caller fills just those;
// numbers that fall to the default read none and may come with zeroed arguments.
[[noreturn]] void host_stop(std::int32_t number, std::int32_t status, const KorCovMessageArgs* a) {
    switch (number) {
        case kMsgGdataMissingVariable:
        case kMsgLdataMissingVariable:
            hostIssueMessage(kCatalogue, number, a->i);
            break;
        case kMsgNotNumeric:
            hostIssueMessage(kCatalogue, number, a->text_length, a->text, a->option);
            break;
        case kMsgCannotPrepare:
        case kMsgMissingValue:
        case kMsgEstimateMissing:
        case kMsgTooFewObservations:
            hostIssueMessage(kCatalogue, number, a->option);
            break;
        case kMsgMaternFailed:
            hostIssueMessage(kCatalogue, number, a->g[0], a->g[1]);
            break;
        default:
            hostIssueMessage(kCatalogue, number);
            break;
    }
    hostExitStep(status, 0);
    std::abort();
}

// Callers need no null test, because a failed allocation ends the step here. Blocks belong to the
// procedure pool and go back through host_release.
void* host_allocate(std::int64_t bytes) {
    void* block = pool_allocate(procedure_pool(), bytes, 0x3004);
    if (block == nullptr) hostExitStep(kStatusNoMemory, 0);
    return block;
}

void host_release(void* block) { pool_release(procedure_pool(), block); }

// The table layer; the table is the writer's current one.
KorTableWriter* writer(void* w) { return static_cast<KorTableWriter*>(w); }

void new_table(void* w, const char* title, std::int32_t length, const char* name, std::int32_t) {
    // The title arrives with a counted length, so it is copied into a block one byte longer and
    // terminated before the writer sees it.
    char* label = static_cast<char*>(host_allocate(length + 1));
    std::memcpy(label, title, static_cast<std::size_t>(length));
    label[length] = '\0';
    kor_tbl_new_table(writer(w), label, 0, name);
    host_release(label);
}
void num_column(void* w, double* buffer, std::int32_t header, const char* name) {
    kor_tbl_add_num_column(writer(w), writer(w)->table, buffer, header, name);
}
// The header text is not passed on; the writer gets only the header number and its argument.
void num_column_t(void* w, double* buffer, const char*, std::int32_t header, std::int32_t argument,
                  const char* name, const char* template_column) {
    kor_tbl_add_num_column_t(writer(w), writer(w)->table, buffer, header, argument, name,
                             template_column);
}
void end_columns(void* w) { kor_tbl_end_columns(writer(w), writer(w)->table); }
void bind_template(void* w, const char* path) { kor_tbl_bind_template(writer(w), writer(w)->table, path); }
void emit_row(void* w) { kor_tbl_emit_row(writer(w), writer(w)->table); }
void close_table(void* w) { kor_tbl_close_table(writer(w), writer(w)->table); }

std::int32_t host_format_message(char* buffer, std::int32_t size, std::int32_t number,
                                 std::int32_t length, const char* text) {
    return hostFormatMessage(buffer, size, kCatalogue, number, length, text);
}

// One instance serves the whole program: an entry replaced through the pointer from
// kor_cov_services() stays replaced for later callers until it is set back.
KorCovServices g_services = kor_cov_default_services();

}  // namespace

KorCovServices kor_cov_default_services() {
    KorCovServices s{};
    s.sweep_packed_threaded = kor_sweep_packed_threaded;
    s.packed_cholesky = kor_packed_cholesky;
    s.effect_level_label = level_label;
    s.stop = host_stop;
    s.tbl_new_table = new_table;
    s.tbl_add_num_column = num_column;
    s.tbl_add_num_column_t = num_column_t;
    s.tbl_end_columns = end_columns;
    s.tbl_bind_template = bind_template;
    s.tbl_emit_row = emit_row;
    s.tbl_close_table = close_table;
    s.format_message = host_format_message;
    s.allocate = host_allocate;
    s.release = host_release;
    return s;
}

KorCovServices* kor_cov_services() { return &g_services; }

void kor_cov_check_packed_size(double n, std::int32_t status) {
    // Computed in double so that the product cannot overflow an integer first. Order 65535 gives
    // 2147450880 and passes; order 65536 gives 2147516416 and stops the step.
    if (0.5 * n * (n + 1.0) > 2147483647.0) {
        const KorCovMessageArgs args{};
        kor_cov_services()->stop(kMsgSizeBytes, status, &args);
    }
}
