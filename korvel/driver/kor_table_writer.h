// The run-time table layer of KORVEL: one output manager per invocation and
// tables whose columns are bound to the producer's buffers. Several tables
// may be open at once; each table call names its table.
//
// A table's life: kor_tbl_new_table, column definitions, kor_tbl_end_columns,
// kor_tbl_bind_template, then per row fill the buffers and kor_tbl_emit_row,
// finally kor_tbl_close_table (which publishes it and forgets it).
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "korvel/driver/kor_fit_context.h"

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
void kor_tbl_add_num_column_t(KorTableWriter* w, KorTable* t, double* buffer, int32_t header_message,
                              int32_t argument, const char* name, const char* template_column);
void kor_tbl_add_int_column(KorTableWriter* w, KorTable* t, int32_t* buffer, int32_t header_message,
                            const char* name);
void kor_tbl_end_columns(KorTableWriter* w, KorTable* t);
void kor_tbl_bind_template(KorTableWriter* w, KorTable* t, const char* path);
void kor_tbl_emit_row(KorTableWriter* w, KorTable* t);
// Closes and publishes the table; nothing for a null or already closed table.
void kor_tbl_close_table(KorTableWriter* w, KorTable* t);

// The ConvergenceStatus table of a fit with convergence code `code`.
void kor_convergence_status_table(KorFitContext* ctx, int32_t code);

// Formats catalogue-337 message `number` (with up to two integer arguments)
// into buf, blank-padded to `width`; returns the text's length.
int32_t kor_format_message(char* buf, int32_t width, int32_t number);
