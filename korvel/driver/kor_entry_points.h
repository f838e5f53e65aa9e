// The one table through which the KORVEL driver and set-up reach the
// subsystems built on top of them: the estimation, the inference and output,
// the influence diagnostics, the posterior sampling and the matrix library.
//
// How it works
// - The driver never calls those subsystems by name: it calls
//   kor_entry_points().<entry>(...). kor_entry_points.cpp fills the table once;
//   each entry names either the subsystem's real routine or a stand-in of
//   kor_entry_standins.cpp.
// - When a subsystem lands, its issue points its entries at its own routines
//   in kor_entry_points.cpp and deletes the stand-ins it replaces; the driver
//   does not change. The signatures of kor_entry_table.h are the contract.
// - Tests may swap single entries (the table is writable) and must restore it
//   with kor_reset_entry_points().
// - The stages reach the table through the fit context's `entry_points`,
//   which the driver sets to this table when an invocation starts: the
//   estimation loads its rows and factors V_i through it.
//
// Bound today: the estimation's fit (covariance parameters, derivatives,
// sweeps), the fit statistics and the solution of the fixed effects, the
// matrix library's handle and packed Cholesky, the posterior sampling.
// The stand-ins still in use:
// - the other inference and the influence entries do nothing and return 0.
#pragma once

#include "korvel/records/kor_entry_table.h"

// The table in use (writable for tests).
KorEntryPoints& kor_entry_points();
// Puts every entry back to its built-in routine.
void kor_reset_entry_points();
// The built-in table (real routines where they exist, stand-ins elsewhere).
const KorEntryPoints& kor_builtin_entry_points();
