// Record streams over utility files, utility-file offsets beyond 4 GiB, the host
// sort through run_host_sort, and the sizing of the k-d tree work state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "common/host/host_sort.h"
#include "common/host/kdtree_index.h"
#include "common/host/record_stream.h"
#include "common/host/tests/live_host.h"
#include "host/core/run_config.h"
#include "host/core/service_table.h"

namespace {

constexpr int32_t kLen = 24;  // three doubles per record

void fill(char* rec, int32_t i) {
    const double v[3] = {static_cast<double>(i), i * 0.5, -static_cast<double>(i)};
    std::memcpy(rec, v, sizeof v);
}
double first(const char* rec) {
    double d;
    std::memcpy(&d, rec, sizeof d);
    return d;
}

TEST(RecordStream, RoundTripAcrossBlockBoundaries) {
    live::run_step([] {
        std::vector<char> buf(10 * kLen);
        RecordStream s{nullptr, 17, kLen, 10, 0, 0, buf.data()};
        // Write 25 records in blocks of 10, 10 and 5; the first flush creates the
        // file and starts at record 0 whatever the position said.
        int32_t next = 0;
        for (int32_t block : {10, 10, 5}) {
            for (int32_t i = 0; i < block; ++i) fill(buf.data() + i * kLen, next + i);
            s.pending = block;
            EXPECT_EQ(flush_record_stream(&s), block);
            next += block;
        }
        ASSERT_NE(s.file, nullptr);
        EXPECT_EQ(s.position, 25);
        s.pending = 0;
        EXPECT_EQ(flush_record_stream(&s), 0);
        // Read them back 10, 10, 5, then 0.
        s.position = 0;
        s.count = 25;
        std::vector<void*> ptrs(10);
        int32_t seen = 0;
        for (int32_t expected : {10, 10, 5, 0}) {
            const int32_t n = read_record_block(&s, ptrs.data());
            EXPECT_EQ(n, expected);
            for (int32_t i = 0; i < n; ++i) EXPECT_EQ(first(static_cast<char*>(ptrs[i])), seen + i);
            seen += n;
            s.count -= n;
        }
        // A pointer list: the records are written one after the other; a null
        // entry ends the list and only what was written counts.
        char a[kLen], b[kLen], c[kLen];
        fill(a, 100), fill(b, 101), fill(c, 102);
        void* list[4] = {a, b, c, nullptr};
        s.buffer = list;
        s.position = 25;
        s.pending = -3;
        EXPECT_EQ(flush_record_stream(&s), 3);
        EXPECT_EQ(s.position, 28);
        void* short_list[3] = {a, nullptr, c};
        s.buffer = short_list;
        s.pending = -3;
        EXPECT_EQ(flush_record_stream(&s), 1);
        EXPECT_EQ(s.position, 29);
        s.buffer = buf.data();
        s.position = 25;
        s.count = 4;
        EXPECT_EQ(read_record_block(&s, ptrs.data()), 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(first(static_cast<char*>(ptrs[i])), 100 + (i == 3 ? 0 : i));
        // Reading past the end fails with 210/8 and leaves the stream as it was.
        s.position = 28;
        s.count = 5;
        EXPECT_EQ(read_record_block(&s, ptrs.data()), -1);
        EXPECT_EQ(s.position, 28);
        hostUtilClose(s.file, kUtilCloseDelete);
    });
}

TEST(UtilityFile, OffsetsBeyondFourGigabytesInASparseFile) {
    live::run_step([] {
        RecordStream s{nullptr, 0, 8, 1, 0, 0, nullptr};
        HostUtilFile* f = open_utility_stream();
        ASSERT_NE(f, nullptr);
        const double far = 6.0 * 1024 * 1024 * 1024 + 8;  // 6 GiB + 8
        const double value = 3.25;
        EXPECT_EQ(hostUtilSeek(f, far), 0);
        EXPECT_EQ(hostUtilWrite(f, &value, 8), 0);
        double back = 0;
        EXPECT_EQ(hostUtilSeek(f, far), 0);
        EXPECT_EQ(hostUtilRead(f, &back, 8), 0);
        EXPECT_EQ(back, value);
        // The same through a stream positioned past record 2^29.
        s.file = f;
        s.record_length = 8;
        s.position = static_cast<int32_t>(far / 8);
        s.capacity = 1;
        s.count = 1;
        double slot = 0;
        s.buffer = &slot;
        EXPECT_EQ(read_record_block(&s, nullptr), 1);
        EXPECT_EQ(slot, value);
        // Only -2.0 among the negative offsets: it truncates and rewinds.
        EXPECT_LT(hostUtilSeek(f, -1.0), 0);
        EXPECT_LT(hostUtilSeek(f, 0.5), 0);
        EXPECT_EQ(hostUtilSeek(f, kUtilSeekRewrite), 0);
        EXPECT_LT(hostUtilRead(f, &back, 8), 0);  // empty now
        EXPECT_EQ(hostUtilClose(f, kUtilCloseDelete), 0);
    });
}

// ---- the sort ----
int g_setups = 0;
int32_t setup(void* control, void*, void*, void*) {
    ++g_setups;
    auto* job = reinterpret_cast<SortJob*>(static_cast<char*>(control) - kSortJobControlOffset);
    EXPECT_EQ(job->handles[0], nullptr);  // cleared before the call
    return 0;
}
int32_t routine(void*, void*, void*, void*) { return 0; }

double special(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(HostSort, StableNumericOrderWithMissingValuesFirst) {
    live::run_step([] {
        struct Rec {
            double key;
            double tag;
        };
        const double dot = special(kMissingBits), under = special(kMissingUnderscoreBits);
        const double a = special(missing_letter_bits('A')), z = special(missing_letter_bits('Z'));
        const std::vector<Rec> in = {{2.0, 0},  {dot, 1},   {-1e300, 2}, {a, 3},
                                     {2.0, 4},  {under, 5}, {0.0, 6},    {z, 7},
                                     {-0.0, 8}, {dot, 9},   {1.0, 10}};
        SortJob job{};
        ASSERT_EQ(hostUtilCreate(&job.input, nullptr, 0) & kUtilCreateOkMask, kUtilCreateOk);
        ASSERT_EQ(hostUtilCreate(&job.output, nullptr, 0) & kUtilCreateOkMask, kUtilCreateOk);
        ASSERT_EQ(hostUtilWrite(job.input, in.data(), in.size() * sizeof(Rec)), 0);
        job.setup = reinterpret_cast<void*>(&setup);
        job.record_length = sizeof(Rec);
        job.key_offset = 0;
        job.key_type = kSortKeyDouble;
        job.key_order = kSortAscending;
        job.record_count = -1;
        job.routines[2] = reinterpret_cast<void*>(&routine);
        g_setups = 0;
        EXPECT_EQ(run_host_sort(&job), 0);
        EXPECT_EQ(g_setups, 1);
        for (void* h : job.handles) EXPECT_EQ(h, nullptr);  // released and cleared
        EXPECT_EQ(job.setup_handle, nullptr);
        std::vector<Rec> out(in.size());
        ASSERT_EQ(hostUtilRead(job.output, out.data(), out.size() * sizeof(Rec)), 0);  // rewound
        const std::vector<double> tags = {5, 1, 9, 3, 7, 2, 6, 8, 10, 0, 4};
        for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(out[i].tag, tags[i]) << i;
        hostUtilClose(job.input, 1);
        hostUtilClose(job.output, 1);
    });
}

// A sort service that fails before calling the set-up handle, and a release
// service that notes what it is given.
int32_t refusing_sort(void*) { return -7; }
std::vector<void*> g_released;
hostRelease_t* g_realRelease = nullptr;
int32_t noting_release(void* h) {
    g_released.push_back(h);
    return g_realRelease(h);
}

TEST(HostSort, ASetUpThatNeverRanIsNotReleased) {
    live::run_step([] {
        void* realSort = host::replaceServiceEntry(hostSortRun_ext, hostSortRun_slot,
                                                   reinterpret_cast<void*>(&refusing_sort));
        g_realRelease = reinterpret_cast<hostRelease_t*>(host::replaceServiceEntry(
            hostRelease_ext, hostRelease_slot, reinterpret_cast<void*>(&noting_release)));
        g_released.clear();
        SortJob job{};
        job.setup = reinterpret_cast<void*>(&setup);
        EXPECT_EQ(run_host_sort(&job), -7);
        host::replaceServiceEntry(hostSortRun_ext, hostSortRun_slot, realSort);
        host::replaceServiceEntry(hostRelease_ext, hostRelease_slot,
                                  reinterpret_cast<void*>(g_realRelease));
        // Only the handle made for the set-up wrapper goes back; the raw routine does not.
        EXPECT_EQ(std::count(g_released.begin(), g_released.end(), reinterpret_cast<void*>(&setup)),
                  0);
        EXPECT_EQ(g_released.size(), 1u);
        EXPECT_EQ(job.handles[0], nullptr);
    });
}

// ---- k-d tree work state ----
TEST(KdTreeIndex, SizesFromThePointsAndTheLeafSize) {
    live::run_step([] {
        RecordStream s{nullptr, 0, 24, 0, 1000, 0, nullptr};
        KdTreeIndex* k = kdtree_index_create(&s, 2, 0);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->leaf_size, 20);
        EXPECT_EQ(k->depth_limit, 7);
        EXPECT_EQ(k->node_capacity, 127);
        for (int i = 0; i < 127; ++i) ASSERT_EQ(k->split_coordinate[i], -1);
        EXPECT_EQ(k->stream, &s);
        kdtree_index_free(k, &s);
        EXPECT_EQ(kdtree_index_create(nullptr, 2, 0), nullptr);
        EXPECT_EQ(kdtree_index_create(&s, 0, 0), nullptr);
        // A file-backed stream without a buffer gets one sized from the memory
        // the host reports: (1 KiB * 1024 - 100) / 2 bytes hold 20 records of 24.
        host::runConfig().memsizeKb = 1;
        RecordStream f{open_utility_stream(), 0, 24, 0, 1000, 0, nullptr};
        KdTreeIndex* kf = kdtree_index_create(&f, 2, 0);
        host::runConfig().memsizeKb = -1;
        ASSERT_NE(kf, nullptr);
        EXPECT_EQ(f.capacity, (1024 - 100) / 2 / 24);
        EXPECT_NE(f.buffer, nullptr);
        kdtree_index_free(kf, &f);
        EXPECT_EQ(f.buffer, nullptr);
    });
}

}  // namespace
