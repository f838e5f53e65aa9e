// The run-time table layer of KORVEL: one output manager per invocation and
// tables whose columns are bound to the producer's buffers. Several tables
// may be open at once; each table call names its table.
//
// A table's life: kor_tbl_new_table, column definitions, kor_tbl_end_columns,
// kor_tbl_bind_template, then per row fill the buffers and kor_tbl_emit_row,
// finally kor_tbl_close_table (which publishes it and forgets it).
#pragma once

#include <vector>

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "korvel/records/kor_fit_context.h"

struct KorTable {
    OutputObject* object = nullptr;
    void* published = nullptr;  // template handle returned by the bind
};

struct KorTableWriter {
    OutputObject* root;     // filled by hostOutputInit
    OutputObject* manager;  // the procedure's output manager
    KorTable* table;        // the most recently created table still open, or null
    void* published;        // handle of the last bound template
    double* iter_row;       // 4 doubles: iteration-history row
    uint8_t iter_open;
    KorTable current;       // storage of the table made by kor_tbl_new_table
};

// Creates the writer (procedure pool) and its output manager.
KorTableWriter* kor_tbl_open(KorFitContext* ctx);

// A new table named `name`; its label is `label` when given, else catalogue
// message `label_message`. The table becomes the writer's current table.
KorTable* kor_tbl_new_table(KorTableWriter* w, const char* label, int32_t label_message,
                            const char* name);
void kor_tbl_add_text_column(KorTableWriter* w, KorTable* t, int32_t width, char* buffer,
                             int32_t header_message, const char* name);
void kor_tbl_add_num_column(KorTableWriter* w, KorTable* t, double* buffer, int32_t header_message,
                            const char* name);
// A numeric column headed by message `header_message` formatted with one
// integer argument (for example "Col3"); the template column name is the
// family of columns it belongs to ("Col").
// With `decimals` 0 or more the column shows that many decimals (a w.d
// format wide enough for the largest cell), so that a family of columns
// lines up as one matrix.
void kor_tbl_add_num_column_t(KorTableWriter* w, KorTable* t, double* buffer, int32_t header_message,
                              int32_t argument, const char* name, const char* template_column,
                              int32_t decimals = -1, int32_t width = 0);
// The decimals a matrix of n values shows when its columns share one format:
// as many as its cells need within 8 significant digits of its largest
// magnitude; -1 when the values call for the exponent form (or are all
// missing), and then the columns keep the default look.
int32_t kor_matrix_decimals(const double* values, int64_t n, int32_t* width);
// The formats of the n columns of a symmetric matrix (packed, lower
// triangle by rows, order n) shown as a table: each column the decimals of
// kor_matrix_decimals over its own cells; a column of whole numbers (of
// zeros, the column of an aliased parameter, or its column of CorrB with the
// 1 on the diagonal) takes the most decimals of the others, so that its
// cells line up with theirs.
void kor_matrix_column_formats(const double* packed, int32_t n, std::vector<int32_t>* decimals,
                               std::vector<int32_t>* widths);
// A column headed by the text `header`: numeric (`buffer` a double) when
// `width` is 0, else text of `width` characters.
void kor_tbl_add_titled_column(KorTableWriter* w, KorTable* t, int32_t width, void* buffer, const char* header,
                               const char* name);
void kor_tbl_add_int_column(KorTableWriter* w, KorTable* t, int32_t* buffer, int32_t header_message,
                            const char* name);
void kor_tbl_end_columns(KorTableWriter* w, KorTable* t);
void kor_tbl_bind_template(KorTableWriter* w, KorTable* t, const char* path);
void kor_tbl_emit_row(KorTableWriter* w, KorTable* t);
// Closes and publishes the table; nothing for a null or already closed table.
void kor_tbl_close_table(KorTableWriter* w, KorTable* t);

// MAKE: every table named `name` (`length` characters) published from now
// on adds its rows to the output data set `data`.
void kor_tbl_make_output(KorTableWriter* w, const char* name, int32_t length, HostDataSet* data);

// The ConvergenceStatus table of a fit with convergence code `code`.
void kor_convergence_status_table(KorFitContext* ctx, int32_t code);

// Formats catalogue-337 message `number` (with up to two integer arguments)
// into buf, blank-padded to `width`; returns the text's length.
int32_t kor_format_message(char* buf, int32_t width, int32_t number);
