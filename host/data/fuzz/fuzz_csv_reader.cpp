// libFuzzer entry: any bytes, split at NULs into CSV text, an optional
// sidecar and optional view options, must load (and sort, and make a view)
// or fail with a DataError; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/data/csv_load.h"
#include "host/data/data_views.h"
#include "host/data/sort_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        const size_t nul = rest.find('\0');
        parts[i] = rest.substr(0, nul);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    host::data::CsvLimits lim;
    lim.max_line = 4096;
    lim.max_columns = 64;
    lim.max_char_length = 256;
    try {
        auto ds = host::data::load_text(parts[0], parts[1], "FUZZ", lim);
        if (ds->var_count() > 0 && ds->nobs > 0) {
            // What a procedure does with it: BY groups and formatted values.
            ds->cursor.set_by({{1, false}}, true);
            host::data::Diagnostic err;
            while (ds->cursor.next_group(*ds, &err)) {
                while (ds->cursor.next_row()) {
                    char buf[16];
                    ds->get_formatted(1, sizeof buf, buf);
                }
            }
            host::data::sort_rows(*ds, {{1, true}, {ds->var_count(), false}});
        }
        auto view = host::data::make_view(*ds, parts[2]);
        (void)view;
    } catch (const host::data::DataError&) {
    }
    return 0;
}
