// The observation records of a BY group in the utility files UTDATA and
// UTOBS.
//
// UTDATA record (`record_length` doubles): X (p) at 0; the Z part
// (`record_z_count`: each RANDOM structure's design columns) at p; the
// response at p + q; one R-side slot when there are REPEATED structures (the
// row's position among the REPEATED effect's columns, -1.0 when no column is
// exactly 1.0, 1.0 for the residual pseudo-effect); the covariates of
// LOCAL=EXP, then of LOCAL=QUAD; the RANDOM SP coordinates, then the
// REPEATED SP coordinates; the weight (WEIGHT only); the MODRES= value last
// (MODRES= only). The used observations take positions 0, 1, ... in subject order, so
// that each subject's records are one run; every other observation takes
// the last free position, filling the file from its end, and is marked
// excluded. UTOBS holds, for observation i in input order, its position as
// one double at byte 8 i.
#pragma once

#include <cstdint>

#include "korvel/records/kor_fit_context.h"

struct KorRecordSlots {
    int32_t response = 0;
    int32_t r_slot = -1;    // -1: no R-side slot
    int32_t local_exp = 0;  // LOCAL=EXP covariates
    int32_t local_quad = 0; // LOCAL=QUAD covariates
    int32_t local_add = 0;  // LOCAL=ADD covariates
    int32_t g_coords = 0;
    int32_t r_coords = 0;
    int32_t weight = -1;    // -1: no weight slot
    int32_t modres = -1;    // -1: no MODRES= slot
};

// The Z part of the record for the group's RANDOM structures and the record
// length; call once the structures' orders are known.
void kor_record_layout(KorFitContext* ctx);
KorRecordSlots kor_record_slots(const KorFitContext* ctx);
// The record slot of the first covariate of LOCAL= record `type`.
int32_t kor_local_slot(const KorRecordSlots& slots, uint32_t type);
// Places the group's observations and writes UTDATA (and UTOBS when output
// or influence diagnostics need it). 0, or the step has ended.
int32_t kor_write_observation_records(KorFitContext* ctx);
// The records from position `first` on when UTDATA is also held in memory
// (it fits the memory the host reports), else null.
const double* kor_observation_records_in_memory(KorFitContext* ctx, int32_t first);
// Reads the records at positions [first, first + n) into out
// (n x `record_length` doubles); false when the step has ended.
bool kor_read_observation_records(KorFitContext* ctx, int32_t first, int32_t n, double* out);
