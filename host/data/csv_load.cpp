/*
 * Builds a DataSet from CSV data and an optional sidecar that declares types, lengths, formats and
 * labels. load_member and load_text differ only in where the bytes come from: both read the
 * sidecar with read_meta, wrap the data in a scanner factory and call load_csv. There a column
 * without a declaration starts as numeric and turns to character at the first cell that is neither
 * a number nor NA. If earlier rows were already stored as numbers, a second scan fetches their
 * original text. Types, lengths and the row count are settled after the scans.
 */
#include "host/data/csv_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <unordered_map>

#include "host/data/csv_cell.h"
#include "host/data/diagnostic.h"
#include "host/data/names.h"
#include "host/text/missing_kinds.h"

namespace host::data {

namespace {

constexpr double kIntegerLimit = 1e7;  // whole numbers below this take BEST8.
constexpr int64_t kEstimateAfterRows = 1024;
constexpr double kReserveSlack = 1.05;

std::string lower_ascii(std::string_view s) { return lower_name(s); }

// Returns kNumeric for an unknown word too, so the caller has to test *ok before using the result.
VarType parse_type(std::string_view t, bool* ok) {
    const std::string l = lower_ascii(trim_blanks(t));
    *ok = true;
    if (l == "num" || l == "numeric" || l == "n") return VarType::kNumeric;
    if (l == "char" || l == "character" || l == "c") return VarType::kCharacter;
    *ok = false;
    return VarType::kNumeric;
}

// Validates the header: names and their uniqueness (case ignored).
std::vector<std::string> read_header(CsvScanner& sc, std::vector<std::string_view>& fields) {
    // Here and below, the code after a fail call relies on that call not returning.
    if (!sc.next(fields)) {
        fail(DataMsg::kEmptyFile, sc.file(), "a data set needs a header line naming its columns");
    }
    std::vector<std::string> names;
    std::unordered_map<std::string, size_t> seen;
    for (size_t j = 0; j < fields.size(); ++j) {
        const std::string_view n = trim_blanks(fields[j]);
        if (!is_valid_name(n)) {
            fail(DataMsg::kCsvError, sc.file(),
                 "column name " + quoted_text(n) +
                     " is not a valid name (a letter or underscore, then at most 31 letters, "
                     "digits or underscores)",
                 sc.line(), int64_t(j + 1));
        }
        // emplace keeps the first entry, so the message can point back to it: with the header
        // "Age,Sex,AGE", column 3 is reported as repeating column 1.
        auto [it, fresh] = seen.emplace(lower_ascii(n), j);
        if (!fresh) {
            fail(DataMsg::kCsvError, sc.file(),
                 "column name " + std::string(n) + " repeats the name of column " +
                     std::to_string(it->second + 1) + " (names are compared ignoring case)",
                 sc.line(), int64_t(j + 1));
        }
        names.emplace_back(n);
    }
    return names;
}

// A record with one empty field is an empty line. In a file with one column it is also a valid
// row, so load_csv skips it only when there are more columns.
bool blank_record(const std::vector<std::string_view>& f) { return f.size() == 1 && f[0].empty(); }

// A character cell as stored: trailing blanks removed; a lone "." is blank.
std::string_view char_cell(std::string_view cell) {
    while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
    if (cell == ".") return {};
    return cell;
}

// The missing-value spelling of files written by other statistics software;
// in a numeric column it reads as a missing value.
bool is_na_cell(std::string_view cell) { return trim_blanks(cell) == "NA"; }

// What load_csv learns about one column while scanning. The type fields may be set by the sidecar
// first; after that the scan moves a column from numeric to character only, never back.
struct ColumnState {
    bool is_char = false;
    bool numbers_seen = false;  // some cell of the column holds a number
    int64_t na_cells = 0;       // NA cells read as missing while the column was numeric
    bool declared = false;  // the type comes from the sidecar
    bool rescan = false;    // turned character after numbers were read
    bool all_integer = true;
    int32_t declared_length = 0;
    size_t max_length = 0;
};

void check_char_length(const CsvScanner& sc, const std::string& name, const ColumnState& st,
                       std::string_view v, size_t column) {
    // A declared length replaces the general limit, in either direction, and the value is refused
    // rather than cut.
    const size_t limit =
        st.declared_length > 0 ? size_t(st.declared_length) : sc.limits().max_char_length;
    if (v.size() > limit) {
        fail(DataMsg::kCsvError, sc.file(),
             "the value of " + name + " is " + std::to_string(v.size()) +
                 " bytes long, more than the " +
                 (st.declared_length > 0 ? "declared length " : "longest allowed length ") +
                 std::to_string(limit),
             sc.line(), int64_t(column + 1));
    }
}

}  // namespace

// Reads the sidecar into one ColumnMeta per row that isn't blank. An empty file gives an empty
// list. Whether the named columns exist in the data is checked later, by load_csv, which uses
// m.line for its messages.
std::vector<ColumnMeta> read_meta(CsvScanner& sc) {
    std::vector<std::string_view> f;
    if (!sc.next(f)) return {};
    // ci[k] is the 0-based position of kCols[k] in this file, or -1 if absent, so the sidecar
    // columns may come in any order. With the header "type,name", ci[0] is 1 and ci[1] is 0.
    int ci[5] = {-1, -1, -1, -1, -1};
    static const char* const kCols[5] = {"name", "type", "length", "format", "label"};
    for (size_t j = 0; j < f.size(); ++j) {
        const std::string h = lower_ascii(trim_blanks(f[j]));
        bool known = false;
        for (int k = 0; k < 5; ++k) {
            if (h == kCols[k]) {
                ci[k] = int(j);
                known = true;
            }
        }
        if (!known) {
            fail(DataMsg::kCsvError, sc.file(),
                 "unknown sidecar column " + quoted_text(h) +
                     " (use name, type, length, format, label)",
                 sc.line(), int64_t(j + 1));
        }
    }
    if (ci[0] < 0)
        fail(DataMsg::kCsvError, sc.file(), "the sidecar has no name column", sc.line(), 1);
    std::vector<ColumnMeta> out;
    while (sc.next(f)) {
        if (blank_record(f)) continue;
        // An absent sidecar column and a row that is too short both read as an empty cell, which
        // below means that nothing was declared. The lambda refers to f, so it reads the current
        // record.
        auto cell = [&](int k) -> std::string_view {
            return (ci[k] >= 0 && size_t(ci[k]) < f.size()) ? trim_blanks(f[size_t(ci[k])])
                                                            : std::string_view();
        };
        ColumnMeta m;
        m.line = sc.line();
        m.name = std::string(cell(0));
        if (!is_valid_name(m.name)) {
            fail(DataMsg::kCsvError, sc.file(), quoted_text(m.name) + " is not a valid column name",
                 sc.line(), ci[0] + 1);
        }
        // m.type stays unset without a type cell; load_csv needs that to tell a declared numeric
        // column from one whose type is still open.
        if (!cell(1).empty()) {
            bool ok;
            m.type = parse_type(cell(1), &ok);
            if (!ok)
                fail(DataMsg::kCsvError, sc.file(), "type must be num or char", sc.line(),
                     ci[1] + 1);
        }
        if (!cell(2).empty()) {
            double len;
            // parse_number_cell is tested first because len has no value when it fails. 12.5 is
            // refused since trunc gives 12, and the range test comes before the cast to int32_t.
            if (!parse_number_cell(cell(2), &len) || len != std::trunc(len) || len < 1 ||
                len > double(kMaxCharWidth)) {
                fail(DataMsg::kCsvError, sc.file(), "length must be a whole number from 1 to 32767",
                     sc.line(), ci[2] + 1);
            }
            m.length = int32_t(len);
        }
        if (!cell(3).empty()) {
            m.format = parse_format(cell(3));
            if (!m.format) {
                fail(DataMsg::kCsvError, sc.file(),
                     quoted_text(cell(3)) +
                         " is not a known format (BESTw., w.d, Ew., $w., PROBw.d)",
                     sc.line(), ci[3] + 1);
            }
        }
        m.label = std::string(cell(4));
        out.push_back(std::move(m));
    }
    return out;
}

// make may be called twice, and each scanner it returns has to begin at the header and deliver the
// same records. meta may be null; meta_file is only used in messages. A size_hint of 0 turns off
// the early reservation.
std::unique_ptr<DataSet> load_csv(const ScannerFactory& make, const std::vector<ColumnMeta>* meta,
                                  const std::string& meta_file, uint64_t size_hint) {
    std::unique_ptr<CsvScanner> sc = make();
    std::vector<std::string_view> f;
    const std::vector<std::string> names = read_header(*sc, f);
    const size_t ncol = names.size();

    auto ds = std::make_unique<DataSet>();
    ds->file = sc->file();
    // names, st, ds->vars and the fields of a row share the same index j throughout.
    std::vector<ColumnState> st(ncol);
    for (size_t j = 0; j < ncol; ++j) {
        auto v = std::make_unique<Variable>();
        v->name = names[j];
        ds->vars.push_back(std::move(v));
    }
    if (meta) {
        for (const ColumnMeta& m : *meta) {
            // find returns a 1-based number, with 0 for an unknown name, hence the k - 1 below.
            const int32_t k = ds->find(m.name);
            if (k == 0) {
                fail(DataMsg::kCsvError, meta_file, "the data have no column named " + m.name,
                     m.line, 1);
            }
            Variable& v = *ds->vars[size_t(k - 1)];
            ColumnState& s = st[size_t(k - 1)];
            if (m.type) {
                s.declared = true;
                s.is_char = *m.type == VarType::kCharacter;
            }
            // A format without a type settles the type as well: a character format makes the
            // column character, another one makes it numeric. When both are given they have to
            // agree.
            if (m.format) {
                const bool char_format = m.format->kind == FormatKind::kChar;
                if (m.type && char_format != s.is_char) {
                    fail(DataMsg::kCsvError, meta_file,
                         "format " + m.format->text() + " does not suit the type of " + m.name,
                         m.line, 1);
                }
                if (char_format && !m.type) {
                    s.declared = true;
                    s.is_char = true;
                }
                if (!char_format && !m.type)
                    s.declared = true;  // a numeric format declares a number
                v.format = *m.format;
                v.format_attached = true;
            }
            if (m.length > 0) s.declared_length = m.length;
            v.label = m.label;
        }
    }

    // Main pass.
    int64_t rows = 0;
    bool reserved = false;
    while (sc->next(f)) {
        if (blank_record(f) && ncol > 1) continue;
        // The loop below indexes f up to ncol, so the counts have to match. The reported column is
        // the first one missing or extra: with 4 columns, a row of 2 fields reports 3 and a row of
        // 6 reports 5.
        if (f.size() != ncol) {
            fail(DataMsg::kCsvError, sc->file(),
                 "the row has " + std::to_string(f.size()) + " fields but the header names " +
                     std::to_string(ncol) + " columns",
                 sc->line(), int64_t(std::min(f.size(), ncol) + 1));
        }
        for (size_t j = 0; j < ncol; ++j) {
            ColumnState& s = st[j];
            // The second scan stores all the text of such a column, including this row, and does
            // its length checks.
            if (s.rescan) continue;
            Variable& v = *ds->vars[j];
            // The order of the tests matters. A column declared character never gets here, so its
            // "007" stays text. Otherwise a number or missing value is stored first, then NA as
            // missing, and only then does a cell count as text, which is an error in a declared
            // numeric column.
            if (!s.is_char) {
                double x;
                if (parse_number_cell(f[j], &x)) {
                    v.num.push_back(x);
                    if (!text::is_missing(x)) s.numbers_seen = true;
                    // Missing values don't count against all_integer, but 2.5 and 10000000 both
                    // clear it, while 9999999 doesn't.
                    if (s.all_integer && !text::is_missing(x) &&
                        (x != std::trunc(x) || std::fabs(x) >= kIntegerLimit)) {
                        s.all_integer = false;
                    }
                    continue;
                }
                if (is_na_cell(f[j])) {
                    v.num.push_back(text::missing_value());
                    ++s.na_cells;
                    continue;
                }
                if (s.declared) {
                    fail(DataMsg::kCsvError, sc->file(),
                         quoted_text(trim_blanks(f[j])) + " is not a number, and " + v.name +
                             " is declared numeric",
                         sc->line(), int64_t(j + 1));
                }
                s.is_char = true;
                // Remembers the 1-based row and the text that ended the numeric reading.
                v.text_row = rows + 1;
                v.text_value = std::string(trim_blanks(f[j]));
                // On the first row there is nothing to read again, so the cell falls through and
                // is stored as text at once.
                if (rows > 0) {
                    s.rescan = true;  // earlier rows were read as numbers: read them again as text
                    v.num.clear();
                    v.num.shrink_to_fit();
                    continue;
                }
                v.num.clear();
            }
            const std::string_view t = char_cell(f[j]);
            check_char_length(*sc, v.name, s, t, j);
            if (t.size() > s.max_length) s.max_length = t.size();
            v.chr.push(t);
            // Covers a column that began with text: "abc" followed by "5" sets numbers_seen, so
            // "abc" is kept at the end. Parsing stops once one number has been found.
            if (!s.declared && !s.numbers_seen && !t.empty()) {
                double x;
                s.numbers_seen = parse_number_cell(t, &x) && !text::is_missing(x);
            }
        }
        ++rows;
        if (!reserved && rows == kEstimateAfterRows && size_hint > 0 && sc->bytes() > 0) {
            reserved = true;
            // The + 1 counts the header line. If bytes() is 51250 after 1024 rows, a row takes 50
            // bytes, and a size_hint of 5000000 reserves 100000 * 1.05 + 16 = 105016 values. This
            // is only an estimate; push_back still grows the vector if it is too low.
            const double per_row = double(sc->bytes()) / double(rows + 1);
            const size_t expect = size_t(double(size_hint) / per_row * kReserveSlack) + 16;
            for (size_t j = 0; j < ncol; ++j) {
                if (!st[j].is_char) ds->vars[j]->num.reserve(expect);
            }
        }
    }

    // Columns that turned character: read their text again.
    bool any_rescan = false;
    // The second scan is paid for only when some column needs it.
    for (const ColumnState& s : st) any_rescan |= s.rescan;
    if (any_rescan) {
        std::unique_ptr<CsvScanner> again = make();
        again->next(f);  // header
        while (again->next(f)) {
            // Has to be the same test as in the main pass. Otherwise the text columns would get a
            // different number of rows from the numeric ones. Field counts were already checked
            // there.
            if (blank_record(f) && ncol > 1) continue;
            for (size_t j = 0; j < ncol && j < f.size(); ++j) {
                if (!st[j].rescan) continue;
                const std::string_view t = char_cell(f[j]);
                check_char_length(*again, ds->vars[j]->name, st[j], t, j);
                if (t.size() > st[j].max_length) st[j].max_length = t.size();
                ds->vars[j]->chr.push(t);
            }
        }
    }

    for (size_t j = 0; j < ncol; ++j) {
        Variable& v = *ds->vars[j];
        const ColumnState& s = st[j];
        if (s.is_char) {
            // Only a column that mixes numbers and text keeps the text that made it so.
            if (s.declared || !s.numbers_seen) {
                v.text_row = 0;
                v.text_value.clear();
            }
            v.type = VarType::kCharacter;
            v.num = {};
            // An undeclared length is the longest value stored, but at least 1, so a column
            // holding only blanks still has a width.
            v.length = s.declared_length > 0 ? s.declared_length
                                             : int32_t(std::max<size_t>(1, s.max_length));
            // Two sidecar rows for the same column can lead here: one gives a numeric format
            // without a type, a later one gives the type char without a format, so neither row
            // conflicts on its own.
            if (v.format_attached && v.format.kind != FormatKind::kChar) {
                fail(DataMsg::kCsvError, meta_file,
                     "format " + v.format.text() + " is numeric but " + v.name + " holds text", 1,
                     1);
            }
        } else {
            v.type = VarType::kNumeric;
            // Only columns that stayed numeric add to the total; in a character column NA is
            // ordinary text.
            ds->na_cells += s.na_cells;
            v.length = 8;
            v.integer_valued = s.all_integer;
            // Gives back memory when more than an eighth plus 64 values is unused. With 800 values
            // the limit is 964, so a capacity of 1024 is shrunk.
            if (v.num.capacity() > v.num.size() + v.num.size() / 8 + 64) v.num.shrink_to_fit();
        }
    }
    ds->nobs = rows;
    ds->refresh_descriptors();
    // Leaves the cursor before the first row, with all rows as one group, ready for next_row.
    ds->cursor.whole(rows);
    return ds;
}

// Loads a member from its .csv file, with the .csv.meta file beside it as the sidecar when that
// could be opened. The sidecar is read completely before the data.
std::unique_ptr<DataSet> load_member(const Directory& dir, const std::string& library,
                                     std::string_view member, std::string_view option,
                                     const CsvLimits& limits) {
    UniqueFd fd = dir.open_member(member, ".csv", option);
    const std::string file = dir.member_path(member, ".csv");
    UniqueFd meta_fd = dir.open_member(member, ".csv.meta", option, true);
    std::vector<ColumnMeta> meta;
    const std::string meta_file = dir.member_path(member, ".csv.meta");
    if (meta_fd.valid()) {
        CsvScanner ms(meta_fd.get(), meta_file, limits);
        meta = read_meta(ms);
    }
    struct stat stb;
    // If fstat fails, the size is 0 and load_csv just skips the reservation.
    const uint64_t size = ::fstat(fd.get(), &stb) == 0 ? uint64_t(stb.st_size) : 0;
    // The factory holds the bare descriptor while fd keeps ownership, so fd has to outlive
    // load_csv. Scanners share one file offset; the lseek in the factory sends the second scan
    // back to the header.
    const int raw = fd.get();
    ScannerFactory make = [raw, file, limits]() {
        ::lseek(raw, 0, SEEK_SET);
        return std::make_unique<CsvScanner>(raw, file, limits);
    };
    auto ds = load_csv(make, meta_fd.valid() ? &meta : nullptr, meta_file, size);
    ds->library = upper_name(library);
    ds->member = upper_name(member);
    ds->refresh_descriptors();
    return ds;
}

// The same load from memory. Empty meta_text means no sidecar, and the file names, made from the
// lowercased member, serve for messages and ds->file.
std::unique_ptr<DataSet> load_text(std::string_view csv, std::string_view meta_text,
                                   const std::string& member, const CsvLimits& limits) {
    const std::string file = lower_name(member) + ".csv";
    std::vector<ColumnMeta> meta;
    const bool has_meta = !meta_text.empty();
    if (has_meta) {
        CsvScanner ms(meta_text, file + ".meta", limits);
        meta = read_meta(ms);
    }
    // Captures csv as a view, so the caller's bytes have to stay valid until load_csv has finished
    // its scans. A new scanner starts at the beginning of the view, with nothing to rewind.
    ScannerFactory make = [csv, file, limits]() {
        return std::make_unique<CsvScanner>(csv, file, limits);
    };
    auto ds = load_csv(make, has_meta ? &meta : nullptr, file + ".meta", csv.size());
    ds->member = upper_name(member);
    return ds;
}

}  // namespace host::data
