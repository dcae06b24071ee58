// The fixed key sets of the row filters: exact, case-sensitive membership at any length.
#include "core/key_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

TEST(KeySet, HoldsExactlyItsKeys) {
  static const std::string long_key(70, 'k');  // past the lengths told apart one by one
  const KeySet<4> keys({"URL", "url", "Stratum Active", long_key});
  struct Case {
    std::string key;
    bool held;
  };
  const std::vector<Case> cases = {
      {"URL", true},  {"url", true},   {"Stratum Active", true}, {long_key, true},
      {"Url", false}, {"URLs", false}, {"", false},             {"Stratum active", false},
      {std::string(71, 'k'), false},   {std::string(70, 'j'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys.contains(c.key), c.held) << c.key;
}

}  // namespace
}  // namespace korvane
