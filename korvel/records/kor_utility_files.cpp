// Requests on the set-up's utility files, each checked: a failure is reported
// with the host's own code and ends the step with an error status (the raw
// code may be negative, so it is never the step's status itself).
#include "korvel/records/kor_utility_files.h"

#include <algorithm>
#include <cstring>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"
#include "korvel/records/kor_message_numbers.h"

namespace {

// Byte position inside UtilFileSpec at which kor_util_open stores the two bytes of the kind.
constexpr size_t kKindOffset = 48;

HostUtilFile* host_file(KorUtilFile* f) { return reinterpret_cast<HostUtilFile*>(f); }

// Returns false in every case, so callers can write `r == 0 || util_failure(...)` and the report
// runs just when r is not 0. The max keeps a higher status that was set earlier.
bool util_failure(KorFitContext* ctx, int32_t code) {
    hostIssueMessage(kCatalogueKorvel, kormsg::kUtilityFile);
    hostReportReturnCode(0, code);
    ctx->run_status = std::max(ctx->run_status, kStepError);
    hostExitStep(ctx->run_status, 0);
    return false;
}

}  // namespace

bool kor_util_open(KorFitContext* ctx, KorUtilFile** slot, const char* name, int16_t kind) {
    // A file already in the slot is kept and positioned for rewriting; `name` and `kind` are not
    // looked at then.
    if (*slot) {
        const int32_t r = hostUtilSeek(host_file(*slot), kUtilSeekRewrite);
        return r == 0 || util_failure(ctx, r);
    }
    char member[8];
    // The member name is blank-padded to eight characters with no terminator: "UTRAW" gets three
    // blanks, and a longer name is cut at eight.
    std::memset(member, ' ', sizeof member);
    std::memcpy(member, name, std::min(std::strlen(name), sizeof member));
    UtilFileSpec spec;
    fill_util_file_spec(&spec, member);
    std::memcpy(spec.library, "WORK    ", sizeof spec.library);
    std::memcpy(reinterpret_cast<char*>(&spec) + kKindOffset, &kind, sizeof kind);
    HostUtilFile* f = nullptr;
    const int32_t r = hostUtilCreate(&f, &spec, kind);
    // Success is judged by the masked bits, so r need not be 0. The slot is filled after this test
    // and stays null on failure.
    if ((uint32_t(r) & kUtilCreateOkMask) != kUtilCreateOk || !f) return util_failure(ctx, r);
    *slot = reinterpret_cast<KorUtilFile*>(f);
    return true;
}

bool kor_util_write(KorFitContext* ctx, KorUtilFile* file, double offset, const void* data, int64_t bytes) {
    // The write runs after a successful seek only, so r holds the code of the first request that
    // failed.
    int32_t r = hostUtilSeek(host_file(file), offset);
    if (r == 0) r = hostUtilWrite(host_file(file), data, bytes);
    return r == 0 || util_failure(ctx, r);
}

bool kor_util_read(KorFitContext* ctx, KorUtilFile* file, double offset, void* data, int64_t bytes) {
    int32_t r = hostUtilSeek(host_file(file), offset);
    if (r == 0) r = hostUtilRead(host_file(file), data, bytes);
    return r == 0 || util_failure(ctx, r);
}

void kor_util_close(KorUtilFile** slot) {
    if (*slot) hostUtilClose(host_file(*slot), kUtilCloseDelete);
    *slot = nullptr;
}

void kor_util_close_all(KorFitContext* ctx) {
    for (KorUtilFile** f : {&ctx->utdata_file, &ctx->utraw_file, &ctx->utobs_file}) kor_util_close(f);
}
