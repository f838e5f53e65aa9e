// Output delivery: rows emitted into a table object through request 329, and
// the text listing and HTML of a large table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/host/abi/host_abi.h"
#include "host/out/html_report.h"
#include "host/out/output_session.h"
#include "host/out/text_listing.h"
#include "host/text/string_object.h"

namespace {

using namespace host::out;

// Measures delivery in two ways: rows pushed one by one through invoke_object into a live table
// object, and finished Table values rendered to text or HTML. For the first, a fixture creates a
// manager under the session root, a table under the manager, and ten columns bound to its own
// buffers; each row is then a fill of those buffers followed by an emit request. The second needs
// no session, as big_table fills the columns directly. Request arguments start zeroed with a
// property and a tag, and the caller adds the value or text.
OutputRequestArg entry(uint16_t p, uint8_t tag) {
    OutputRequestArg e{};
    e.property = p;
    e.tag = tag;
    return e;
}

// The table keeps the addresses of ints, doubles and text as its column buffers, so the fixture
// must stay where it was built; its unique_ptr members and declared destructor rule out both
// copying and moving. doc is declared before session because the session is built on it and has to
// be destroyed first.
struct Fixture {
    std::unique_ptr<OutputDocument> doc;
    std::unique_ptr<OutputSession> session;
    OutputObject* table = nullptr;
    int32_t ints[3] = {};
    double doubles[5] = {};
    char text[2][8] = {};

    Fixture() {
        OutputSettings s;
        s.out_dir = std::filesystem::temp_directory_path() / "hostout_bench";
        s.quiet = true;
        s.html = false;
        doc = std::make_unique<OutputDocument>(s);
        session = std::make_unique<OutputSession>(*doc);
        set_current_session(session.get());
        OutputRequestArg create[3] = {entry(kPropClassName, kTagCountedText),
                                      entry(kPropCreatedObject, kTagObject),
                                      entry(kPropName, kTagString)};
        create[0].text = "data";
        create[0].text_length = 4;
        create[2].value.ptr = host::text::makeString("Bench");
        OutputRequestArg mgr[2] = {entry(kPropClassName, kTagCountedText),
                                   entry(kPropCreatedObject, kTagObject)};
        mgr[0].text = "manager";
        mgr[0].text_length = 7;
        invoke_object(session->root(), nullptr, kMethodCreate, 2, mgr);
        // The create request hands back the new object in the entry tagged as an object, here
        // index 1. The manager must exist before the table, which is created under it.
        auto* manager = static_cast<OutputObject*>(mgr[1].value.ptr);
        invoke_object(manager, nullptr, kMethodCreate, 3, create);
        table = static_cast<OutputObject*>(create[1].value.ptr);
        auto column = [&](int kind, void* buf, int width) {
            OutputRequestArg c[3] = {entry(kPropDataKind, kTagInt),
                                     entry(kPropDataBuffer, kTagBuffer),
                                     entry(kPropCharLength, kTagInt)};
            c[0].value.i32 = kind;
            c[1].value.ptr = buf;
            c[2].value.i32 = width;
            // The length entry is last so that numeric columns, passed with width 0, can leave it
            // out by sending a count of 2.
            invoke_object(table, nullptr, kMethodDefineColumn, width > 0 ? 3 : 2, c);
        };
        for (auto& i : ints) column(3, &i, 0);
        for (auto& d : doubles) column(5, &d, 0);
        for (auto& t : text) column(6, t, 8);
        // Sent once all ten columns are defined and before the first row is emitted.
        invoke_object(table, nullptr, kMethodEndColumns, 0, nullptr);
    }
    ~Fixture() {
        // The current session is cleared first, so the registered pointer does not outlive the
        // object it points to.
        set_current_session(nullptr);
        session.reset();
        std::filesystem::remove_all(std::filesystem::temp_directory_path() / "hostout_bench");
    }
    // Row 2000 gives integers 2000, 2001, 2002 and doubles 2 to 6. Each text is exactly 8 bytes,
    // blank-padded and without a terminator, to match the column width of 8.
    void fill(int64_t r) {
        for (int k = 0; k < 3; ++k) ints[k] = static_cast<int32_t>(r + k);
        for (int k = 0; k < 5; ++k) doubles[k] = static_cast<double>(r) * 0.001 + k;
        std::memcpy(text[0], r % 2 ? "Treated " : "Control ", 8);
        std::memcpy(text[1], "Subject ", 8);
    }
};

// 10^6 rows of 10 columns (3 integer, 5 double, 2 character) per iteration.
void BM_EmitRows(benchmark::State& state) {
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration emits into a new, empty table; building and tearing down the fixture
        // happen with the timer paused.
        auto f = std::make_unique<Fixture>();
        state.ResumeTiming();
        for (int64_t r = 0; r < rows; ++r) {
            f->fill(r);
            if (invoke_object(f->table, nullptr, kMethodEmitRow, 0, nullptr) != 0)
                state.SkipWithError("row failed");
        }
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
    // Inverted rate, in seconds per row: 3 iterations of 1,000,000 rows in 1.5 s give 5e-7,
    // printed as 500n.
    state.counters["ns_per_row"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_EmitRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Storage is by column, so each pass of the row loop must append one cell to all seven columns to
// keep them level with the final row count.
Table big_table(std::size_t rows) {
    Table t;
    t.name = "Big";
    t.attributes["Title"] = "Solution for Fixed Effects";
    Column effect;
    effect.name = "Effect";
    effect.kind = CellKind::kChars;
    effect.width = 12;
    Column level;
    level.name = "Level";
    level.kind = CellKind::kInt32;
    std::vector<Column> nums(5);
    const char* names[] = {"Estimate", "StdErr", "DF", "tValue", "Probt"};
    for (int k = 0; k < 5; ++k) {
        nums[static_cast<std::size_t>(k)].name = names[k];
        nums[static_cast<std::size_t>(k)].kind = CellKind::kDouble;
    }
    nums[4].format = parse_format("PROB6.4");
    nums[0].format = parse_format("10.4");
    for (std::size_t r = 0; r < rows; ++r) {
        // Character cells lie end to end in one string, with row r starting at 12 * r, so both
        // literals must be exactly 12 bytes, the column's width.
        effect.chars += r % 3 ? "Time*Trt    " : "Intercept   ";
        level.ints.push_back(static_cast<int32_t>(r));
        // x lies between -3 and 3. Row 0 has x = 0, hence a standard error of 0.1, a t value of 0
        // and a probability of 1; near x = 3 they are about 0.4, 7.5 and 0.0001.
        double x = std::sin(static_cast<double>(r)) * 3;
        nums[0].doubles.push_back(x);
        nums[1].doubles.push_back(0.1 + std::fabs(x) / 10);
        nums[2].doubles.push_back(54);
        nums[3].doubles.push_back(x / (0.1 + std::fabs(x) / 10));
        nums[4].doubles.push_back(std::exp(-std::fabs(x) * 3));
    }
    t.columns.push_back(std::move(effect));
    t.columns.push_back(std::move(level));
    for (auto& c : nums) t.columns.push_back(std::move(c));
    t.set_row_count(rows);
    return t;
}

void BM_ListingOf10kRows(benchmark::State& state) {
    // Built before the timed loop, so only rendering is measured; the row count comes from Arg,
    // not from the benchmark's name.
    Table t = big_table(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = render_listing(t, ListingOptions{100});
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListingOf10kRows)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HtmlOf10kRows(benchmark::State& state) {
    Table t = big_table(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string s = render_table_html(t);
        // Makes the rendered string count as used, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_HtmlOf10kRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
