// The request handlers of the output classes. Each has the handler type of
// the class records: (object, data word, value, argument count, arguments);
// the value of a method entry is its method number.
#pragma once

#include "common/host/abi/host_abi.h"

namespace host::out {

#define OVR_OUT_HANDLER(name)                                                    \
    int32_t name(OutputObject* object, void* data, int32_t value, int32_t count, \
                 OutputRequestArg* args)

OVR_OUT_HANDLER(handle_default);        // codes 1 set, 2 get, 4 release, 10 close group
OVR_OUT_HANDLER(handle_create);         // 147
OVR_OUT_HANDLER(handle_setup_manager);  // 439
OVR_OUT_HANDLER(handle_create_group);   // 300
OVR_OUT_HANDLER(handle_text_line);      // 358
OVR_OUT_HANDLER(handle_bind_template);  // 422
OVR_OUT_HANDLER(handle_publish);        // 428
OVR_OUT_HANDLER(handle_make_output);    // 286
OVR_OUT_HANDLER(handle_define_column);  // 338
OVR_OUT_HANDLER(handle_end_columns);    // 298
OVR_OUT_HANDLER(handle_set_attribute);  // 316
OVR_OUT_HANDLER(handle_emit_row);       // 329
OVR_OUT_HANDLER(handle_close);          // 299
OVR_OUT_HANDLER(handle_factoid_line);   // 164
OVR_OUT_HANDLER(handle_graph);          // 2826, 4660
OVR_OUT_HANDLER(handle_view);           // 708
OVR_OUT_HANDLER(handle_release_view);   // 494
OVR_OUT_HANDLER(handle_combine);        // 943
OVR_OUT_HANDLER(handle_string_text);    // 644

}  // namespace host::out
