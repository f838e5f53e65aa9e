// CSV input data sets: quoting, type inference, missing values, sidecars and
// every malformed input with the file, line and column it names.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "host/data/csv_cell.h"
#include "host/data/csv_load.h"
#include "host/text/missing_kinds.h"

namespace host::data {
namespace {

// Passes short CSV texts to load_text and checks the columns that come back, or the Diagnostic
// when the text is malformed. load_error serves the failing cases: it turns the thrown DataError
// into a return value, and if nothing is thrown it records a failure and returns an empty
// Diagnostic, so the caller's checks still run. The table of bad inputs and the limit checks go
// through it. The last test leaves whole files aside and compares parse_number_cell with
// std::from_chars.
Diagnostic load_error(std::string_view csv, std::string_view meta = {}, CsvLimits lim = {}) {
    try {
        load_text(csv, meta, "T", lim);
    } catch (const DataError& e) {
        return e.diag;
    }
    ADD_FAILURE() << "expected an error for:\n" << csv;
    return {};
}

// Missing values are NaNs, and a NaN never equals itself, so they are compared by bit pattern
// instead.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(CsvReader, InfersTypesPerColumn) {
    auto ds = load_text("a,b,c,d\n1,x,1.5,\n2,y,-3e2,.\n3,7,+4,\n");
    ASSERT_EQ(ds->nobs, 3);
    ASSERT_EQ(ds->var_count(), 4);
    EXPECT_TRUE(ds->var(1)->is_numeric());
    EXPECT_FALSE(ds->var(2)->is_numeric());  // "x" makes b character, "7" stays text
    EXPECT_TRUE(ds->var(3)->is_numeric());
    EXPECT_TRUE(ds->var(4)->is_numeric());  // all missing: numeric
    EXPECT_EQ(ds->var(2)->chr.at(2), "7");
    EXPECT_EQ(ds->var(3)->num[1], -300.0);
    EXPECT_EQ(ds->var(3)->num[2], 4.0);
    EXPECT_EQ(ds->var(2)->length, 1);
    EXPECT_EQ(ds->var(1)->length, 8);
    EXPECT_TRUE(ds->var(1)->integer_valued);
    EXPECT_FALSE(ds->var(3)->integer_valued);
}

TEST(CsvReader, ColumnTurningCharacterLateKeepsOriginalText) {
    // Rows before the first text cell were read as numbers; their text must survive exactly.
    auto ds = load_text("id,v\n1,1.50\n2,007\n3,abc\n4,\n");
    const Variable& v = *ds->var(2);
    ASSERT_FALSE(v.is_numeric());
    ASSERT_EQ(v.chr.size(), 4u);
    EXPECT_EQ(v.chr.at(0), "1.50");
    EXPECT_EQ(v.chr.at(1), "007");
    EXPECT_EQ(v.chr.at(2), "abc");
    EXPECT_EQ(v.chr.at(3), "");
    // The longest value is "1.50", which came before the column turned character, so the length
    // has to cover the earlier rows too.
    EXPECT_EQ(v.length, 4);
}

TEST(CsvReader, NaIsMissingInNumericColumnsAndTextElsewhere) {
    // b is numeric with two NA cells; c turns character at row 3, so its NA stays
    // text and is not counted; d is text throughout, e is declared character.
    auto ds = load_text("a,b,c,d,e\n1,NA,NA,x,1\n2, NA ,5,y,2\n3,4,oops,NA,NA\n4,5,6,z,3\n",
                        "name,type\ne,char\n");
    const Variable& b = *ds->var(2);
    ASSERT_TRUE(b.is_numeric());
    EXPECT_TRUE(text::is_missing(b.num[0]));
    EXPECT_EQ(text::missing_kind(b.num[1]), '.');
    EXPECT_EQ(b.num[2], 4.0);
    // Five cells hold NA, but the ones in c, d and e are text; only the two in b count.
    EXPECT_EQ(ds->na_cells, 2);
    const Variable& c = *ds->var(3);
    ASSERT_FALSE(c.is_numeric());
    EXPECT_EQ(c.chr.at(0), "NA");
    // The first text that made c character, kept for the note that says so.
    EXPECT_EQ(c.text_row, 3);
    EXPECT_EQ(c.text_value, "oops");
    // Columns of text only, or declared character, carry no such note.
    EXPECT_EQ(ds->var(4)->text_row, 0);
    EXPECT_EQ(ds->var(5)->text_row, 0);
    // A column whose first cell is text and later cells numbers is mixed too.
    auto late = load_text("v\nabc\n1\n2\n");
    EXPECT_EQ(late->var(1)->text_row, 1);
    EXPECT_EQ(late->var(1)->text_value, "abc");
}

TEST(CsvReader, SpecialMissingValuesHaveExactBitPatterns) {
    auto ds = load_text("x\n.\n\n._\n.A\n.z\n5\n");
    const auto& n = ds->var(1)->num;
    ASSERT_EQ(n.size(), 6u);  // a blank line in a one-column file is a missing value
    // The third byte is 0xFF less the character's code: '.' is 0x2E, which gives 0xD1. The pattern
    // for "._" does not follow this, since 0xFF - 0x5F would be 0xA0 and not 0xD2.
    EXPECT_EQ(bits(n[0]), 0xFFFFD10000000000ULL);
    EXPECT_EQ(bits(n[1]), 0xFFFFD10000000000ULL);
    EXPECT_EQ(bits(n[2]), 0xFFFFD20000000000ULL);
    EXPECT_EQ(bits(n[3]), 0xFFFFBE0000000000ULL);  // 0xFF - 'A'
    EXPECT_EQ(bits(n[4]), 0xFFFFA50000000000ULL);  // 0xFF - 'Z'
    EXPECT_EQ(text::missing_kind(n[3]), 'A');
    // The cell was ".z": a lower-case letter gives the same value as the capital.
    EXPECT_EQ(text::missing_kind(n[4]), 'Z');
    EXPECT_EQ(n[5], 5.0);
}

TEST(CsvReader, NonFiniteAndPartialNumbersAreText) {
    for (const char* cell : {"nan", "inf", "1e999", "1.5x", "--1", "+-1", "0x10", "1,5"}) {
        // The leading 1 makes the column start as numeric, so the cell under test has to turn it.
        // The quotes keep 1,5 a single field; bare, it would be a row with one field too many.
        std::string csv = std::string("v\n1\n\"") + cell + "\"\n";
        auto ds = load_text(csv);
        EXPECT_FALSE(ds->var(1)->is_numeric()) << cell;
    }
}

TEST(CsvReader, Rfc4180Quoting) {
    auto ds = load_text("a,b\r\n\"x, y\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",\"\"\r\nplain,2\r\n");
    ASSERT_EQ(ds->nobs, 3);
    const Variable& a = *ds->var(1);
    const Variable& b = *ds->var(2);
    EXPECT_EQ(a.chr.at(0), "x, y");
    EXPECT_EQ(b.chr.at(0), "say \"hi\"");
    EXPECT_EQ(a.chr.at(1), "two\nlines");
    EXPECT_EQ(b.chr.at(1), "");
    EXPECT_EQ(a.chr.at(2), "plain");
}

TEST(CsvReader, QuotedNumbersStayNumbersAndByteOrderMarkIsSkipped) {
    // The three leading bytes are the UTF-8 byte order mark; left in place they would become part
    // of the first name. Quotes around the 1 do not make it text.
    auto ds = load_text("\xEF\xBB\xBFx,y\n\"1\",2\n");
    EXPECT_EQ(ds->var(1)->name, "x");
    EXPECT_TRUE(ds->var(1)->is_numeric());
}

TEST(CsvReader, SidecarSetsTypeLengthFormatLabel) {
    const char* meta =
        "name,type,length,format,label\n"
        "id,char,5,,Identifier\n"
        "y,num,,8.2,\"Response, raw\"\n"
        "p,,,PROB6.4,\n";
    auto ds = load_text("id,y,p\n1,2.5,0.00001\n22,3,0.5\n", meta);
    const Variable& id = *ds->var(1);
    EXPECT_FALSE(id.is_numeric());
    EXPECT_EQ(id.length, 5);
    EXPECT_EQ(id.label, "Identifier");
    EXPECT_EQ(id.chr.at(1), "22");
    const Variable& y = *ds->var(2);
    EXPECT_TRUE(y.format_attached);
    EXPECT_EQ(y.label, "Response, raw");
    EXPECT_EQ(y.formatted(0), "2.50");
    EXPECT_EQ(ds->var(3)->formatted(0), "<.0001");
    // Descriptor mirrors it.
    EXPECT_EQ(std::string(y.desc.label, size_t(y.desc.label_length)), "Response, raw");
    EXPECT_EQ(y.desc.format_width, 8);
    EXPECT_EQ(y.desc.format_decimals, 2);
    EXPECT_NE(y.desc.format_name_length, 0);
    EXPECT_EQ(id.desc.type, kHostVarCharacter);
    EXPECT_EQ(id.desc.length, 5);
}

// Line and column count from 1, and the column is the number of the field, not of the character; 0
// means that the error has no such position.
struct BadCase {
    const char* what;
    const char* csv;
    const char* meta;
    DataMsg msg;
    int64_t line;
    int64_t column;
    const char* needle;  // part of the message text
};

TEST(CsvReader, BadInputNamesFileLineAndColumn) {
    // For a ragged row the column is the first field missing or in excess: "3" under two columns
    // gives 2, and "1,2,3" gives 3. Names that differ only by case are duplicates, reported at the
    // later one.
    const BadCase cases[] = {
        {"empty file", "", nullptr, DataMsg::kEmptyFile, 0, 0, "header"},
        {"ragged short", "a,b\n1,2\n3\n", nullptr, DataMsg::kCsvError, 3, 2, "1 fields"},
        {"ragged long", "a,b\n1,2,3\n", nullptr, DataMsg::kCsvError, 2, 3, "3 fields"},
        {"unbalanced quote", "a,b\n1,\"2\n", nullptr, DataMsg::kCsvError, 2, 0, "not closed"},
        {"text after quote", "a,b\n\"1\"x,2\n", nullptr, DataMsg::kCsvError, 2, 1, "closing quote"},
        {"quote in field", "a,b\n1,2\"3\"\n", nullptr, DataMsg::kCsvError, 2, 2, "unquoted"},
        {"invalid name", "a,2b\n1,2\n", nullptr, DataMsg::kCsvError, 1, 2, "\"2b\""},
        {"empty name", "a,,c\n1,2,3\n", nullptr, DataMsg::kCsvError, 1, 2, "not a valid name"},
        {"long name", "abcdefghijabcdefghijabcdefghijabc\n1\n", nullptr, DataMsg::kCsvError, 1, 1,
         "not a valid name"},
        {"duplicate name", "Id,x,ID\n1,2,3\n", nullptr, DataMsg::kCsvError, 1, 3, "column 1"},
        {"declared numeric", "a,b\n1,2\n3,oops\n", "name,type\nb,num\n", DataMsg::kCsvError, 3, 2,
         "\"oops\" is not a number"},
        {"declared by format", "a\nx\n", "name,format\na,8.2\n", DataMsg::kCsvError, 2, 1,
         "declared numeric"},
        {"meta unknown column", "a\n1\n", "name,type\nzz,num\n", DataMsg::kCsvError, 2, 1,
         "no column named zz"},
        {"meta bad format", "a\n1\n", "name,format\na,FOO9.\n", DataMsg::kCsvError, 2, 2,
         "not a known format"},
        {"meta bad type", "a\n1\n", "name,type\na,date\n", DataMsg::kCsvError, 2, 2, "num or char"},
        {"declared length", "a\nabcdef\n", "name,type,length\na,char,3\n", DataMsg::kCsvError, 2, 1,
         "declared length 3"},
    };
    for (const BadCase& c : cases) {
        // A null meta becomes "", because a std::string_view must not be built from a null
        // pointer.
        const Diagnostic d = load_error(c.csv, c.meta ? c.meta : "");
        EXPECT_EQ(d.number, c.msg) << c.what;
        EXPECT_EQ(d.line, c.line) << c.what;
        EXPECT_EQ(d.column, c.column) << c.what;
        EXPECT_NE(d.text().find(c.needle), std::string::npos) << c.what << ": " << d.text();
        // The prefix of the label decides which file is expected in the message, so a new case
        // about the sidecar's own content must begin with "meta". The "declared" cases have a
        // sidecar too, but their error lies in the data.
        const bool in_meta = std::strncmp(c.what, "meta", 4) == 0;
        EXPECT_EQ(d.subject, in_meta ? "t.csv.meta" : "t.csv") << c.what;
    }
}

TEST(CsvReader, LimitsGiveClearErrors) {
    CsvLimits lim;
    lim.max_line = 64;
    lim.max_columns = 3;
    lim.max_char_length = 4;
    Diagnostic d = load_error("a\n" + std::string(100, '1') + "\n", "", lim);
    EXPECT_EQ(d.line, 2);
    EXPECT_NE(d.text().find("longer than 64 bytes"), std::string::npos) << d.text();
    d = load_error("a,b,c,d\n", "", lim);
    EXPECT_NE(d.text().find("more than 3 columns"), std::string::npos) << d.text();
    EXPECT_EQ(d.column, 4);
    d = load_error("a\nabcde\n", "", lim);
    EXPECT_NE(d.text().find("longest allowed length 4"), std::string::npos) << d.text();
    d = load_error("a\n1\nabcde\n", "", lim);  // turns character late: checked on the second read
    EXPECT_EQ(d.line, 3);
}

TEST(CsvReader, DefaultLimitsAcceptTheDocumentedMaximums) {
    std::string header, row;
    for (int j = 0; j < 10000; ++j) {
        // Distinct names c0 to c9999 are needed because duplicates are an error; the header comes
        // to 58889 bytes, which the default line limit must also allow.
        header += (j ? ",c" : "c") + std::to_string(j);
        row += j ? ",1" : "1";
    }
    auto ds = load_text(header + "\n" + row + "\n");
    EXPECT_EQ(ds->var_count(), 10000);
    auto wide = load_text("t\n" + std::string(32767, 'x') + "\n");
    EXPECT_EQ(wide->var(1)->length, 32767);
    const Diagnostic d = load_error("t\n" + std::string(32768, 'x') + "\n");
    EXPECT_EQ(d.column, 1);
}

TEST(CsvReader, BlankLinesBetweenRowsAreSkipped) {
    // With two columns an empty line cannot be a row, whereas in a one-column file it is a missing
    // value. The last line holds just CR LF and counts as blank as well.
    auto ds = load_text("a,b\n1,2\n\n3,4\n\r\n");
    EXPECT_EQ(ds->nobs, 2);
    EXPECT_EQ(ds->var(1)->num[1], 3.0);
}

}  // namespace
}  // namespace host::data

