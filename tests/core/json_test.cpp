// The bounded JSON parse: what it refuses (depth, members per object), what it keeps
// (order, repeated keys, numbers), and that hostile shapes end in "not JSON", never a crash;
// the compact dump writes the library's own text.
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <string>
#include <vector>

namespace korvane {
namespace {

std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

std::string object_with_members(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

TEST(ParseJson, StructureLimits) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"lists at the depth limit", nested_lists(MAX_JSON_DEPTH), true},
      {"lists one past the depth limit", nested_lists(MAX_JSON_DEPTH + 1), false},
      {"objects at the depth limit", nested_objects(MAX_JSON_DEPTH), true},
      {"objects one past the depth limit", nested_objects(MAX_JSON_DEPTH + 1), false},
      {"a reply 600,000 lists deep", "{\"SUMMARY\":" + nested_lists(600'000) + "}", false},
      {"an object at the member limit", object_with_members(MAX_JSON_MEMBERS), true},
      {"an object one member past the limit", object_with_members(MAX_JSON_MEMBERS + 1), false},
      {"a reply whose entry has 100,000 members", "{\"SUMMARY\":[" + object_with_members(100'000) + "]}", false},
      {"a wide list has no member limit", "[0" + [] {
         std::string items;
         for (int i = 0; i < 200'000; ++i) items += ",0";
         return items;
       }() + "]", true},
      {"many narrow objects side by side", "[" + [] {
         std::string items;
         for (int i = 0; i < 20'000; ++i) items += (i ? ",{\"a\":1,\"b\":2}" : "{\"a\":1,\"b\":2}");
         return items;
       }() + "]", true},
      {"a number too large for a double", "[1e999]", false},
      {"text after the value", "{} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.parses) << c.name;
}

TEST(ParseJson, KeepsOrderAndTakesTheLastValueOfARepeatedKeyInItsFirstPlace) {
  EXPECT_EQ(parse_json(R"({"b":1,"a":2,"b":3})")->dump(), R"({"b":3,"a":2})");
  // Wide objects find repeated keys through their index: same outcome.
  std::string wide = object_with_members(40);
  wide.insert(wide.size() - 1, R"(,"k3":"again","k39":null)");
  const Json parsed = parse_json(wide).value();
  ASSERT_EQ(parsed.size(), 40u);
  EXPECT_EQ(parsed.begin().key(), "k0");
  EXPECT_EQ(parsed["k3"], "again");
  EXPECT_TRUE(parsed["k39"].is_null());
  EXPECT_EQ(std::next(parsed.begin(), 3).key(), "k3");
}

TEST(ParseJson, ValuesMatchTheLibrarysOwnParse) {
  const std::string text =
      R"({"s":"t\u00e9xt","i":-12,"u":18446744073709551615,"f":13.501,"t":true,"n":null,"l":[1,[2,{"x":[]}]],"o":{}})";
  EXPECT_EQ(parse_json(text).value(), Json::parse(text));
  EXPECT_EQ(parse_json("  42 ").value(), Json(42));
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_FALSE(parse_json("{\"a\":").has_value());
}

TEST(DumpJson, CompactTextIsTheLibrarysOwn) {
  struct Case {
    std::string name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"plain strings, order kept", Json{{"b", "S19 Pro"}, {"a", "stratum+tcp://pool:3333"}}},
      {"quotes, backslashes and controls", Json{{"k\"ey", "a\\b\tc\nd\x01e\x7f"}}},
      {"valid UTF-8 kept", Json{{"fazenda", "São José ⛏"}}},
      {"invalid UTF-8 replaced", Json{{"x\xFFy", "\xC3"}}},
      {"integers at their limits", Json::array({std::numeric_limits<std::int64_t>::min(), -1, 0,
                                                std::numeric_limits<std::uint64_t>::max()})},
      {"fractions and exponents", Json::array({0.1, 13.501, 100.0, -0.0, 1e20, 1e-7, 123456789012345678.0, 5e-324})},
      {"not finite is null", Json::array({std::nan(""), std::numeric_limits<double>::infinity()})},
      {"nested and empty", Json{{"o", Json::object()}, {"l", Json::array({Json::array(), nullptr, true, false})}}},
      {"a bare value", Json("text")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_json(c.value), c.value.dump(-1, ' ', false, Json::error_handler_t::replace)) << c.name;
  EXPECT_EQ(dump_json(Json{{"a", 1}}, 1), "{\n \"a\": 1\n}");
}

}  // namespace
}  // namespace korvane
