// The PELTRAX output-table layer: one road to the host's output delivery for
// the procedure's own tables. A table writer creates a table, defines its
// columns over buffers of its own, ends the definitions, binds the stored
// template "Vell.Peltrax.<Table>", emits rows and closes the table.
#pragma once

#include <cstdint>
#include <string>

#include "common/host/abi/host_abi.h"

namespace ovr::peltrax {

struct PelFitContext;

// One output handle of an invocation.
struct OutputTableContext {
    OutputObject* root;       // filled by the host's output initialisation
    OutputObject* manager;    // made by tbl_create_manager
    OutputObject* table;      // the current table
    OutputObject* published;  // the published-output handle of the current table
    PelFitContext* owner;     // its compiled program is the context of a fatal exit
};

// Every failing request is reported and ends the step with its status.
void tbl_create_manager(OutputTableContext* h);
// Reads an integer property of the manager (the graphics switch is 1334).
int32_t tbl_manager_int_property(OutputTableContext* h, uint16_t property);
void tbl_new_output_object(OutputTableContext* h, OutputObject** out, const char* name, int32_t label_message);
// Label: text of `length` bytes with a "Title" attribute; no text and a
// positive number: that message, also as "Title"; a negative number: the
// message of its absolute value without "Title"; length 0: the text up to its
// zero, without "Title". Option -1 sets 332; another non-zero n sets 336 and 333.
void tbl_new_table(OutputTableContext* h, const char* label, int32_t length_or_message, const char* name,
                   int32_t option);
void tbl_set_int_attr(OutputTableContext* h, const char* name, int32_t value);
void tbl_set_text_attr(OutputTableContext* h, const char* name, const char* text, int32_t length);
void tbl_add_text_column(OutputTableContext* h, int32_t width, char* buffer, int32_t header_message,
                         const char* name);
// tbl_add_text_column printed only when print > 0 (kept in the table's data
// either way).
void tbl_add_text_column_shown(OutputTableContext* h, int32_t width, char* buffer, int32_t header_message,
                               const char* name, int32_t print);
// A text column whose header is a text of `header_length` bytes.
void tbl_add_text_column_titled(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                                int32_t header_length, const char* name);
// tbl_add_text_column_titled printed only when print > 0.
void tbl_add_text_column_titled_shown(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                                      int32_t header_length, const char* name, int32_t print);
// A numeric column whose header is a text of `header_length` bytes, following
// the template's column `template_column`.
void tbl_add_num_column_titled(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                               const char* name, const char* template_column);
void tbl_add_int_column(OutputTableContext* h, int32_t* buffer, int32_t header_message, const char* name);
void tbl_add_num_column(OutputTableContext* h, double* buffer, int32_t header_message, const char* name);
// tbl_add_num_column printed only when print > 0 (kept in the table's data
// either way).
void tbl_add_num_column_shown(OutputTableContext* h, double* buffer, int32_t header_message, const char* name,
                              int32_t print);
// A numeric column that follows the template's column `template_column`
// (matrix columns "Col1", "Col2", ... follow "Col"); header message with an
// int argument when `header_arg` >= 0.
void tbl_add_num_column_templated(OutputTableContext* h, double* buffer, int32_t header_message, int32_t header_arg,
                                  const char* name, const char* template_column);
// Sets property 310 of the current table to a string object.
void tbl_set_table_property(OutputTableContext* h, HostString* value);
// An attribute whose value is the caller's string object.
void tbl_set_value_attr(OutputTableContext* h, const char* name, HostString* value);

// The header of the columns below: the text of `header_length` bytes when
// given, else message `header_length` formatted with `message_arg`.
void tbl_add_text_column_t(OutputTableContext* h, int32_t width, char* buffer, const char* header,
                           int32_t header_length, const char* name, const char* template_column);
void tbl_add_int_column_t(OutputTableContext* h, int32_t* buffer, const char* header, int32_t header_length,
                          int32_t message_arg, const char* name, const char* template_column);
void tbl_add_num_column_t(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                          int32_t message_arg, const char* name, const char* template_column);
// A 32-bit integer column of kind 4 (format BEST8.).
void tbl_add_kind4_column(OutputTableContext* h, int32_t* buffer, int32_t header_message, const char* name);
// tbl_add_num_column_t with two attributes: `first` = `first_value` and
// `second` = the column's name.
void tbl_add_num_column_attrs(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                              int32_t message_arg, const char* name, const char* template_column, const char* first,
                              const char* first_value, const char* second);
// tbl_add_num_column_t with one integer attribute.
void tbl_add_num_column_attrs2(OutputTableContext* h, double* buffer, const char* header, int32_t header_length,
                               int32_t message_arg, const char* name, const char* template_column,
                               const char* attribute, int32_t value);

// A column defined by a variable descriptor (its name, type and format);
// shown when print > 0.
void tbl_add_descriptor_column(OutputTableContext* h, void* buffer, HostVarDescriptor* descriptor, int32_t width,
                               const char* template_column, int32_t print);

// A column of a data set's variable under another name and header: its
// format, a text one of `width` bytes (0: numeric, BEST decimals).
void tbl_add_renamed_variable_column(OutputTableContext* h, void* buffer, HostVarDescriptor* descriptor, int32_t width,
                                     const std::string& header, const char* name);

// A variable of a data set as a table writer knows it.
struct TableVariable {
    const char* name;
    int32_t name_length;
    char type;  // 'c' or 'n'
    const char* format_name;  // null without a format
    int32_t format_name_length;
    int32_t format_width;
    int32_t format_decimals;
    int32_t number;  // in the data set, from 1; 0 or less: none
};
// A column for a data-set variable: a character variable without a format
// and a number is defined directly; otherwise through the data set's own
// descriptor, or one built here (length 8 numeric or the width, format
// width 8 and decimals 99 without a format).
void tbl_add_variable_column(OutputTableContext* h, const TableVariable& var, int32_t width, void* buffer,
                             HostDataSet* data, const char* template_column);

// One descriptor column per CLASS variable i of the fit's model with
// widths[i] > 0: numeric ones bound to num_buffer[i] ("NumVar"), character
// ones to char_buffer + i * stride ("Var"); shown per print[i] > 0 (all when
// print is null).
void tbl_add_class_level_columns(OutputTableContext* h, const PelFitContext* ctx, const int32_t* widths,
                                 const int32_t* print, char* char_buffer, int32_t stride, double* num_buffer);
// One character column per constructed variable i of the fit's model with
// selection[i] != 0, bound to labels + i * stride, named after the variable,
// its width the variable's widest label; with print flags the "prt" attribute.
void tbl_add_constructed_columns(OutputTableContext* h, const PelFitContext* ctx, const int32_t* selection,
                                 const int32_t* print, char* labels, int32_t stride);

void tbl_end_columns(OutputTableContext* h);
void tbl_bind_template(OutputTableContext* h, const char* path);
void tbl_emit_row(OutputTableContext* h);
void tbl_close_table(OutputTableContext* h);
// Closes the current table and publishes it under a title object made from
// `title` (with the byte `mode`, 'c' for the callers); without a title, or
// when none comes back, publishes it alone.
void tbl_close_table_titled(OutputTableContext* h, HostString* title, char mode);
// A text line: with text, "%*s" of `length` bytes (log mode < 0 also to the log
// with the note prefix, > 0 plainly); without text, message `length` (a
// non-zero log mode also issues it).
void tbl_text_line(OutputTableContext* h, int32_t length_or_message, const char* text, int32_t log_mode);
// Releases the output manager (the clean-up's last request).
void tbl_release_manager(OutputTableContext* h);

// "LIBRARY.member" of an input or output data set ("" without one).
std::string data_set_name(void* data_set);

}  // namespace ovr::peltrax
