// The PELTRAX module as the host loads it: its exports and start-up records.
// The main entry processes statements, which the small loader host of these
// checks cannot serve: the host tests of this folder run it.
#define OVR_MODULE_CATALOGUE 839
#include "common/host/tests/loaded_module_checks.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(filter) = "LoadedModule.*-LoadedModule.MainEntryReportsThatItCannotRunAndEndsTheStep";
    return RUN_ALL_TESTS();
}
