// The bounded JSON parse: what it refuses (depth, members per object), what it keeps
// (order, repeated keys), that it takes and refuses the texts the library does, with the same
// values, and that hostile shapes end in "not JSON", never a crash;
// the compact dump writes the library's own text.
#include "core/json.hpp"
#include "identical_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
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

std::string object_with_members(std::size_t members, const std::string& key_prefix = "k") {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i)
    text += (i ? ",\"" : "\"") + key_prefix + std::to_string(i) + "\":" + std::to_string(i);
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

// parse_json must take and refuse what the library's parser does, with the same values.
void expect_as_the_library_parses(const std::string& text, const std::string& name) {
  const Json library = Json::parse(text, nullptr, false);
  const std::optional<Json> ours = parse_json(text);
  ASSERT_EQ(ours.has_value(), !library.is_discarded()) << name;
  if (ours) EXPECT_TRUE(testing::identical_json(*ours, library)) << name << ": " << ours->dump() << " vs " << library.dump();
}

struct NamedText {
  std::string name;
  std::string text;
};

// Texts of every kind the grammar and the value rules tell apart, taken or refused.
std::vector<NamedText> texts_of_every_kind() {
  return {
      {"a reply", R"({"s":"t\u00e9xt","i":-12,"f":13.501,"t":true,"n":null,"l":[1,[2,{"x":[]}]],"o":{}})"},
      {"whitespace of every kind", " \t\r\n{ \"a\" :\n[ 1 , 2 ]\t} \r\n"},
      {"empty text", ""},
      {"only whitespace", "  \n"},
      {"a bare number", "  42 "},
      {"a cut-off object", "{\"a\":"},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
      {"half a byte order mark", "\xEF\xBB{}"},
      {"a byte order mark after whitespace", " \xEF\xBB\xBF{}"},
      {"literals", "[true,false,null]"},
      {"a literal cut off", "[tru]"},
      {"a literal running on", "[nulll]"},
      {"a capitalised literal", "[True]"},
      {"a trailing comma", "[1,]"},
      {"a missing comma", "[1 2]"},
      {"a key that is not a string", "{1:2}"},
      {"a missing colon", "{\"a\" 1}"},
      {"an empty member", "{,}"},
      {"a bracket that does not match", "[1}"},
      {"text after the value", "{} x"},
      {"a second value", "{}{}"},
      {"a comment", "[1 /* no */]"},
      {"integers at their limits", "[0,-0,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"integers past their limits become doubles", "[18446744073709551616,-9223372036854775809]"},
      {"fractions and exponents", "[0.1,-2.5e3,1E2,1e+2,1e-2,13.501,0.0,-0.0,5e-324,1.7976931348623157e308]"},
      {"too small for a double", "[1e-400,-1e-400,0.00000001e-320,1e-999999999999999999999]"},
      {"too large for a double", "[1e400]"},
      {"too large with a negative exponent", "[100000000000000000000000000000000000000000000000000e-10000]"},
      {"zero with a huge exponent", "[0e999999999999999]"},
      {"a leading zero", "[01]"},
      {"a leading plus", "[+1]"},
      {"a bare minus", "[-]"},
      {"a point without digits", "[1.]"},
      {"a point first", "[.5]"},
      {"an exponent without digits", "[1e]"},
      {"an exponent sign without digits", "[1e+]"},
      {"hexadecimal", "[0x10]"},
      {"not a number", "[NaN,Infinity]"},
      {"every escape", R"(["\"\\\/\b\f\n\r\t"])"},
      {"an unknown escape", R"(["\x41"])"},
      {"an escape cut off", "[\"\\"},
      {"unicode escapes", R"(["\u0041\u00e9\u20AC\uFFFF\u0000"])"},
      {"a surrogate pair", R"(["\uD83D\uDE00"])"},
      {"a lone high surrogate", R"(["\uD83D"])"},
      {"a high surrogate before text", R"(["\uD83Dx"])"},
      {"a high surrogate before another", R"(["\uD83D\uD83D"])"},
      {"a lone low surrogate", R"(["\uDE00"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"a bad hex digit", R"(["\u12G4"])"},
      {"a signed hex escape", R"(["\u-123"])"},
      {"raw controls", "[\"a\tb\"]"},
      {"raw NUL", std::string("[\"a\0b\"]", 7)},
      {"a NUL byte ends the text", std::string("[1]\0garbage", 11)},
      {"a NUL byte before the value ends", std::string("[1,\0 2]", 7)},
      {"DEL is text", "[\"a\x7F\"]"},
      {"valid UTF-8 of every length", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"]"},
      {"a stray continuation byte", "[\"\x80\"]"},
      {"an overlong two-byte form", "[\"\xC0\xAF\"]"},
      {"an overlong three-byte form", "[\"\xE0\x80\xAF\"]"},
      {"an encoded surrogate", "[\"\xED\xA0\x80\"]"},
      {"an overlong four-byte form", "[\"\xF0\x8F\xBF\xBF\"]"},
      {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"a lead byte that never starts UTF-8", "[\"\xF5\x80\x80\x80\"]"},
      {"a sequence cut by the quote", "[\"\xE2\x82\"]"},
      {"a sequence cut by the end", "[\"\xE2\x82"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}"},
      {"an unterminated string", "[\"abc"},
      {"repeated keys", R"({"b":1,"a":2,"b":[3]})"},
      {"a long string", "[\"0123456789abcdef0123456789abcdef\"]"},
      {"an escape after sixteen bytes", "[\"0123456789abcdef\\\"x\"]"},
      {"UTF-8 after sixteen bytes", "[\"0123456789abcdef\xC3\xA9\"]"},
      {"invalid UTF-8 after sixteen bytes", "[\"0123456789abcdef\xFF\"]"},
      {"a raw control after sixteen bytes", "[\"0123456789abcdef\x01\"]"},
      {"long integers a double holds", "[" + std::string(299, '9') + ",1" + std::string(305, '0') + "]"},
      {"a long integer too large for a double", "[2" + std::string(308, '0') + "]"},
      {"a long fraction too small for a double", "[0." + std::string(400, '0') + "1]"},
  };
}

TEST(ParseJson, TakesAndRefusesWhatTheLibraryDoes) {
  // Strings are scanned sixteen bytes at a time while the text has that many left: each
  // text is read again with room after it.
  for (const auto& c : texts_of_every_kind()) {
    expect_as_the_library_parses(c.text, c.name);
    expect_as_the_library_parses(c.text + std::string(16, ' '), c.name + ", with room after it");
  }
}

TEST(ParseJson, RealCapturesParseAsTheLibraryParsesThem) {
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KORVANE_FIXTURES)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    expect_as_the_library_parses(text.str(), entry.path().filename().string());
    ++seen;
  }
  EXPECT_GT(seen, 0u);
}

