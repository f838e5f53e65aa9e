// A small stand-in for the levelization pass: levels of CLASS variables from
// in-memory data, full level-combination tables, column assignment and the
// per-observation effect cells.
#pragma once

#include <vector>

#include "common/effects/design_context.h"
#include "common/effects/effect_messages.h"

namespace ovr::effects::testkit {

// A message sink that keeps the numbers of the messages issued.
struct MessageLog {
    std::vector<int32_t> numbers;
    static void issue(void* c, int32_t, int32_t n, const std::vector<MessageArg>&) {
        static_cast<MessageLog*>(c)->numbers.push_back(n);
    }
    MessageSink sink() { return {&MessageLog::issue, this}; }
};

struct Observation {
    std::vector<double> values;   // one per continuous variable
    std::vector<int32_t> levels;  // one per CLASS variable
};

// Builds every effect's full table from the observations (combinations that
// occur), its column counts and first columns, and md.column_count. Constructed
// variables must have their column_count set.
void levelize(ModelDesc& md, const std::vector<Observation>& data);

// Loads one observation into the context and fills md.effect_work.
void classify(DesignContext& ctx, const Observation& obs);

// A ModelDesc with CLASS variables of the given level counts and named
// continuous variables.
ModelDesc make_model(const std::vector<std::pair<std::string, int32_t>>& class_vars,
                     const std::vector<std::string>& cont_vars);

// A term crossing CLASS positions, nested in others, times continuous positions.
EffectTerm* make_term(std::vector<int32_t> cross, std::vector<int32_t> nest = {},
                      std::vector<int32_t> cont = {});

}  // namespace ovr::effects::testkit
