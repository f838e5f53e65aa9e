// Name safety: only plain names reach the file system, files open relative
// to their directory, symbolic links are never followed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/data/data_session.h"
#include "host/data/names.h"
#include "temp_dir.h"

namespace host::data {
namespace {

using testing::TempDir;

Diagnostic open_error(StepData& step, const char* name) {
    try {
        step.open_input(name, "DATA=");
    } catch (const DataError& e) {
        return e.diag;
    }
    ADD_FAILURE() << "opened " << name;
    return {};
}

TEST(NameSafety, ValidNames) {
    for (const char* ok : {"a", "_", "A_1", "abcdefghijabcdefghijabcdefghij12"})
        EXPECT_TRUE(is_valid_name(ok)) << ok;
    for (const char* bad :
         {"", "1a", "a-b", "a b", "..", "a.b", "abcdefghijabcdefghijabcdefghij123", "é"}) {
        EXPECT_FALSE(is_valid_name(bad)) << bad;
    }
}

TEST(NameSafety, PathsAndTraversalAreRefusedBeforeAnyFileIsOpened) {
    TempDir tmp;
    tmp.write("secret.csv", "a\n1\n");
    const std::string data = tmp.sub("data");
    DataSession session(data, tmp.sub("out"));
    StepData step(session);
    for (const char* bad :
         {"../secret", "/etc/passwd", "..", "a/b", "data/x", ".hidden", "a.b.c", "x."}) {
        const Diagnostic d = open_error(step, bad);
        EXPECT_EQ(d.number, DataMsg::kInvalidName) << bad;
        EXPECT_NE(d.text().find("DATA="), std::string::npos) << d.text();
    }
    // "x.csv" is a two-level name: library X, which does not exist.
    EXPECT_EQ(open_error(step, "x.csv").number, DataMsg::kUnknownLibrary);
}

TEST(NameSafety, SymbolicLinksAreNotFollowed) {
    TempDir tmp;
    tmp.write("secret.csv", "a\n1\n");
    const std::string data = tmp.sub("data");
    ASSERT_EQ(::symlink((tmp.path() + "/secret.csv").c_str(), (data + "/link.csv").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.path().c_str(), (data + "/up").c_str()), 0);
    DataSession session(data, tmp.sub("out"));
    StepData step(session);
    const Diagnostic d = open_error(step, "link");
    EXPECT_EQ(d.number, DataMsg::kCannotOpen);
    EXPECT_NE(d.text().find("symbolic link"), std::string::npos) << d.text();
    EXPECT_NE(d.text().find("link.csv"), std::string::npos) << d.text();
    // A sidecar that is a link is refused too, even when the data file is fine.
    tmp.write("data/ok.csv", "a\n1\n");
    ASSERT_EQ(::symlink((tmp.path() + "/secret.csv").c_str(), (data + "/ok.csv.meta").c_str()), 0);
    EXPECT_EQ(open_error(step, "ok").number, DataMsg::kCannotOpen);
}

TEST(NameSafety, MissingFilesAndLibraries) {
    TempDir tmp;
    const std::string data = tmp.sub("data");
    const std::string lib = tmp.sub("lib");
    tmp.write("lib/two.csv", "a\n7\n");
    DataSession session(data, tmp.sub("out"), {{"mylib", lib}});
    StepData step(session);
    Diagnostic d = open_error(step, "nothere");
    EXPECT_EQ(d.number, DataMsg::kCannotOpen);
    EXPECT_NE(d.text().find("nothere.csv"), std::string::npos) << d.text();
    EXPECT_NE(d.text().find("does not exist"), std::string::npos) << d.text();
    d = open_error(step, "nolib.two");
    EXPECT_EQ(d.number, DataMsg::kUnknownLibrary);
    DataSet& two = step.open_input("MYLIB.Two", "DATA=");
    EXPECT_EQ(two.display_name(), "MYLIB.TWO");
    EXPECT_EQ(two.var(1)->num[0], 7.0);
    // The last data set used is the default.
    EXPECT_EQ(step.open_input("", "DATA=").display_name(), "MYLIB.TWO");
    // A directory named like a data set is not a data file.
    tmp.sub("data/dir.csv");
    EXPECT_EQ(open_error(step, "dir").number, DataMsg::kCannotOpen);
    // Output cannot go into a read-only library.
    EXPECT_THROW(step.create_output("mylib.out", "OUT="), DataError);
}

}  // namespace
}  // namespace host::data
