// The BY group's utility files: UTDATA (one fixed-length record of doubles
// per observation, subject runs first), UTRAW (one packed [X Z y]'W[X Z y]
// record per subject) and UTOBS (the UTDATA position of each observation in
// input order). Created by the first BY group that needs them, rewritten by
// later ones, closed by the clean-up.
#pragma once

#include <cstdint>

#include "korvel/records/kor_fit_context.h"

// Kind codes of the description record.
inline constexpr int16_t kKorUtilKindData = 7;
inline constexpr int16_t kKorUtilKindWork = 6;

// Creates the file of `slot` ("UTDATA" ...) or positions an existing one for
// rewriting. A failing request ends the step (337/290, the host's code
// reported, status at least 1012); false then.
bool kor_util_open(KorFitContext* ctx, KorUtilFile** slot, const char* name, int16_t kind);
// Writes or reads `bytes` at byte `offset`; a failure ends the step as above.
bool kor_util_write(KorFitContext* ctx, KorUtilFile* file, double offset, const void* data, int64_t bytes);
bool kor_util_read(KorFitContext* ctx, KorUtilFile* file, double offset, void* data, int64_t bytes);
// Closes (and deletes) the file of `slot`, when there is one, and clears it.
void kor_util_close(KorUtilFile** slot);
// Closes the three files (safe when they were never made, and twice).
void kor_util_close_all(KorFitContext* ctx);
