// The format extension and the format services as a module reaches them:
// through the kernel's extension loader and the service tables, inside a step
// of the in-process host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "host/core/kernel.h"
#include "host/core/name_value_store.h"
#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/data/data_context.h"
#include "host/formats/format_extension.h"
#include "host/testkit/test_host.h"
#include "temp_dir.h"

namespace {

using host::data::testing::TempDir;

// Casts a service table entry to the function type named by the caller; nothing checks that type,
// so it must fit the extension and slot.
template <class Fn>
Fn* entry(int ext, int slot) {
    return reinterpret_cast<Fn*>(host::serviceEntry(ext, slot));
}

// Sets up a data set of two variables: x is numeric with format 6.1 and g is text with format $1.
// The second row holds a missing number and an empty text. The members are built before the
// constructor's body, so the test host already exists when the directories are set.
class FormatExtension : public ::testing::Test {
  protected:
    FormatExtension() {
        host::runConfig().dataDir = tmp.sub("data");
        host::runConfig().outDir = tmp.path() + "/out";
        host::data::reset_session();
        tmp.write("data/t.csv", "x,g\n1.25,ab\n.,\n");
        tmp.write("data/t.csv.meta", "name,format\nx,6.1\ng,$1.\n");
    }
    // The body runs before the members are destroyed, so the session is reset while the temporary
    // directory still exists.
    ~FormatExtension() override { host::data::reset_session(); }
    TempDir tmp;
    host::testkit::TestHost host;
};

std::string run_format(void* handle, HostFormatRequest* rq) {
    char out[64];
    rq->output = out;
    // Half of the 64 bytes, because capacity counts units: 32 UTF-16 units fill the buffer
    // exactly, and narrow output simply leaves half unused.
    rq->output_capacity = sizeof out / 2;
    if (slot_entry<FormatHandleFormatFn>(handle, kFormatHandleFormat)(handle, rq) != 0)
        return "<failed>";
    if (rq->flags & kFormatWideText) {
        std::string s;
        for (int32_t i = 0; i < rq->output_length; ++i)
            s.push_back(char(reinterpret_cast<char16_t*>(out)[i]));
        return s;
    }
    return std::string(out, size_t(rq->output_length));
}

TEST_F(FormatExtension, PreparedHandlesFormatAsTheDataSetAndAreReleased) {
    // The extension is registered when a step begins, so loading it has to happen inside one. An
    // ASSERT that fails in here leaves only the lambda; the checks after the step still run.
    const auto r = host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("t", "DATA=");
        ASSERT_NE(ds, nullptr);
        HostKernel* k = host::kernelObject();
        void* ext = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
            k, kFormatExtensionName, kFormatExtensionNameLength, 0);
        ASSERT_NE(ext, nullptr);
        void* session = slot_entry<FormatExtensionSessionFn>(ext, kFormatExtensionSession)(ext);
        ASSERT_NE(session, nullptr);
        void* object = entry<hostExt0Slot412_t>(0, 412)(0);
        ASSERT_NE(object, nullptr);
        // The extension is a valid pointer but the wrong object, which shows that attach compares
        // identity and not just null.
        EXPECT_NE(slot_entry<FormatSessionAttachFn>(session, kFormatSessionAttach)(session, ext),
                  0);  // only the host object of 0/412 serves
        EXPECT_EQ(slot_entry<FormatSessionAttachFn>(session, kFormatSessionAttach)(session, object),
                  0);

