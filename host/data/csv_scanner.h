// Splits CSV text (RFC 4180) into records and fields, reading a file in
// blocks. Fields are views valid until the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host::data {

struct CsvLimits {
    size_t max_line = size_t(1) << 20;  // bytes of one record
    size_t max_columns = 10000;
    size_t max_char_length = 32767;
};

class CsvScanner {
  public:
    // Reads from the descriptor (not owned) from its current position.
    CsvScanner(int fd, std::string file, CsvLimits limits = {});
    // Scans text held in memory.
    CsvScanner(std::string_view text, std::string file, CsvLimits limits = {});

    // The next record's fields; false at the end of the input. Blank lines are
    // returned as one empty field. Throws DataError on malformed input.
    bool next(std::vector<std::string_view>& fields);

    // Physical line (1-based) where the last record started.
    int64_t line() const { return record_line_; }
    const std::string& file() const { return file_; }
    const CsvLimits& limits() const { return limits_; }
    // Bytes consumed so far.
    uint64_t bytes() const { return consumed_; }

  private:
    bool fill();  // reads more input; false at the end
    [[noreturn]] void error(int64_t line, int64_t column, const std::string& what) const;
    void split(size_t begin, size_t end, std::vector<std::string_view>& fields);
    void split_plain(size_t begin, size_t end, std::vector<std::string_view>& fields);

    int fd_ = -1;
    std::string file_;
    CsvLimits limits_;
    std::unique_ptr<char[]> own_;
    size_t own_size_ = 0;
    const char* buf_ = nullptr;  // own_ or the memory text
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool first_ = true;
    int64_t next_line_ = 1;
    int64_t record_line_ = 0;
    uint64_t consumed_ = 0;
    std::string scratch_;  // unescaped quoted fields of the current record
};

}  // namespace host::data
