// The record sort of extension 481: a job's input utility file is sorted stably
// on an 8-byte double key (special missing values first, by kind) and written to
// its output file.
//
// An input of at most one run (the SORTRUN option) is sorted in memory. A larger
// one is read in runs that are each sorted in memory and written to a temporary
// run file; the runs are then merged, at most SORTMERGE at a time, into the
// output. Merges take contiguous runs and give ties to the earlier run, so the
// sort stays stable. Memory holds one run, or the merge buffers, never the input.
#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/system_options.h"
#include "host/ext/runtime_extensions.h"
#include "host/ext/sort_keys.h"

namespace host_svc {
namespace {

inline constexpr int32_t kSortFailed = -1;
inline constexpr int32_t kKeyBytes = 8;
// Buffered output, and the read buffers one merge shares among its runs.
inline constexpr int64_t kWriteBufferBytes = int64_t{1} << 20;
inline constexpr int64_t kMergeBufferBytes = int64_t{16} << 20;
// Record indices inside a run are 32-bit (RecordSorter).
inline constexpr int64_t kMaxRunRecords = UINT32_MAX;

int32_t logCallback(int slot) {
    host::hostLog().debug("sort callback 481/" + std::to_string(slot));
    return 0;
}

int32_t fail(const std::string& why) {
    host::hostLog().internalError("sort: " + why);
    return kSortFailed;
}

// A whole-number system option from least to most; the default when it is
// absent or not a number of at least least.
int64_t option(const char* name, int64_t fallback, int64_t least, int64_t most) {
    const auto v = host::systemOptions().number(name);
    if (!v || !(*v >= static_cast<double>(least))) return fallback;
    if (*v >= static_cast<double>(most)) return most;
    return static_cast<int64_t>(*v);
}

struct Layout {
    int32_t length;
    int32_t keyOffset;
    bool descending;
    uint64_t key(const char* record) const {
        double v;
        std::memcpy(&v, record + keyOffset, sizeof v);
        const uint64_t k = host::ext::orderedKey(v);
        return descending ? ~k : k;
    }
};

// At most records appended to a utility file through one buffer.
class Writer {
  public:
    Writer(HostUtilFile* file, int32_t length, int64_t records)
        : file_(file),
          length_(static_cast<size_t>(length)),
          buffer_(static_cast<size_t>(std::clamp<int64_t>(
                      records, 1, std::max<int64_t>(1, kWriteBufferBytes / length))) *
                  length_) {}
    bool put(const char* record) {
        if (used_ + length_ > buffer_.size() && !flush()) return false;
        char* to = buffer_.data() + used_;
        if (length_ == 8)
            std::memcpy(to, record, 8);
        else if (length_ == 16)
            std::memcpy(to, record, 16);
        else
            std::memcpy(to, record, length_);
        used_ += length_;
        return true;
    }
    bool flush() {
        const int64_t n = static_cast<int64_t>(used_);
        used_ = 0;
        return n == 0 || hostUtilWrite(file_, buffer_.data(), n) == 0;
    }

  private:
    HostUtilFile* file_;
    size_t length_;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

// A sorted run in its own temporary utility file. level counts the merges
// behind it.
struct Run {
    HostUtilFile* file = nullptr;
    int64_t count = 0;
    int level = 0;
};

// The run files of one sort; every one still held is closed (and so removed)
// on every way out.
class RunFiles {
  public:
    RunFiles() = default;
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;
    ~RunFiles() {
        for (Run& r : runs_) close(r);
    }
    // A new empty run at the end; null when no file can be made.
    Run* add(int level) {
        UtilFileSpec spec{};
        std::memcpy(spec.member_type, "SORTRUN ", sizeof spec.member_type);
        HostUtilFile* f = nullptr;
        if ((static_cast<uint32_t>(hostUtilCreate(&f, &spec, 0)) & kUtilCreateOkMask) !=
                kUtilCreateOk ||
            !f)
            return nullptr;
        runs_.push_back(Run{f, 0, level});
        return &runs_.back();
    }
    // Closes the runs [first, first + n) and drops them.
    void remove(size_t first, size_t n) {
        for (size_t i = first; i < first + n; ++i) close(runs_[i]);
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                    runs_.begin() + static_cast<std::ptrdiff_t>(first + n));
    }
    std::vector<Run>& runs() { return runs_; }

