// Host services of format handling: the host object of format creation
// (0/412), preparing a variable's format (39/347), releasing it (39/25) and
// the name of a format index (39/292).
#include "host/core/services.h"
#include "host/formats/format_extension.h"

namespace host_svc {

namespace {
constexpr int32_t kFailed = -1;
}  // namespace

void* hostExt0Slot412(int64_t) { return host::formats::formatHostObject(); }

// (task, host object of 0/412, data set, 70, list of variable numbers, count, 0,
// format extension): the id of the last format prepared, 0 on failure.
int64_t hostExt39Slot347(void*, void* object, void* dataSet, int32_t code, void* list,
                         int32_t count, int64_t, void* extension) {
    if (object != host::formats::formatHostObject() || code != kHostPrepareVariables || !list ||
        count < 1 || !extension)
        return 0;
    const auto* numbers = static_cast<const int32_t*>(list);
    int64_t id = 0;
    for (int32_t i = 0; i < count; ++i) {
        id = host::formats::prepareVariableFormat(dataSet, numbers[i]);
        if (id == 0) return 0;
    }
    return id;
}

// (task, prepared format's id, main task record, descriptor): 0 when released.
int32_t hostExt39Slot25(void*, int32_t id, void*, void*) {
    return host::formats::releasePreparedFormat(id) ? 0 : kFailed;
}

const char* hostExt39Slot292(void*, int32_t index, void*) {
    return host::formats::formatNameOfIndex(index);
}

}  // namespace host_svc
