// The settings of one run, from the command line. Other parts of the host
// read them (data and output directories, HTML and graphics switches, the
// test settings).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct RunConfig {
    std::string programPath;              // "-" for standard input
    std::string programName = "program";  // the file name without directory and extension
    std::string dataDir = "./data";
    std::string outDir = "./out";
    std::map<std::string, std::string> libraries;  // --lib NAME=DIR, names upper-cased
    std::vector<std::pair<std::string, std::string>> options, macros, settings;
    int64_t memsizeKb = -1;     // -1: report the machine's free memory
    int64_t fixedClockMs = -1;  // -1: the real clock
    bool cpuBaseline = false;
    bool noHtml = false;
    bool noGraphics = false;
    bool echoLog = false;
    bool stopOnError = false;
    bool quiet = false;
    bool poison = false;
    bool saveTables = false;  // every published table also as OUT/s<step>_<table>.csv
    int64_t failAllocAfter = -1;
    int64_t failWriteAfter = -1;  // output files after the first N fail as on a full disk
    int64_t failThreadAfter = -1;  // threads after the first N cannot be started
    bool traceMemoryPhases = false;  // each memory phase begun, on standard error
    // Set when the run starts: OUT/<prog>.log and OUT/<prog>.lst.
    std::string logPath;
    std::string listingPath;
};

RunConfig& runConfig();

}  // namespace host
