/*
 * Splits text into lines and sends each one through emitLocked, which counts it by prefix, keeps
 * it in memory or writes it to the file, and may echo it to stderr. Public methods take the mutex
 * and then call emitLocked. Text put piecewise gathers in raw_ until a new line, rawEndLine or
 * close sends it on.
 */
#include "host/core/log.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/text/format_engine.h"

namespace host {

// An unfinished raw line from the previous log is dropped, not written. When fopen fails, file_
// stays null, so later lines are kept in memory.
bool Log::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    lines_.clear();
    lineCount_ = 0;
    raw_.clear();
    errors_ = warnings_ = notes_ = 0;
    writeErrno_ = 0;
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

bool Log::close(std::string* why) {
    std::lock_guard lock(mutex_);
    if (!raw_.empty()) {
        emitLocked(raw_);
        raw_.clear();
    }
    // fclose can still fail on a last flush; its errno counts only if no earlier write failed.
    if (file_ && std::fclose(file_) != 0 && writeErrno_ == 0) writeErrno_ = errno;
    file_ = nullptr;
    if (writeErrno_ != 0 && why) *why = std::strerror(writeErrno_);
    return writeErrno_ == 0;
}

// The caller must hold mutex_, which is not recursive, so this must not call a locking method.
void Log::emitLocked(std::string_view line) {
    if (line.starts_with(text::kErrorPrefix))
        ++errors_;
    else if (line.starts_with(text::kWarningPrefix))
        ++warnings_;
    else if (line.starts_with(text::kNotePrefix))
        ++notes_;
    ++lineCount_;
    if (!file_) lines_.emplace_back(line);
    if (file_) {
        const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                             std::fputc('\n', file_) != EOF && std::fflush(file_) == 0;
        // EIO stands in when errno is 0, because writeErrno_ must be nonzero to record a failure.
        if (!written && writeErrno_ == 0) writeErrno_ = errno != 0 ? errno : EIO;
    }
    if (echo_) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }
}

void Log::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (text.empty()) {
        emitLocked(text);  // an empty line
        return;
    }
    // "a\nb\n" gives "a" and "b"; the rest is then empty and the loop ends.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        emitLocked(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

void Log::programLine(int number, std::string_view text) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, number);
    std::string line(buf, r.ptr);
    // Pads the number to six columns: 42 takes four spaces, 1234567 none.
    if (line.size() < 6) line.append(6 - line.size(), ' ');
    line.append(text);
    std::lock_guard lock(mutex_);
    emitLocked(line);
}

void Log::internalError(std::string_view text) {
    write(std::string(kInternalErrorPrefix) + std::string(text));
}

void Log::debug(std::string_view text) {
    if (debug_) write(text);
}

void Log::rawPut(std::string_view text) {
    std::lock_guard lock(mutex_);
    // a new line inside the text ends the raw line there
    while (true) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            raw_.append(text);
            return;
        }
        // With "x" pending, "ab\ncd" writes "xab" and leaves "cd" pending.
        raw_.append(text.substr(0, nl));
        emitLocked(raw_);
        raw_.clear();
        text.remove_prefix(nl + 1);
    }
}

void Log::rawRepeat(char c, int count) {
    // A negative count would become a huge size_t in the cast below.
    if (count <= 0) return;
    std::lock_guard lock(mutex_);
    raw_.append(static_cast<std::size_t>(count), c);
}

void Log::rawEndLine() {
    std::lock_guard lock(mutex_);
    if (raw_.empty()) return;
    emitLocked(raw_);
    raw_.clear();
}

std::size_t Log::rawLength() const {
    std::lock_guard lock(mutex_);
    return raw_.size();
}

std::vector<std::string> Log::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t Log::lineCount() const {
    std::lock_guard lock(mutex_);
    return lineCount_;
}

Log& hostLog() {
    static Log log;
    return log;
}

}  // namespace host