bool keeps_k_keys(std::string_view key) { return key.starts_with("k"); }

TEST(ParseJsonRowFilter, RowsKeepOnlyTheMembersTheFilterKeeps) {
  struct Case {
    std::string name;
    std::string text;
    std::string pruned;
  };
  const std::vector<Case> cases = {
      {"the rows of a section", R"({"S":[{"k1":1,"x":2,"k2":"a"},{"x":3}],"id":1})", R"({"S":[{"k1":1,"k2":"a"},{}],"id":1})"},
      {"a section inside Msg", R"({"Msg":{"S":[{"x":1,"k":2}]},"x":3})", R"({"Msg":{"S":[{"k":2}]},"x":3})"},
      {"Msg as the list of rows", R"({"Msg":[{"x":1,"k":2}]})", R"({"Msg":[{"k":2}]})"},
      {"dropped values of every kind",
       R"({"S":[{"x":{"a":[1,{"b":2}]},"k":1,"y":[[],{}],"z":"sé","w":null,"v":-1.5e3,"t":true}]})",
       R"({"S":[{"k":1}]})"},
      {"a repeated key around a dropped one", R"({"S":[{"k":1,"x":2,"k":3,"x":4}]})", R"({"S":[{"k":3}]})"},
      {"a kept value is built whole", R"({"S":[{"k":[{"x":1}],"kk":{"x":2}}]})", R"({"S":[{"k":[{"x":1}],"kk":{"x":2}}]})"},
      {"a list that is the document", R"([{"x":1}])", R"([{"x":1}])"},
      {"a section of another object", R"({"a":{"S":[{"x":1}]}})", R"({"a":{"S":[{"x":1}]}})"},
      {"items that are not objects", R"({"S":[1,"x",[{"x":1}]]})", R"({"S":[1,"x",[{"x":1}]]})"},
      {"a row between other members", R"({"x":1,"S":[{"x":1,"k":1}],"T":{"x":2}})", R"({"x":1,"S":[{"k":1}],"T":{"x":2}})"},
      {"keys with escapes", R"({"S":[{"\u006b1":1,"x\"":2,"k\\":3}]})", R"({"S":[{"k1":1,"k\\":3}]})"},
  };
  for (const auto& c : cases) {
    const std::optional<Json> parsed = parse_json(c.text, keeps_k_keys);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->dump(), Json::parse(c.pruned).dump()) << c.name;
  }
}

