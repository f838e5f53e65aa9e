// Builds raw request arrays the way the modules do and runs them against an
// output session writing into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "host/out/output_session.h"
#include "host/text/string_object.h"

namespace host::out::testing {

// Turns requests into arrays of tagged entries and runs them against an output session that writes
// below a temporary folder. Args appends one entry per setter call, so call order is entry order,
// and results are read back by that index from the array the request wrote into. The fixture gives
// a test its own folder, document and session. Its helpers cover the usual sequence: create the
// manager, create a table under it, bind a template, close the table and publish the handle that
// binding returned.
class Args {
  public:
    Args& i(uint16_t p, int32_t v, uint8_t tag = kTagInt) {
        auto& e = add(p, tag);
        e.value.i32 = v;
        return *this;
    }
    Args& d(uint16_t p, double v) {
        add(p, kTagDouble).value.d = v;
        return *this;
    }
    Args& s(uint16_t p, std::string_view text) {
        add(p, kTagString).value.ptr = host::text::makeString(text);
        return *this;
    }
    // The entry holds only a pointer and a length, so the text is kept in texts_. Adding at the
    // end of a deque leaves earlier strings where they are; a vector could move them and leave
    // earlier entries pointing at freed characters. The Args must outlive the call.
    Args& t(uint16_t p, std::string_view text) {
        texts_.emplace_back(text);
        auto& e = add(p, kTagCountedText);
        e.text_length = texts_.back().size();
        e.text = texts_.back().data();
        return *this;
    }
    Args& obj(uint16_t p, void* o, uint8_t tag = kTagObject) {
        add(p, tag).value.ptr = o;
        return *this;
    }
    Args& out(uint16_t p) { return obj(p, nullptr); }
    // The slot starts at 0, so a test can tell that the request filled it in.
    Args& slot(uint16_t p, int32_t word) {
        auto& e = add(p, kTagOutSlot);
        e.value.out.slot = 0;
        e.value.out.word = word;
        return *this;
    }
    // Stores the address, not the content: a column defined this way shows what the variable holds
    // when a row is emitted.
    Args& buf(uint16_t p, const void* b) {
        add(p, kTagBuffer).value.cptr = b;
        return *this;
    }
    Args& raw(uint16_t p, uint8_t tag) {
        add(p, tag);
        return *this;
    }
    OutputRequestArg* data() { return v_.data(); }
    int32_t n() const { return static_cast<int32_t>(v_.size()); }
    OutputRequestArg& operator[](std::size_t k) { return v_[k]; }
    // The object an out entry received.
    OutputObject* object(std::size_t k) const {
        return static_cast<OutputObject*>(v_[k].value.ptr);
    }

  private:
    OutputRequestArg& add(uint16_t p, uint8_t tag) {
        // Value-initialised, so fields a setter leaves alone are zero, such as the length of an
        // object entry.
        OutputRequestArg e{};
        e.property = p;
        e.tag = tag;
        v_.push_back(e);
        return v_.back();
    }
    std::vector<OutputRequestArg> v_;
    std::deque<std::string> texts_;
};

// A file that cannot be opened gives an empty string, not a failure.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class OutputFixture : public ::testing::Test {
  public:
    void SetUp() override {
        // The process id and the test name keep tests running at the same time out of each other's
        // folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("hostout_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "templates");
        OutputSettings s;
        s.out_dir = dir_ / "out";
        s.program_name = "prog";
        s.template_dir = dir_ / "templates";
        s.quiet = true;
        s.line_size = 80;
        s.log = [this](char sev, std::string_view text) {
            log_.push_back(std::string(1, sev) + ": " + std::string(text));
        };
        // Runs after the defaults and before the document is built, so an override can replace a
        // setting and still take effect.
        configure(s);
        doc_ = std::make_unique<OutputDocument>(s);
        session_ = std::make_unique<OutputSession>(*doc_);
        set_current_session(session_.get());
    }
    void TearDown() override {
        // The session goes while the document it was built on still exists.
        session_.reset();
        std::filesystem::remove_all(dir_);
    }
    virtual void configure(OutputSettings&) {}

    void write_template(const std::string& rel, const std::string& text) {
        auto p = dir_ / "templates" / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the template is complete on
        // disk before a request looks for it.
        std::ofstream(p) << text;
    }

    int32_t call(OutputObject* o, uint32_t method, Args& a) {
        return invoke_object(o, nullptr, method, a.n(), a.data());
    }
    int32_t call(OutputObject* o, uint32_t method) {
        return invoke_object(o, nullptr, method, 0, nullptr);
    }

    // The manager as a module's table layer makes it.
    OutputObject* make_manager(int32_t catalogue = 337) {
        Args a;
        a.t(kPropClassLibrary, "orx")
            .t(kPropClassName, "manager")
            .out(kPropCreatedObject)
            .i(kPropMessageCatalogue, catalogue);
        EXPECT_EQ(call(session_->root(), kMethodCreate, a), 0);
        OutputObject* m = a.object(2);
        Args setup;
        setup.i(kPropProp440, 1)
            .slot(kPropManagerSlot, 1)
            .i(kPropPosition, -1)
            .i(kPropProp280, 1)
            .s(kPropTitleText, "The KORVEL Procedure");
        EXPECT_EQ(call(m, kMethodSetupManager, setup), 0);
        EXPECT_EQ(setup[1].value.out.slot, 1);
        EXPECT_EQ(setup[1].value.out.word, 1);
        return m;
    }

    OutputObject* new_table(OutputObject* manager, const std::string& name,
                            const std::string& label) {
        Args a;
        a.t(kPropClassLibrary, "orx")
            .t(kPropClassName, "data")
            .out(kPropCreatedObject)
            .i(kPropPosition, -1)
            .s(kPropName, name)
            .s(kPropLabel, label);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(call(manager, kMethodCreate, a), 0);
        return a.object(2);
    }

    // Binds, closes and publishes; returns the published handle.
    OutputObject* finish_table(OutputObject* manager, OutputObject* table,
                               const std::string& path) {
        Args bind;
        // The same property appears twice and order tells the two apart: the first entry receives
        // the handle, the second passes the table.
        bind.out(kPropTemplateObject).obj(kPropTemplateObject, table).s(kPropTemplatePath, path);
        EXPECT_EQ(call(manager, kMethodBindTemplate, bind), 0);
        OutputObject* handle = bind.object(0);
        EXPECT_EQ(call(table, kMethodClose), 0);
        Args pub;
        pub.obj(kPropTemplateObject, handle);
        EXPECT_EQ(call(manager, kMethodPublish, pub), 0);
        return handle;
    }

    bool logged(const std::string& part) const {
        for (const auto& l : log_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path dir_;
    std::unique_ptr<OutputDocument> doc_;
    std::unique_ptr<OutputSession> session_;
    std::vector<std::string> log_;
};

}  // namespace host::out::testing
