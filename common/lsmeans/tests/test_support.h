// Helpers of the LS-means tests: the numbers of a CSV file of reference
// values, and a fresh output manager of the in-process host.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/obj_invoke.h"
#include "host/core/service_table.h"

namespace ovr::lsmeans::testing {

// The rows of tests/data/NAME after its header line, every cell a number.
inline std::vector<std::vector<double>> read_csv_numbers(const std::string& name) {
    std::ifstream in("tests/data/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

// A new output manager on the host's output service (inside a step).
inline OutputObject* new_output_manager() {
    auto init = reinterpret_cast<hostOutputInit_t*>(host::serviceEntry(hostOutputInit_ext, hostOutputInit_slot));
    if (init == nullptr) return nullptr;
    struct {
        OutputObject* root;
        OutputObject* manager;
    } handle{};
    if (init(&handle, 0) != 0) return nullptr;
    OutputRequestArg create[2] = {arg_counted_text(kPropClassName, "manager", 7),
                                  arg_pointer(kPropCreatedObject, kTagObject, nullptr)};
    if (obj_invoke(handle.root, nullptr, kMethodCreate, 2, create) != 0) return nullptr;
    return static_cast<OutputObject*>(create[1].value.ptr);
}

}  // namespace ovr::lsmeans::testing
