/*
 * Cuts a program text into steps by looking only at quotes, comments and a few words, not at the
 * statements themselves. Comments are blanked first in a copy of the same length, so positions and
 * line numbers found in the copy hold for the source too. The outer scan then looks for "proc"
 * outside quotes, an inner scan finds where that step ends, and the outer scan resumes there. Text
 * between steps that is not blank is kept as stray text.
 */
#include "host/cli/program_text.h"

#include <cctype>

#include "host/core/system_options.h"

namespace host::cli {
namespace {

inline constexpr std::size_t kStrayTextShown = 40;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Only s is lowered, so word must be given in lower case. Both neighbours must be non-word
// characters: "proc" matches in "PROC x" but not in "myproc" or "proc_a".
bool wordAt(std::string_view s, std::size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    if (i > 0 && isWordChar(s[i - 1])) return false;
    return i + word.size() == s.size() || !isWordChar(s[i + word.size()]);
}

// "run;" or "quit;" at i (blanks allowed before the semicolon): the index just
// past the semicolon, or 0.
std::size_t stepEndAt(std::string_view s, std::size_t i) {
    // "run ;" ends a step, "run x;" does not. Returning 0 for no match is unambiguous, since even
    // "run;" at index 0 returns 4.
    for (std::string_view w : {std::string_view("run"), std::string_view("quit")}) {
        if (!wordAt(s, i, w)) continue;
        std::size_t j = i + w.size();
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == ';') return j + 1;
    }
    return 0;
}

int lineOf(std::string_view s, std::size_t pos) {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i)
        if (s[i] == '\n') ++line;
    return line;
}

// The result is a view into s, not a copy; flushOutside subtracts data pointers to find the
// position of the stray text.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string blankComments(std::string_view program) {
    std::string out(program);
    bool inQuote = false;
    char quote = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (inQuote) {
            if (c == quote) inQuote = false;
            continue;
        }
        if (c == '\'' || c == '"') {
            inQuote = true;
            quote = c;
            continue;
        }
        if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            // The closing mark is looked for in program, because the '*' before the '/' has
            // already been blanked in out.
            std::size_t j = i;
            for (; j < out.size(); ++j) {
                if (j > i + 1 && program[j - 1] == '*' && program[j] == '/') {
                    out[j] = ' ';
                    break;
                }
                if (out[j] != '\n') out[j] = ' ';
            }
            i = j;
        }
    }
    return out;
}

SplitResult splitProgram(std::string_view program) {
    const std::string clean = blankComments(program);
    const std::string_view s = clean;
    SplitResult result;
    std::size_t i = 0;
    // Start of the text not yet given to a step.
    std::size_t outsideStart = 0;
    auto flushOutside = [&](std::size_t end) {
        const std::string_view stray = trimmed(s.substr(outsideStart, end - outsideStart));
        if (!stray.empty())
            result.stray.push_back({lineOf(s, static_cast<std::size_t>(stray.data() - s.data())),
                                    std::string(stray.substr(0, kStrayTextShown))});
    };
    bool inQuote = false;
    char quote = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (inQuote) {
            if (c == quote) inQuote = false;
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            inQuote = true;
            quote = c;
            ++i;
            continue;
        }
        if (!wordAt(s, i, "proc")) {
            ++i;
            continue;
        }
        flushOutside(i);
        ProgramStep step;
        step.firstLine = lineOf(s, i);
        std::size_t j = i + 4;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        std::size_t nameEnd = j;
        while (nameEnd < s.size() && isWordChar(s[nameEnd])) ++nameEnd;
        step.procedure = upperAscii(s.substr(j, nameEnd - j));
        // the step runs to run;/quit;, the next proc, or the end
        std::size_t k = nameEnd;
        // These defaults serve a step that runs to the end of the text. At run; or quit; textEnd
        // stops before the word and resume lies after the semicolon; at the next "proc" both point
        // to it, so the outer loop reads it as a new step.
        std::size_t textEnd = s.size(), resume = s.size();
        bool q = false;
        char qc = 0;
        for (; k < s.size(); ++k) {
            const char d = s[k];
            if (q) {
                if (d == qc) q = false;
                continue;
            }
            if (d == '\'' || d == '"') {
                q = true;
                qc = d;
                continue;
            }
            if (wordAt(s, k, "proc")) {
                textEnd = resume = k;
                break;
            }
            if (std::size_t e = stepEndAt(s, k)) {
                textEnd = k;
                resume = e;
                break;
            }
        }
        step.text = std::string(trimmed(s.substr(j, textEnd - j)));
        step.lastLine = lineOf(s, resume == 0 ? 0 : resume - 1);
        result.steps.push_back(std::move(step));
        i = outsideStart = resume;
    }
    flushOutside(s.size());
    return result;
}

}  // namespace host::cli
