// The design-matrix data set of the PROC statement's OUTDESIGN= option and
// its ColumnNames table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"

namespace ovr::peltrax {

struct PelFitContext;

// The message of a variable the host renamed on definition (data set, new name).
inline constexpr int32_t kCatalogueDataSetNames = 208;
inline constexpr int32_t kMsgVariableRenamed = 148;
// hostDefineOutVar flags of the design-matrix and subject-gradient data sets.
inline constexpr int32_t kHostOutDesignForm = 4129;

// OUTDESIGN(X[=prefix] Z[=prefix] NOMISS NOVAR NAMES)=data-set.
struct DesignOptions {
    bool requested = false;  // a data set is named
    bool x = true;           // neither X nor Z: both
    bool z = true;
    bool nomiss = false;     // observations outside the fit get no row
    bool novar = false;      // copy only the BY and SUBJECT= variables
    bool names = false;      // print the ColumnNames table
    std::string x_prefix = "_X";
    std::string z_prefix = "_Z";
};

DesignOptions design_options(const abi::StatementNode* proc);

// One row per observation of the group (variables defined on the first
// call): the copied input variables, "_SubjectID_" with a SUBJECT= effect
// (missing when the observation's subject was not fitted), the X columns
// (every design column, singular ones too; missing when the observation's
// design values are missing), the Z columns of its subject. Always 0.
int32_t write_design_data_set(PelFitContext* ctx);

// The ColumnNames table of the fixed-effects columns: per design column its
// number, effect, CLASS levels and the data set's name of it.
void write_column_names(PelFitContext* ctx, const std::vector<std::string>& names, int32_t x_count);

}  // namespace ovr::peltrax
