// The run's log: every message, note and debug line of the host and the
// modules, one line at a time. Program lines are echoed with their line
// numbers. The log counts the lines that start with "ERROR:", "WARNING:" and
// "NOTE:". Besides whole lines it keeps one raw line that modules build up
// call by call (put text, repeat a character, put an integer, end the line).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Log {
  public:
    // Starts a new log: forgets the lines kept so far and, when path is not
    // empty, writes every following line there. A log without a file keeps
    // its lines in memory (lines()); a log with one only counts them.
    // Returns false when the file cannot be opened.
    bool open(const std::string& path);
    // Closes the file; false (and why) when a line could not be written.
    bool close(std::string* why = nullptr);
    void setEcho(bool toStderr) { echo_ = toStderr; }
    void setDebug(bool on) { debug_ = on; }
    bool debugOn() const { return debug_; }

    // Writes text as lines (split at each new line; a trailing new line adds
    // no empty line; an empty text is one empty line).
    void write(std::string_view text);
    void programLine(int number, std::string_view text);
    void internalError(std::string_view text);  // "ERROR: internal: " + text
    void debug(std::string_view text);          // only when debugging is on

    // The raw line builder.
    void rawPut(std::string_view text);
    void rawRepeat(char c, int count);
    void rawEndLine();  // ends the raw line (an empty raw line is not written)
    std::size_t rawLength() const;
    void setBlockMode(int mode) { blockMode_ = mode; }
    int blockMode() const { return blockMode_; }

    int errors() const { return errors_; }
    int warnings() const { return warnings_; }
    int notes() const { return notes_; }
    std::vector<std::string> lines() const;
    std::size_t lineCount() const;

  private:
    void emitLocked(std::string_view line);

    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    int writeErrno_ = 0;  // the first failed write's errno, 0: none failed
    bool echo_ = false;
    bool debug_ = false;
    int blockMode_ = 0;
    int errors_ = 0, warnings_ = 0, notes_ = 0;
    std::vector<std::string> lines_;
    std::size_t lineCount_ = 0;
    std::string raw_;
};

Log& hostLog();

inline constexpr std::string_view kInternalErrorPrefix = "ERROR: internal: ";

}  // namespace host
