#pragma once
// The CSV dialect of the result files: UTF-8 with a byte-order mark, comma separated,
// quotes only where needed, every row ended by CR LF.
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

inline constexpr std::string_view CSV_BOM = "\xEF\xBB\xBF";

// One field, quoted only when it holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view value);

// One row of fields with its CR LF.
std::string csv_row(const std::vector<std::string>& fields);

// A whole file: byte-order mark, header row, data rows.
std::string csv_document(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// Rows of a CSV text (byte-order mark optional). Quoted fields may hold separators and
// line breaks; rows end at LF, CR LF or CR. An empty line gives an empty row.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// A CSV text read by its header row: empty lines are skipped, short rows are padded with
// empty fields, surplus fields are dropped.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  // Index of a column, or -1 when the header lacks it.
  int column(std::string_view name) const;
  // The field of a row by column name; empty when the column is missing.
  const std::string& field(size_t row, std::string_view name) const;
};

CsvTable read_csv_table(std::string_view text);

}  // namespace brimvale
