// The sweep services of KORVEL: every inversion or solve of a packed
// symmetric matrix by sweeping goes through kor_sweep_packed_threaded.
//
// A range of pivots [f, f+k) of a packed matrix of order n is swept; each
// pivot's mark in the pivot string ends '1' when swept and '0' when singular,
// and the row and column of a singular pivot are zeroed. The result is the
// number of pivots swept; on request the log-determinant of the swept pivots
// (the sum of log|d| of each pivot's value when it was swept).
//
// The tolerance is relative: a pivot whose diagonal d0 before the sweep has
// |d0| > t is tested against t|d0|, any other against t; with flag 0 the
// tolerance is negated (negative pivots are then taken, as the sweep service
// defines). Large matrices go to the host's sweep extension, which runs on its
// own threads; the matrix is then scaled to a unit diagonal on the pivots of
// the range around the job, so that the extension's absolute test decides as
// the serial road does, and both roads give the same rank and log-determinant.
#pragma once

#include <cstdint>

struct KorFitContext;

// Where the threaded road is taken: the host sweep extension object (null
// when not loaded) and the order from which it is used.
struct KorSweepBinding {
    void* extension = nullptr;
    int32_t threaded_order = 500;
};

// Context of the worker the extension calls once per pivot.
struct SweepWorkerContext {
    double* matrix;
    double* log_det;  // may be null
    int32_t* count;
    const double* scale;  // unit-diagonal scale of the pivots (indexed by row), may be null
};

// The sweep on the binding's road. work holds n doubles for the host sweep,
// diag n doubles for the initial diagonal (and the scale on the threaded road).
int32_t kor_sweep_packed_with(const KorSweepBinding& binding, double* A, int32_t f, int32_t k,
                              int32_t n, char* pivots, double* work, double* diag, double t,
                              double* log_det, int32_t flag);

// The fit context's road: its sweep extension and THREADEDSWEEP order.
int32_t kor_sweep_packed_threaded(KorFitContext* ctx, double* A, int32_t f, int32_t k, int32_t n,
                                  char* pivots, double* work, double* diag, double t,
                                  double* log_det, int32_t flag);

// The serial road alone.
int32_t sweep_packed_logdet(double* A, int32_t f, int32_t k, int32_t n, char* pivots, double* work,
                            double* diag, double t, double* log_det, int32_t flag);

// Called by the extension before each pivot: mark '0' for a pivot that it
// sweeps, whose log|diagonal| (unscaled) is added and which is counted.
void kor_sweep_worker(void* context, int32_t pivot, char mark);
