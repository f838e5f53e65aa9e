// A user program split into procedure steps. A step starts at "proc NAME"
// and ends at "run;", "quit;", the next "proc", or the end of the text.
// /* */ comments are dropped (a comment left open runs to the end).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::cli {

inline constexpr std::size_t kMaxProgramBytes = std::size_t{16} << 20;

struct ProgramStep {
    std::string procedure;  // upper case, as written after "proc"
    std::string text;   // from the procedure word on, comments blanked, ending before run;/quit;
    int firstLine = 0;  // line of the "proc" word (from 1)
    int lastLine = 0;
};

// Text outside any step: the line it starts on and its first 40 characters.
struct StrayText {
    int line = 0;
    std::string text;
};

struct SplitResult {
    std::vector<ProgramStep> steps;
    std::vector<StrayText> stray;
};

SplitResult splitProgram(std::string_view program);

// Replaces each /* */ comment by blanks (new lines kept), so positions and
// line numbers stay those of the source.
std::string blankComments(std::string_view program);

}  // namespace host::cli
