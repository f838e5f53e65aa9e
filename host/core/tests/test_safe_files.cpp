// Files named by users: names, links, and outputs that appear only when complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/core/names.h"
#include "host/core/safe_files.h"

using namespace host;
namespace fs = std::filesystem;

namespace {

// Builds a small tree for each test: data/ holds scores.csv and the link leak.csv, and the link's
// target secret.csv lies one level above, outside the directory that the tests open files in.
class SafeFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        root_ = fs::temp_directory_path() / ("ovr_safe_" + std::to_string(::getpid()));
        fs::create_directories(root_ / "data");
        std::ofstream(root_ / "data" / "scores.csv") << "a\n1\n";
        std::ofstream(root_ / "secret.csv") << "no\n";
        fs::create_symlink(root_ / "secret.csv", root_ / "data" / "leak.csv");
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string data() const { return (root_ / "data").string(); }
    fs::path root_;
};

}  // namespace

TEST(Names, OnlyPlainShortNamesAreSafe) {
    // The longest name accepted here has 31 characters; the last one refused below has 33.
    for (const char* ok : {"a", "_x", "Scores2", "A234567890123456789012345678901"})
        EXPECT_TRUE(isSafeName(ok)) << ok;
    for (const char* bad : {"", "1a", "a.b", "../x", "/etc/passwd", "a b", "a-b",
                            "A2345678901234567890123456789012x"})
        EXPECT_FALSE(isSafeName(bad)) << bad;
}

TEST_F(SafeFiles, OpensByLowerCaseNameAndRefusesLinksAndBadNames) {
    std::string error;
    // The file name is the given name in lower case plus the extension: "SCORES" opens scores.csv.
    std::FILE* f = openInputInside(data(), "SCORES", ".csv", &error);
    ASSERT_NE(f, nullptr) << error;
    std::fclose(f);
    EXPECT_EQ(openInputInside(data(), "leak", ".csv", &error), nullptr);
    EXPECT_NE(error.find("symbolic link"), std::string::npos);
    // secret.csv does exist one level up, so the refusal must come from the name, as the error
    // text confirms.
    EXPECT_EQ(openInputInside(data(), "../secret", ".csv", &error), nullptr);
    EXPECT_NE(error.find("not a valid name"), std::string::npos);
    EXPECT_EQ(openInputInside(data(), "missing", ".csv", &error), nullptr);
}

TEST_F(SafeFiles, OutputsAppearOnlyWhenCommitted) {
    const fs::path target = root_ / "data" / "fit.csv";
    {
        // The inner scope runs the destructor without a commit, which has to discard what was
        // written.
        OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(data(), "Fit", ".csv", &error)) << error;
        std::fputs("x\n", out.stream());
        EXPECT_FALSE(fs::exists(target));
    }  // dropped without commit: nothing left behind
    EXPECT_FALSE(fs::exists(target));
    // The two entries are scores.csv and leak.csv. Counting them also catches a temporary file
    // under another name, which the check on target would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "data"), fs::directory_iterator()), 2);
    OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(data(), "fit", ".csv", &error));
    std::fputs("x\n", out.stream());
    ASSERT_TRUE(out.commit(&error)) << error;
    EXPECT_TRUE(fs::exists(target));
}
