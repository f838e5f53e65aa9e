// Catalogue files: parsing, the signature check and the fallback texts.
#include <gtest/gtest.h>

#include <cstdarg>

#include "host/messages/catalogue.h"

using namespace host::msg;
using host::text::ValueArgs;

namespace {

// The default name "test.msg" loads catalogues 839 and 5 alike without a complaint, while a
// catNNNN.msg name must agree with the @catalogue number, as the last check of the rejection test
// shows.
std::vector<std::string> load(CatalogueSet& set, std::string_view content,
                              std::string_view name = "test.msg") {
    std::vector<std::string> errors;
    set.addFile(name, content, errors);
    return errors;
}

// Reads its own variable arguments through VaListArgs, so formatting has to finish before va_end
// closes the list.
LogMessage logMessage(int cat, int num, ...) {
    va_list ap;
    va_start(ap, num);
    host::text::VaListArgs args(ap);
    LogMessage m = formatLogMessage(cat, num, args);
    va_end(ap);
    return m;
}

}  // namespace

TEST(Catalogue, ParsesEntriesWithSignatures) {
    CatalogueSet set;
    // A raw string, so the backslashes before the inner quotes reach the parser as written.
    auto errors = load(set, R"(@catalogue 839 PELTRAX
# comment
16  E  ls,s  "The name %*s in the %s statement."
3   T  -     "PELTRAX Procedure"
20  W  i,l,g,k  "%d %lld %g %k \"quoted\" 100%%"
)");
    ASSERT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(set.size(), 3u);
    const MessageEntry* e = set.find(839, 16);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->severity, Severity::Error);
    EXPECT_EQ(e->signature.size(), 2u);
    // The parser turns \" into a plain quote but leaves %% alone; doubling is resolved when the
    // text is formatted.
    EXPECT_EQ(set.find(839, 20)->text, "%d %lld %g %k \"quoted\" 100%%");
    EXPECT_EQ(set.catalogueTitle(839), "PELTRAX");
}

TEST(Catalogue, RejectsTextsThatDoNotMatchTheirSignature) {
    struct Case {
        const char* line;
    } cases[] = {
        {"1 N i \"%s\""},       // wrong kind
        {"1 N i,i \"%d\""},     // too few directives
        {"1 N - \"%d\""},       // too many
        {"1 N s \"%*s\""},      // counted text is ls
        {"1 N l \"%d\""},       // int32 against int64
        {"1 N i \"50% off\""},  // a stray percent
        {"1 Q - \"x\""},        // bad severity
        {"1 N q \"x\""},        // bad signature letter
        {"1 N - unquoted"},     // text not quoted
        {"x N - \"x\""},        // bad number
    };
    for (const Case& c : cases) {
        // A fresh set per case, with a valid header line, ties the single error to the line under
        // test.
        CatalogueSet set;
        auto errors = load(set, std::string("@catalogue 5 t\n") + c.line + "\n");
        EXPECT_EQ(errors.size(), 1u) << c.line;
        EXPECT_EQ(set.find(5, 1), nullptr) << c.line;
    }
    CatalogueSet dup;
    // The next three inputs fail for the file as a whole: a number used twice, an entry before the
    // @catalogue line, and a file name whose number 6 differs from the header's 5.
    EXPECT_EQ(load(dup, "@catalogue 5 t\n1 N - \"a\"\n1 N - \"b\"\n").size(), 1u);
    CatalogueSet noHeader;
    EXPECT_EQ(load(noHeader, "1 N - \"a\"\n").size(), 1u);
    CatalogueSet wrongName;
    EXPECT_EQ(load(wrongName, "@catalogue 5 t\n", "cat0006.msg").size(), 1u);
}

TEST(Catalogue, ErrorLinesCarryFileAndLine) {
    CatalogueSet set;
    auto errors = load(set, "@catalogue 7 t\n\n2 N i \"%s\"\n", "cat0007.msg");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("cat0007.msg:3: ", 0), 0u) << errors[0];
}

TEST(Catalogue, HostFilesLoadCleanlyAndFormat) {
    auto errors = loadHostCatalogues();
    ASSERT_TRUE(errors.empty()) << errors.front();
    const char name[] = "AGEX";
    // The counted text takes a length and a pointer: 3 with "AGEX" must give AGE, which shows the
    // fourth character is left out.
    LogMessage m = logMessage(839, 16, 3, name, "MODEL");
    EXPECT_EQ(
        m.text,
        "ERROR: The name AGE in the MODEL statement is neither a variable nor assigned by the "
        "program statements.");
    EXPECT_EQ(m.severity, Severity::Error);
    ValueArgs none{};
    EXPECT_EQ(formatLabel(839, 3, none), "PELTRAX Procedure");
}

TEST(Catalogue, NumbersWithoutTextFallBackAndConsumeNothing) {
    ValueArgs none{};
    EXPECT_EQ(formatLogMessage(839, 99999, none).text, "NOTE: [839-99999] (no text yet)");
    EXPECT_EQ(formatLabel(839, 99999, none), "839-99999");
    EXPECT_FALSE(messageText(123, 1).has_value());
}

TEST(Catalogue, CatalogueZeroAsksTheManagerFirst) {
    // The lambda captures nothing, so it converts to the plain function pointer the setter takes.
    setCatalogueZeroLookup([](int number) -> std::optional<std::string> {
        if (number == 42) return std::string("from the manager");
        return std::nullopt;
    });
    EXPECT_EQ(messageText(0, 42).value_or(""), "from the manager");
    EXPECT_FALSE(messageText(0, 43).has_value());
    // The lookup outlives the test that installs it, so it is taken out again; number 42 then has
    // no text.
    setCatalogueZeroLookup(nullptr);
    EXPECT_FALSE(messageText(0, 42).has_value());
}
