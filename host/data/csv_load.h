// Loading a CSV file (and its optional ".meta" sidecar) into a DataSet.
//
// The sidecar is itself a CSV file with a header naming some of the columns
// name, type, length, format, label; each row describes one column of the
// data: type "num" or "char", the character length, a format such as
// "BEST12.", "8.2", "$20.", and a label.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/csv_scanner.h"
#include "host/data/data_set.h"
#include "host/data/safe_open.h"

namespace host::data {

struct ColumnMeta {
    std::string name;
    std::optional<VarType> type;
    int32_t length = 0;
    std::optional<FormatSpec> format;
    std::string label;
    int64_t line = 0;
};

// Reads a sidecar. Throws DataError naming the sidecar's file, line and column.
std::vector<ColumnMeta> read_meta(CsvScanner& scanner);

using ScannerFactory = std::function<std::unique_ptr<CsvScanner>()>;

// Loads a data set: `make` gives a scanner positioned at the start of the
// CSV text (called a second time when a column turns out to be character
// after numbers were seen). Throws DataError.
std::unique_ptr<DataSet> load_csv(const ScannerFactory& make, const std::vector<ColumnMeta>* meta,
                                  const std::string& meta_file, uint64_t size_hint);

// Loads `member` of a directory: DIR/member.csv and DIR/member.csv.meta.
// Throws DataError (bad name for `option`, missing file, malformed CSV ...).
std::unique_ptr<DataSet> load_member(const Directory& dir, const std::string& library,
                                     std::string_view member, std::string_view option,
                                     const CsvLimits& limits = {});

// Loads CSV text held in memory (tests, fuzzing). Throws DataError.
std::unique_ptr<DataSet> load_text(std::string_view csv, std::string_view meta = {},
                                   const std::string& member = "MEM", const CsvLimits& limits = {});

}  // namespace host::data
