// Whether two JSON values are the same all the way down, kinds included: 1 and 1.0 compare
// equal, but a reader that asks for an integer must get one; and -0.0 equals 0.0 but does
// not print as it. For the tests and the fuzz target that compare two parses of one text.
#pragma once

#include "core/json.hpp"

#include <cmath>
#include <cstddef>

namespace korvane::testing {

inline bool identical_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !identical_json(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical_json(a[i], b[i])) return false;
    return true;
  }
  return a == b && std::signbit(a.is_number_float() ? a.get<double>() : 0.0) ==
                       std::signbit(b.is_number_float() ? b.get<double>() : 0.0);
}

}  // namespace korvane::testing
