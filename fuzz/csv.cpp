// The CSV reader, and the writer's round trip of every table the reader returns.
#include "brimvale/util/csv.h"

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  const std::string_view text = fuzz::as_text(data, size);
  auto rows = parse_csv(text);
  read_csv_table(text);

  // A row of one empty field is written as an empty line, which reads back as no field; the
  // program never writes such a row, so it is left out of the round trip.
  std::erase_if(rows, [](const std::vector<std::string>& row) { return row.size() == 1 && row[0].empty(); });
  std::string document(CSV_BOM);
  for (const auto& row : rows) document += csv_row(row);
  BRIMVALE_FUZZ_CHECK(parse_csv(document) == rows);
  return 0;
}