  private:
    static void close(Run& r) {
        if (r.file) hostUtilClose(r.file, kUtilCloseDelete);
        r.file = nullptr;
    }
    std::vector<Run> runs_;
};

// Reads the next count records of the input into records.
bool readRecords(HostUtilFile* input, std::vector<char>& records, int64_t count, int32_t length) {
    records.resize(static_cast<size_t>(count) * static_cast<size_t>(length));
    return count == 0 ||
           hostUtilRead(input, records.data(), static_cast<int64_t>(records.size())) == 0;
}

// Sorts count records in memory and appends them to out.
bool writeSorted(host::ext::RecordSorter& sorter, const std::vector<char>& records, int64_t count,
                 const Layout& l, Writer& out) {
    for (const host::ext::SortEntry& e :
         sorter.sort(records.data(), count, l.length, l.keyOffset, l.descending))
        if (!out.put(records.data() + static_cast<size_t>(e.index) * static_cast<size_t>(l.length)))
            return false;
    return true;
}

// Reads one run file from its start through a buffer of capacity records.
class RunReader {
  public:
    RunReader(const Run& run, int64_t capacity, const Layout& l)
        : file_(run.file),
          left_(run.count),
          length_(l.length),
          buffer_(static_cast<size_t>(std::min(capacity, std::max<int64_t>(run.count, 1))) *
                  static_cast<size_t>(l.length)) {}
    bool start() { return hostUtilRewind(file_, 0) == 0 && refill(); }
    bool empty() const { return at_ == end_; }
    const char* record() const { return buffer_.data() + at_; }
    // Moves to the next record; false when the file cannot be read.
    bool next() {
        at_ += static_cast<size_t>(length_);
        return at_ < end_ || refill();
    }

  private:
    bool refill() {
        const int64_t n = std::min<int64_t>(left_, static_cast<int64_t>(buffer_.size()) / length_);
        at_ = 0;
        end_ = static_cast<size_t>(n) * static_cast<size_t>(length_);
        left_ -= n;
        return n == 0 || hostUtilRead(file_, buffer_.data(), static_cast<int64_t>(end_)) == 0;
    }
    HostUtilFile* file_;
    int64_t left_;
    int32_t length_;
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0;
};

// Merges the runs into out: smallest key first, ties to the earlier run.
bool mergeRuns(std::span<const Run> runs, const Layout& l, Writer& out) {
    const int64_t capacity =
        std::max<int64_t>(1, kMergeBufferBytes / (static_cast<int64_t>(runs.size()) * l.length));
    std::vector<RunReader> readers;
    readers.reserve(runs.size());
    struct Head {
        uint64_t key;
        uint32_t run;
    };
    std::vector<Head> heap;
    for (const Run& r : runs) {
        readers.emplace_back(r, capacity, l);
        if (!readers.back().start()) return false;
    }
    for (uint32_t i = 0; i < readers.size(); ++i)
        if (!readers[i].empty()) heap.push_back({l.key(readers[i].record()), i});
    auto before = [](const Head& a, const Head& b) {
        return a.key < b.key || (a.key == b.key && a.run < b.run);
    };
    // A binary min-heap on (key, run).
    auto siftDown = [&](size_t i) {
        const size_t n = heap.size();
        const Head h = heap[i];
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && before(heap[c + 1], heap[c])) ++c;
            if (!before(heap[c], h)) break;
            heap[i] = heap[c];
            i = c;
        }
        heap[i] = h;
    };
    for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);
    while (!heap.empty()) {
        RunReader& r = readers[heap[0].run];
        if (!out.put(r.record()) || !r.next()) return false;
        if (!r.empty()) {
            heap[0].key = l.key(r.record());
        } else {
            heap[0] = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        siftDown(0);
    }
    return true;
}

// Merges the last n runs into one new run that takes their place.
bool mergeLastRuns(RunFiles& files, size_t n, const Layout& l) {
    const size_t first = files.runs().size() - n;
    int level = 0;
    int64_t count = 0;
    for (size_t i = first; i < first + n; ++i) {
        level = std::max(level, files.runs()[i].level);
        count += files.runs()[i].count;
    }
    Run* merged = files.add(level + 1);
    if (!merged) return false;
    merged->count = count;
    Writer w(merged->file, l.length, count);
    if (!mergeRuns(std::span<const Run>(files.runs()).subspan(first, n), l, w) || !w.flush())
        return false;
    files.remove(first, n);
    return true;
}