// A filter must never turn text that is not JSON, or that passes a limit, into a document:
// what a dropped member holds is read and checked like the rest.
TEST(ParseJsonRowFilter, TakesAndRefusesTheSameTexts) {
  const auto in_a_dropped_member = [](const std::string& value) { return R"({"S":[{"k":1,"x":)" + value + "}]}"; };
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"lists at the depth limit", in_a_dropped_member(nested_lists(MAX_JSON_DEPTH - 3)), true},
      {"lists past the depth limit", in_a_dropped_member(nested_lists(MAX_JSON_DEPTH - 2)), false},
      {"an object at the member limit", in_a_dropped_member(object_with_members(MAX_JSON_MEMBERS)), true},
      {"an object past the member limit", in_a_dropped_member(object_with_members(MAX_JSON_MEMBERS + 1)), false},
      {"a row past the member limit, every member dropped",
       R"({"S":[)" + object_with_members(MAX_JSON_MEMBERS + 1, "x") + "]}", false},
      {"a trailing comma", in_a_dropped_member("[1,]"), false},
      {"invalid UTF-8", in_a_dropped_member("\"\xFF\""), false},
      {"a number too large for a double", in_a_dropped_member("1e999"), false},
      {"a lone surrogate", in_a_dropped_member(R"("\uDE00")"), false},
      {"a cut-off value", R"({"S":[{"x":[1,{"a":)", false},
      {"a bad key", R"({"S":[{"x":1,2:3}]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses) << c.name;
    EXPECT_EQ(parse_json(c.text, keeps_k_keys).has_value(), c.parses) << c.name << ", filtered";
  }
}

// A dropped member's value is only checked, by its own reading of the text.
TEST(ParseJsonRowFilter, ADroppedValueIsTakenOrRefusedAsAKeptOneIs) {
  for (const auto& c : texts_of_every_kind()) {
    for (const std::string& room : {std::string(), std::string(16, ' ')}) {
      const std::string text = R"({"S":[{"k":1,"x":)" + c.text + room + "}]}";
      EXPECT_EQ(parse_json(text, keeps_k_keys).has_value(), parse_json(text).has_value()) << c.name;
    }
  }
}

TEST(FreeJson, FreesEveryDocumentAndLeavesNull) {
  struct Case {
    std::string name;
    Json document;
  };
  Json deeper_than_the_limit = Json::array();
  Json* innermost = &deeper_than_the_limit;
  for (int i = 0; i < 100'000; ++i) innermost = &innermost->emplace_back(Json::object({{"k", Json::array()}}))["k"];
  innermost->push_back("leaf");
  // Built by moving: a copy of the deep document would recurse as deep as it goes.
  std::vector<Case> cases;
  cases.push_back({"a parsed reply",
                   parse_json(R"({"STATS":[{"a":1,"s":"a string too long for its own buffer"},{"l":[[],{}]}]})").value()});
  cases.push_back({"a scalar", Json("text")});
  cases.push_back({"nested deeper than the limit: the rest is left to the destructor", std::move(deeper_than_the_limit)});
  for (Case& c : cases) {
    free_json(c.document);
    EXPECT_TRUE(c.document.is_null()) << c.name;
  }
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
      {"whole numbers around 10^15", Json::array({0.0, 65.0, -65.0, 999999999999999.0, -999999999999999.0, 1e15, 1e16})},
      {"not finite is null", Json::array({std::nan(""), std::numeric_limits<double>::infinity()})},
      {"nested and empty", Json{{"o", Json::object()}, {"l", Json::array({Json::array(), nullptr, true, false})}}},
      {"a bare value", Json("text")},
      {"DEL", Json("a\x7f")},
      {"long strings with a quote, a control or UTF-8 past sixteen bytes",
       Json{{"0123456789abcdefg\"", "0123456789abcdef\x01"}, {"0123456789abcdef0123456789abcdef", "0123456789abcdefSão"}}},
      {"strings of fifteen, sixteen and seventeen bytes, a stop as the last one",
       Json{{"0123456789abcde", "0123456789abcdef"}, {"0123456789abcd\"", "0123456789abcde\x1f"}, {"", "0123456789abcdef\\"}}},
      {"longer than the steps the text grows by", Json(std::vector<std::string>(20'000, "stratum+tcp://pool:3333"))},
  };
  for (const auto& c : cases) {
    const std::string expected = c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(dump_json(c.value), expected) << c.name;
    // Too little room, exactly enough, and far more than needed.
    for (std::size_t room : {std::size_t{1}, expected.size(), std::size_t{1} << 20})
      EXPECT_EQ(dump_json_in_room(c.value, room), expected) << c.name << ", room " << room;
  }
  EXPECT_EQ(dump_json(Json{{"a", 1}}, 1), "{\n \"a\": 1\n}");
}

}  // namespace
}  // namespace korvane
