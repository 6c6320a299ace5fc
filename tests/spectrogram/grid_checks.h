#pragma once
// What the tests read off a level grid.
#include "brimvale/spectrogram/spectrogram.h"

namespace brimvale::testing {

// The row with the greatest sum of levels over all columns (the first of equals).
inline int brightest_row(const Spectrogram& grid) {
  int best = 0;
  double best_sum = -1e300;
  for (int row = 0; row < grid.rows; ++row) {
    double sum = 0.0;
    for (int column = 0; column < grid.columns; ++column) sum += grid.level_db(column, row);
    if (sum > best_sum) best_sum = sum, best = row;
  }
  return best;
}

}  // namespace brimvale::testing