int32_t sortInMemory(const SortJob& j, int64_t count, const Layout& l) {
    std::vector<char> records;
    if (!readRecords(j.input, records, count, l.length)) return fail("the input cannot be read");
    if (hostUtilSeek(j.output, kUtilSeekRewrite) != 0)
        return fail("the output cannot be rewritten");
    host::ext::RecordSorter sorter;
    Writer w(j.output, l.length, count);
    if (!writeSorted(sorter, records, count, l, w) || !w.flush())
        return fail("the output cannot be written");
    return 0;
}

int32_t sortExternal(const SortJob& j, int64_t count, int64_t runRecords, int64_t width,
                     const Layout& l) {
    const size_t fanIn = static_cast<size_t>(width);
    RunFiles files;
    {
        std::vector<char> records;
        host::ext::RecordSorter sorter;
        for (int64_t left = count; left > 0;) {
            const int64_t n = std::min(left, runRecords);
            if (!readRecords(j.input, records, n, l.length))
                return fail("the input cannot be read");
            left -= n;
            Run* run = files.add(0);
            if (!run) return fail("a run file cannot be made");
            run->count = n;
            Writer w(run->file, l.length, n);
            if (!writeSorted(sorter, records, n, l, w) || !w.flush())
                return fail("a run file cannot be written");
            // While input remains, width runs of one level become one run of the
            // next: the open run files stay few however long the input.
            auto& runs = files.runs();
            while (left > 0 && runs.size() >= fanIn &&
                   runs[runs.size() - fanIn].level == runs.back().level)
                if (!mergeLastRuns(files, fanIn, l)) return fail("runs cannot be merged");
        }
    }
    auto& runs = files.runs();
    while (runs.size() > fanIn)
        if (!mergeLastRuns(files, fanIn, l)) return fail("runs cannot be merged");
    if (hostUtilSeek(j.output, kUtilSeekRewrite) != 0)
        return fail("the output cannot be rewritten");
    Writer w(j.output, l.length, count);
    if (!mergeRuns(runs, l, w) || !w.flush()) return fail("the output cannot be written");
    return 0;
}

}  // namespace

int32_t hostSortRun(void* job) {
    auto* j = static_cast<SortJob*>(job);
    if (!j) return kSortFailed;
    if (j->setup_handle) {
        auto setup = reinterpret_cast<SortSetupFn>(j->setup_handle);
        setup(reinterpret_cast<char*>(j) + kSortJobControlOffset, nullptr, nullptr, nullptr);
    }
    const int32_t length = j->record_length;
    if (!j->input || !j->output || length < kKeyBytes || j->key_offset < 0 ||
        j->key_offset > length - kKeyBytes || j->key_type != kSortKeyDouble ||
        (j->key_order != kSortAscending && j->key_order != kSortDescending)) {
        return fail("the job's input description is not valid");
    }
    const int64_t bytes = host::ext::utilityFileSize(j->input);
    if (bytes < 0) return fail("the input cannot be read");
    int64_t count = bytes / length;
    if (j->record_count >= 0) {
        if (j->record_count > count)
            return fail("the input holds fewer records than the job names");
        count = j->record_count;
    }
    if (hostUtilRewind(j->input, 0) != 0) return fail("the input cannot be read");
    const Layout layout{length, j->key_offset, j->key_order == kSortDescending};
    const int64_t runRecords =
        option(host::ext::kSortRunOption, host::ext::kSortRunRecordsDefault, 1, kMaxRunRecords);
    const int64_t width =
        option(host::ext::kSortMergeOption, host::ext::kSortMergeWidthDefault, 2, 4096);
    int32_t result = kSortFailed;
    try {
        result = count <= runRecords ? sortInMemory(*j, count, layout)
                                     : sortExternal(*j, count, runRecords, width, layout);
    } catch (const std::bad_alloc&) {
        result = fail("not enough memory");
    }
    hostUtilRewind(j->input, 0);
    hostUtilRewind(j->output, 0);
    return result;
}

int32_t hostSortCallback5(void*, void*, void*, void*) { return logCallback(5); }
int32_t hostSortCallback6(void*, void*, void*, void*) { return logCallback(6); }
int32_t hostSortCallback7(void*, void*, void*, void*) { return logCallback(7); }
int32_t hostSortCallback8(void*, void*, void*, void*) { return logCallback(8); }
int32_t hostSortCallback9(void*, void*, void*, void*) { return logCallback(9); }

}  // namespace host_svc
