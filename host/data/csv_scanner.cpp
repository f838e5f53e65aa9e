/*
 * Cuts CSV text into records and then into fields, from a descriptor read in blocks or from text
 * already in memory. Each call to next() finds the end of one record by tracking quotes, asking
 * fill() for more input as needed, and then hands the byte range to split() or, when no quote was
 * seen, to the faster split_plain(). Fields point into the block or into the scratch string, and
 * the next call may move or overwrite both. The window from pos_ to end_ holds the bytes not yet
 * consumed, and it is shared by all these steps.
 */
#include "host/data/csv_scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/data/diagnostic.h"

namespace host::data {

namespace {
// Floor for the block size. With the default 1 MiB line limit, 2 * 1048576 + 16 is 2097168, so
// this 4194304 wins; a limit above about 2 MiB makes the block grow with it.
constexpr size_t kMinBlock = size_t(4) << 20;
}

CsvScanner::CsvScanner(int fd, std::string file, CsvLimits limits)
    : fd_(fd), file_(std::move(file)), limits_(limits) {
    // Not cleared: only the bytes read are ever looked at, and a small file
    // touches only the first pages of the block.
    own_size_ = std::max(kMinBlock, 2 * limits_.max_line + 16);
    own_ = std::make_unique_for_overwrite<char[]>(own_size_);
    buf_ = own_.get();
    // Room for a whole record up front, so that split() can append without a reallocation that
    // would leave earlier fields pointing at freed memory.
    scratch_.reserve(limits_.max_line + 16);
}

// The text is not copied, so it must outlive the scanner and the fields taken from it. Setting
// eof_ at once keeps fill() away from own_, which stays null here.
CsvScanner::CsvScanner(std::string_view text, std::string file, CsvLimits limits)
    : file_(std::move(file)), limits_(limits) {
    buf_ = text.data();
    end_ = text.size();
    eof_ = true;
    scratch_.reserve(limits_.max_line + 16);
}

// Here `column` is the 1-based number of the field, not a character position; callers pass 0 when
// the error concerns the whole record.
void CsvScanner::error(int64_t line, int64_t column, const std::string& what) const {
    fail(DataMsg::kCsvError, file_, what, line, column);
}

// Makes room and does at most one successful read. Hitting the end sets eof_ but still returns
// true, so next() checks eof_ rather than this result.
bool CsvScanner::fill() {
    if (eof_) return false;
    // Slides the unfinished record to the front of the block, which changes pos_ and invalidates
    // fields returned earlier. The ranges can overlap, hence memmove.
    if (pos_ > 0) {
        std::memmove(own_.get(), own_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < own_size_) {
        const ssize_t n = ::read(fd_, own_.get() + end_, own_size_ - end_);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(DataMsg::kCannotOpen, file_, std::string("read failed: ") + std::strerror(errno));
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        end_ += size_t(n);
        break;
    }
    return true;
}

bool CsvScanner::next(std::vector<std::string_view>& fields) {
    fields.clear();
    // A UTF-8 byte order mark is dropped once, before the first record, so it does not become part
    // of the first field. The loop is needed because one read may deliver fewer than three bytes.
    if (first_) {
        first_ = false;
        while (!eof_ && end_ - pos_ < 3) fill();
        if (end_ - pos_ >= 3 && std::memcmp(buf_ + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
    }
    // Find the end of the record: a line feed outside quotes.
    size_t scan = pos_;
    bool in_quotes = false;
    bool quotes_seen = false;
    int64_t inner_lines = 0;
    size_t rec_end = 0, next_pos = 0;
    for (;;) {
        if (scan >= end_) {
            if (eof_) {
                // Nothing left means the end. Otherwise the last record simply lacks a line feed
                // and is returned like the others.
                if (pos_ == end_) return false;
                if (in_quotes)
                    error(next_line_, 0, "a quoted field opened on this line is not closed");
                rec_end = next_pos = end_;
                break;
            }
            // fill() may shift the data, so scan moves by the same distance: with pos_ 100 and
            // scan 150, the shift leaves pos_ 0 and scan 50.
            const size_t old = pos_;
            fill();
            scan -= old - pos_;
            continue;
        }
        const char* nl = static_cast<const char*>(std::memchr(buf_ + scan, '\n', end_ - scan));
        const size_t stop = nl ? size_t(nl - buf_) : end_;
        for (const char* q = buf_ + scan;; ++q) {
            q = static_cast<const char*>(std::memchr(q, '"', size_t(buf_ + stop - q)));
            if (!q) break;
            // A doubled quote flips the state twice and so leaves it unchanged, which is why
            // escapes need no special case here. Each stretch is scanned once, or its quotes would
            // be counted twice.
            in_quotes = !in_quotes;
            quotes_seen = true;
        }
        // Tested before the record is accepted or more is read. An unfinished record therefore
        // takes up less than the block, and fill() has room to make progress.
        if (stop - pos_ > limits_.max_line) {
            error(next_line_, 0,
                  "the line is longer than " + std::to_string(limits_.max_line) + " bytes");
        }
        if (nl && !in_quotes) {
            rec_end = stop;
            next_pos = stop + 1;
            break;
        }
        if (nl) ++inner_lines;
        scan = nl ? stop + 1 : end_;
    }
    record_line_ = next_line_;
    next_line_ += 1 + inner_lines;
    consumed_ += next_pos - pos_;
    const size_t begin = pos_;
    pos_ = next_pos;
    size_t e = rec_end;
    // Drops the carriage return of a CRLF ending; one inside a quoted field stays part of the
    // value.
    if (e > begin && buf_[e - 1] == '\r') --e;
    if (quotes_seen) {
        split(begin, e, fields);
    } else {
        split_plain(begin, e, fields);
    }
    return true;
}

// A record without quotes: fields end at commas.
void CsvScanner::split_plain(size_t i, size_t re, std::vector<std::string_view>& fields) {
    const char* b = buf_;
    for (;;) {
        const char* c = static_cast<const char*>(std::memchr(b + i, ',', re - i));
        const size_t stop = c ? size_t(c - b) : re;
        if (fields.size() >= limits_.max_columns) {
            error(record_line_, int64_t(fields.size()) + 1,
                  "more than " + std::to_string(limits_.max_columns) + " columns");
        }
        // An empty record gives one empty field, and "a," gives "a" and an empty field, since the
        // loop ends on a missing comma and not on reaching the end.
        fields.emplace_back(b + i, stop - i);
        if (!c) return;
        i = stop + 1;
    }
}

void CsvScanner::split(size_t i, size_t re, std::vector<std::string_view>& fields) {
    scratch_.clear();
    const char* b = buf_;
    // Advanced past line feeds in quoted fields, so that an error names the physical line reached
    // rather than the record's first line.
    int64_t line = record_line_;
    for (;;) {
        const int64_t column = int64_t(fields.size()) + 1;
        if (fields.size() >= limits_.max_columns) {
            error(record_line_, column,
                  "more than " + std::to_string(limits_.max_columns) + " columns");
        }
        if (i < re && b[i] == '"') {
            size_t j = i + 1;
            bool escaped = false;
            size_t k;
            for (;;) {
                const char* q = static_cast<const char*>(std::memchr(b + j, '"', re - j));
                if (!q) error(line, column, "a quoted field is not closed");
                k = size_t(q - b);
                // A quote followed by another is an escape, otherwise it closes the field. The
                // bound makes a quote in the record's last byte a closing one.
                if (k + 1 < re && b[k + 1] == '"') {
                    escaped = true;
                    j = k + 2;
                    continue;
                }
                break;
            }
            std::string_view raw(b + i + 1, k - i - 1);
            for (char c : raw) line += (c == '\n');
            if (escaped) {
                // Several escaped fields share scratch_, each starting where the last one ended.
                // The raw text a""b is stored as the three characters a"b.
                const size_t start = scratch_.size();
                for (size_t p = 0; p < raw.size(); ++p) {
                    scratch_.push_back(raw[p]);
                    if (raw[p] == '"') ++p;  // "" stands for one quote
                }
                fields.emplace_back(scratch_.data() + start, scratch_.size() - start);
            } else {
                fields.push_back(raw);
            }
            const size_t after = k + 1;
            if (after == re) return;
            if (b[after] != ',') {
                error(line, column, "unexpected text after the closing quote of a quoted field");
            }
            i = after + 1;
            continue;
        }
        // A field is quoted only if the quote is its first byte: in `a, "b"` the second field
        // starts with a space, so its quote is an error.
        size_t c = i;
        while (c < re && b[c] != ',') {
            if (b[c] == '"') {
                error(line, column,
                      "a quote inside an unquoted field (quote the field and double the quote)");
            }
            ++c;
        }
        fields.emplace_back(b + i, c - i);
        if (c == re) return;
        i = c + 1;
    }
}

}  // namespace host::data
