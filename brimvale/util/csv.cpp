/*
 * Writes and reads the CSV dialect of the result files. csv_field quotes a field only when needed,
 * csv_row joins fields and adds CR LF, and csv_document puts the byte-order mark before the header
 * and data rows. parse_csv reverses this with a character state machine built from three flags.
 * read_csv_table uses parse_csv, takes the first non-empty row as the header and shapes every
 * later row to the header's width.
 */
#include "brimvale/util/csv.h"

namespace brimvale {

std::string csv_field(std::string_view value) {
  // Example: a"b becomes "a""b". A value with none of the four special characters is returned as
  // it is.
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  out += "\r\n";
  return out;
}

std::string csv_document(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string out(CSV_BOM);
  out += csv_row(header);
  for (const auto& row : rows) out += csv_row(row);
  return out;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // The byte-order mark is dropped, so it does not end up inside the first header name.
  if (text.starts_with(CSV_BOM)) text.remove_prefix(CSV_BOM.size());
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // a field (possibly empty) exists on this row
  bool at_field_start = true;  // nothing read yet for the current field
  size_t i = 0;
  // The pending field is pushed only if this row has started. A blank line therefore becomes an
  // empty row, not a row holding one empty field.
  auto end_row = [&] {
    if (field_started || !row.empty()) row.push_back(std::move(field));
    rows.push_back(std::move(row));
    row.clear();
    field.clear();
    field_started = false;
    at_field_start = true;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // Inside quotes, "" stands for one literal quote; a single quote closes the quoted part.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        in_quotes = false;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    // A quote opens quoting only at the start of a field. A quote in the middle of a field falls
    // to the last branch and is kept as a literal character.
    if (c == '"' && at_field_start) {
      in_quotes = true;
      field_started = true;
      at_field_start = false;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      field_started = true;  // the next field exists, even if empty
      at_field_start = true;
    } else if (c == '\r' || c == '\n') {
      end_row();
      // CR LF is consumed as a single row break rather than two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      field += c;
      field_started = true;
      at_field_start = false;
    }
    ++i;
  }
  // Flushes a final row that has no line break at the end, including an unclosed quoted field,
  // which keeps everything up to the end of the text.
  if (field_started || !row.empty() || in_quotes) end_row();
  return rows;
}

int CsvTable::column(std::string_view name) const {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return static_cast<int>(i);
  return -1;
}

const std::string& CsvTable::field(size_t row, std::string_view name) const {
  static const std::string empty;
  const int index = column(name);
  if (index < 0) return empty;
  // at() throws for a row index out of range. The column index fits any row padded by
  // read_csv_table to the header's width.
  return rows.at(row)[static_cast<size_t>(index)];
}

CsvTable read_csv_table(std::string_view text) {
  CsvTable table;
  auto rows = parse_csv(text);
  size_t first = 0;
  while (first < rows.size() && rows[first].empty()) ++first;
  if (first == rows.size()) return table;
  table.header = std::move(rows[first]);
  for (size_t r = first + 1; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    // Short rows are padded with empty fields and long rows are cut to the header's width.
    rows[r].resize(table.header.size());
    table.rows.push_back(std::move(rows[r]));
  }
  return table;
}

}  // namespace brimvale