namespace host::data {
namespace {

// The short path for plain decimals must give the same double as the general
// parser (std::from_chars) for every text it accepts.
TEST(CsvCell, PlainDecimalsMatchTheGeneralParser) {
    std::mt19937_64 rng(2024);
    // Up to 19 digits goes well beyond 2^53, past which a double cannot hold every integer, so
    // rounding is tested as well.
    std::uniform_int_distribution<int> digits(1, 19), point(0, 20), sign(0, 1);
    for (int i = 0; i < 200000; ++i) {
        std::string t = sign(rng) ? "-" : "";
        const int n = digits(rng);
        const int p = point(rng);
        for (int d = 0; d < n; ++d) {
            // The point goes before digit p: n = 3 and p = 1 give "4.56", p = 0 gives ".456", and
            // p >= n gives no point at all.
            if (d == p) t += '.';
            t += char('0' + rng() % 10);
        }
        double fast = 0, general = 0;
        ASSERT_TRUE(parse_number_cell(t, &fast)) << t;
        std::from_chars(t.data(), t.data() + t.size(), general);
        ASSERT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(general)) << t;
    }
    double v;
    EXPECT_TRUE(parse_number_cell(" 12.5 ", &v));
    EXPECT_EQ(v, 12.5);
    EXPECT_TRUE(parse_number_cell("1.5e3", &v));
    EXPECT_EQ(v, 1500.0);
    EXPECT_TRUE(parse_number_cell("-0", &v));
    EXPECT_TRUE(std::signbit(v));
}

}  // namespace
}  // namespace host::data
