#pragma once
// Reading numbers back from a candidate's diagnostics mapping.
#include <string_view>

#include "brimvale/util/json.h"

namespace brimvale::detail {

// The value under `key` when it is a number, else `fallback`.
inline double number_or(const Json& diagnostics, std::string_view key, double fallback) {
  if (!diagnostics.is_object()) return fallback;
  const auto it = diagnostics.find(key);
  if (it == diagnostics.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace brimvale::detail
