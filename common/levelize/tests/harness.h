// The fixture of the levelization tests: a local host that records messages, an
// in-memory data set, a model description and its levelization context.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "common/host/tests/fake_host.h"
#include "common/levelize/level_context.h"
#include "common/levelize/tests/memory_source.h"
#include "host/core/host_runtime.h"
#include "host/core/kernel.h"
#include "host/core/services.h"

namespace ovr::levelize::testing {

// Keeps the numbers alone; the names and values sent with a message are dropped, so tests can
// check which message came but not its text.
struct Message {
    int32_t catalogue;
    int32_t number;
    bool operator==(const Message&) const = default;
};

// The host entries are plain functions without access to the fixture, so what they record or
// answer lives in function statics. These outlast a test, which is why the fixture's constructor
// resets them.
inline std::vector<Message>& messages() {
    static std::vector<Message> list;
    return list;
}
inline std::string& validvarname() {
    static std::string value = "V7";
    return value;
}
inline int32_t& max_name_length() {
    static int32_t n = 32;
    return n;
}

inline void record_message(int32_t catalogue, int32_t number, va_list) {
    messages().push_back({catalogue, number});
}
inline int32_t name_limit_entry() { return max_name_length(); }
// Gives the same text for every option asked about. The pointer leads into the static string, so
// it holds only until a test assigns a new value.
inline int32_t option_text_entry(const char*, int32_t, int64_t, int64_t, int64_t,
                                 const char** value, int32_t* length, int64_t, void*) {
    *value = validvarname().c_str();
    *length = int32_t(validvarname().size());
    return 0;
}
// Returns 0 and leaves the buffer as it was.
inline int32_t convert_name_entry(int64_t, char*, int32_t) { return 0; }

// The real host's kernel gives the threaded passes their threads and events;
// everything else comes from the local host.
inline void install_host_kernel(FakeHost* fake) {
    // The fixture is built anew for each test, but the main task must outlive them all and is set
    // up just once per process. Each fake host then receives its own copy of the kernel object.
    static host::TaskObject mainTask;
    static bool ready = false;
    if (!ready) {
        host::initTaskObject(mainTask, 1);
        host::setMainTaskObject(&mainTask);
        ready = true;
    }
    fake->kernel = *host::kernelObject();
}

// A test describes its variables and effects through the helpers below, which append to the model
// that ctx already points to. Helper calls therefore fix the indices: the first classVar is CLASS
// variable 0, the index levels() takes.
class LevelizeTest : public ::testing::Test {
  protected:
    LevelizeTest() {
        // Comes before the other settings, so the entries chosen below are the ones that remain.
        host.install_recorders();
        install_host_kernel(&host);
        FAKE_SET(host, hostIssueMessage, &record_message);
        FAKE_SET(host, hostExitStep, &fake_exit_step);
        FAKE_SET(host, hostMaxNameLength, &name_limit_entry);
        FAKE_SET(host, hostGetOptionText, &option_text_entry);
        FAKE_SET(host, hostExt39Slot193, &convert_name_entry);
        // The sorted values of percentile knots go through the host's utility
        // files and record sort.
        FAKE_SET(host, hostUtilCreate, &host_svc::hostUtilCreate);
        FAKE_SET(host, hostUtilClose, &host_svc::hostUtilClose);
        FAKE_SET(host, hostUtilRewind, &host_svc::hostUtilRewind);
        FAKE_SET(host, hostUtilRead, &host_svc::hostUtilRead);
        FAKE_SET(host, hostUtilWrite, &host_svc::hostUtilWrite);
        FAKE_SET(host, hostUtilSeek, &host_svc::hostUtilSeek);
        FAKE_SET(host, hostSortRun, &host_svc::hostSortRun);
        messages().clear();
        validvarname() = "V7";
        max_name_length() = 32;
        ctx.reader = &reader;
        ctx.model = &model;
    }

    // A CLASS variable of the model bound to column c.
    ModelVarEntry& classVar(int32_t c, int32_t order = 'M') {
        ModelVarEntry e;
        e.var = data.var(c);
        e.order = order;
        model.class_vars.push_back(e);
        // The reference is good until the next classVar call, because push_back may move the
        // elements. Set further fields before adding another variable; continuousVar and effect
        // have the same limit.
        return model.class_vars.back();
    }
    ModelVarEntry& continuousVar(int32_t c) {
        ModelVarEntry e;
        e.var = data.var(c);
        model.cont_vars.push_back(e);
        return model.cont_vars.back();
    }
    EffectEntry& effect(std::string name, std::vector<int32_t> crossed,
                        std::vector<int32_t> nesting = {}) {
        EffectEntry e;
        e.name = std::move(name);
        e.cross_vars = std::move(crossed);
        e.nest_vars = std::move(nesting);
        // Crossed variables come first, then nesting ones: crossed {0} with nesting {1} gives {0,
        // 1}. A variable named in both lists appears twice.
        e.class_vars = e.cross_vars;
        e.class_vars.insert(e.class_vars.end(), e.nest_vars.begin(), e.nest_vars.end());
        model.effects.push_back(e);
        return model.effects.back();
    }
    void attach() { data.attach(&ctx); }
    // The level texts of CLASS variable i without trailing blanks.
    std::vector<std::string> levels(int32_t i) const {
        std::vector<std::string> out;
        for (const std::string& s : model.class_vars[size_t(i)].level_texts_padded) {
            size_t n = s.find_last_not_of(' ');
            // An all-blank text becomes an empty string, and "ab  " becomes "ab".
            out.push_back(n == std::string::npos ? "" : s.substr(0, n + 1));
        }
        return out;
    }
    // Finds the message anywhere in the list; neither its position nor how often it came matters.
    bool sawMessage(int32_t catalogue, int32_t number) const {
        for (const Message& m : messages())
            if (m.catalogue == catalogue && m.number == number) return true;
        return false;
    }

    FakeHost host;
    MemorySource data;
    ModelDesc model;
    LevelReader reader;
    // Declared last and so destroyed first, while the reader and model it points to still exist.
    LevelContext ctx;
};

// Both ignore their arguments and give a fixed answer, so the same case can be run with the choice
// forced either way.
inline int32_t force_threads_on(const char*, int32_t) { return 1; }
inline int32_t force_threads_off(const char*, int32_t) { return 0; }

}  // namespace ovr::levelize::testing