        auto prepare = entry<hostExt39Slot347_t>(39, 347);
        int32_t x = 1, g = 2, none = 9;
        // The data set has two variables, so number 9 is unknown and the id is 0. The next call
        // has a good number but the wrong host object.
        EXPECT_EQ(prepare(nullptr, object, ds, kHostPrepareVariables, &none, 1, 0, ext), 0);
        EXPECT_EQ(prepare(nullptr, ext, ds, kHostPrepareVariables, &x, 1, 0, ext), 0);
        HostVarDescriptor* dx = nullptr;
        HostVarDescriptor* dg = nullptr;
        // The descriptors are fetched once. Later preparations write into them, so dx shows the
        // new id and handle without another fetch.
        entry<hostGetVariableDescriptor_t>(48, 42)(ds, 1, &dx);
        entry<hostGetVariableDescriptor_t>(48, 42)(ds, 2, &dg);
        const int64_t id = prepare(nullptr, object, ds, kHostPrepareVariables, &x, 1, 0, ext);
        EXPECT_GT(id, 0);
        EXPECT_EQ(dx->format_id, id);
        // Saved now, because the second preparation overwrites format_handle and this handle would
        // be out of reach.
        void* first = dx->format_handle;
        ASSERT_NE(first, nullptr);
        // A second preparation gives a handle of its own for the same prepared format.
        EXPECT_EQ(prepare(nullptr, object, ds, kHostPrepareVariables, &x, 1, 0, ext), id);
        void* second = dx->format_handle;
        EXPECT_NE(second, first);
        // Gives g an id of its own, which is never released here and is left for the end of the
        // step to clear.
        ASSERT_GT(prepare(nullptr, object, ds, kHostPrepareVariables, &g, 1, 0, ext), 0);
        void* text = dg->format_handle;

        // The NaN plays the missing value, expected as a lone dot at the right edge of the width.
        double v = 1.25, dot = std::nan("");
        HostFormatRequest rq{};
        rq.input = &v;
        rq.input_length = 8;
        rq.decimals = 1;
        EXPECT_EQ(run_format(first, &rq), "   1.3");  // 6.1, ties away from zero
        // The request's 4 replaces the 6 of the format, while the decimals stay at 1, so the same
        // value loses two leading blanks.
        rq.width = 4;
        EXPECT_EQ(run_format(second, &rq), " 1.3");
        rq.input = &dot;
        EXPECT_EQ(run_format(second, &rq), "   .");
        rq.flags = kFormatInputText;  // a text to a numeric format
        EXPECT_EQ(run_format(first, &rq), "<failed>");

        HostFormatRequest tq{};
        tq.flags = kFormatInputText;
        tq.input = "ab";
        tq.input_length = 2;
        // With no width in the request the format's width of 1 applies and the second letter is
        // cut.
        EXPECT_EQ(run_format(text, &tq), "a");  // $1.
        const char16_t wide[] = u"xy";
        tq.flags |= kFormatWideText;
        tq.input = wide;
        // The length stays 2, since it counts UTF-16 units and not bytes. Width 3 now overrides
        // the format's 1, so both letters fit and one blank is added.
        tq.width = 3;
        EXPECT_EQ(run_format(text, &tq), "xy ");

        // Fetched before the first release: the second call could not read the entry from a handle
        // that is already deleted.
        auto releaseHandle = slot_entry<FormatHandleReleaseFn>(first, kFormatHandleRelease);
        EXPECT_EQ(releaseHandle(first), 0);
        EXPECT_NE(releaseHandle(first), 0);  // released already: refused, not freed twice
        auto release = entry<hostExt39Slot25_t>(39, 25);
        // The id is released while handles made under it still exist, as the two are tracked
        // apart. The second attempt finds nothing and fails.
        EXPECT_EQ(release(nullptr, int32_t(id), nullptr, dx), 0);
        EXPECT_NE(release(nullptr, int32_t(id), nullptr, dx), 0);
        EXPECT_EQ(slot_entry<FormatSessionCloseFn>(session, kFormatSessionClose)(session), 0);
    });
    EXPECT_EQ(r.status, 0);
    // What the step left (two handles, one prepared format) went with it.
    EXPECT_EQ(host::formats::liveFormatHandles(), 0);
    EXPECT_EQ(host::formats::livePreparedFormats(), 0);
}

TEST_F(FormatExtension, FormatIndexNames) {
    // Runs without a step, as the names come from a fixed table and need no extension or data set.
    auto name = entry<hostExt39Slot292_t>(39, 292);
    // Checks the full padded length: 4 letters and 28 blanks make 32.
    EXPECT_EQ(std::string(name(nullptr, 1, nullptr), 32), "BEST" + std::string(28, ' '));
    EXPECT_EQ(std::string(name(nullptr, 2, nullptr), 2), "F ");
    EXPECT_EQ(std::string(name(nullptr, 4, nullptr), 2), "$ ");
    EXPECT_EQ(std::string(name(nullptr, 5, nullptr), 4), "PROB");
    // 0 and 6 lie just outside the valid range of 1 to 5.
    EXPECT_EQ(name(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(name(nullptr, 6, nullptr), nullptr);
}

}  // namespace
