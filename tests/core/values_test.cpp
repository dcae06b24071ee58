#include "core/values.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(IsEmpty, FollowsTheEmptinessRule) {
  struct Case {
    const char* json;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"null", true},   {"false", true},  {"0", true},      {"0.0", true},   {"-0.0", true},
      {"\"\"", true},   {"[]", true},     {"{}", true},     {"true", false}, {"1", false},
      {"-1", false},    {"0.001", false}, {"\" \"", false}, {"\"0\"", false}, {"[0]", false},
      {"{\"a\": null}", false},           {"18446744073709551615", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_empty(J(c.json)), c.empty) << c.json;
  EXPECT_TRUE(is_empty(Json(Json::value_t::discarded)));
}

TEST(Else, ZeroNeverSurvivesTheFallback) {
  const Json zero = 0, text = "x", null;
  EXPECT_EQ(else_(zero, text), text);
  EXPECT_EQ(else_(null, text), text);
  EXPECT_EQ(else_(text, zero), text);
  EXPECT_EQ(&else_(text, zero), &text);
}

TEST(Member, IsSafeOnEveryShape) {
  const Json obj = J(R"({"a": 1, "b": null})");
  EXPECT_EQ(member(obj, "a"), 1);
  EXPECT_TRUE(member(obj, "b").is_null());
  EXPECT_TRUE(member(obj, "missing").is_null());
  for (const char* other : {"null", "\"text\"", "42", "[1, 2]", "true"}) {
    EXPECT_TRUE(member(J(other), "a").is_null()) << other;
  }
}

TEST(NumberConversion, ConvertsNumbersBooleansAndDecimalTexts) {
  struct Case {
    const char* json;
    double expected;
  };
  const std::vector<Case> cases = {
      {"5", 5.0},           {"-3", -3.0},         {"2.25", 2.25},       {"true", 1.0},
      {"false", 0.0},       {"\" 110.5 \"", 110.5}, {"\"\\t42\\n\"", 42.0}, {"\"1e3\"", 1000.0},
      {"\"1E-2\"", 0.01},   {"\"+2.5\"", 2.5},    {"\"-7\"", -7.0},     {"\".5\"", 0.5},
      {"\"5.\"", 5.0},      {"\"0\"", 0.0},       {"\"1e-400\"", 0.0},  {"18446744073709551615", 1.8446744073709552e19},
  };
  for (const auto& c : cases) {
    const Json out = to_number(J(c.json), 99);
    EXPECT_TRUE(out.is_number_float()) << c.json;
    EXPECT_DOUBLE_EQ(out.get<double>(), c.expected) << c.json;
    EXPECT_DOUBLE_EQ(number_or(J(c.json), 99.0), c.expected) << c.json;
  }
}

TEST(NumberConversion, GivesTheDefaultUnchangedForAnythingElse) {
  const std::vector<const char*> inputs = {
      "null", "\"\"", "\"   \"", "\"abc\"", "\"12abc\"", "\"1e\"", "\"0x10\"", "\"1,5\"", "\"+-1\"",
      "\"--1\"", "\"inf\"", "\"-Infinity\"", "\"nan\"", "\"1e400\"", "[]", "[1]", "{}", "{\"a\": 1}",
  };
  for (const char* in : inputs) {
    const Json as_int = to_number(J(in), 7);
    EXPECT_TRUE(as_int.is_number_integer()) << in;  // an integer default stays an integer
    EXPECT_EQ(as_int, 7) << in;
    EXPECT_TRUE(to_number(J(in)).is_number_float()) << in;
    EXPECT_EQ(to_number(J(in)).get<double>(), 0.0) << in;
    EXPECT_TRUE(to_number(J(in), nullptr).is_null()) << in;
    EXPECT_EQ(number_or(J(in), -1.5), -1.5) << in;
  }
  // Values built in code may be non-finite; they are not numbers either.
  EXPECT_EQ(number_or(Json(INFINITY), 3.0), 3.0);
  EXPECT_EQ(number_or(Json(NAN), 3.0), 3.0);
}

TEST(NumberConversion, TextsBeyondTheDoubleRangeBecomeZeroOrAreRejected) {
  // Too small for a double is zero (signed); too large is not a number. The size of the
  // number decides, not the sign of its exponent.
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.001e-322", 0.0},
      {"0." + zeros + "1e50", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"1e400", std::nullopt},
      {"10000e305", std::nullopt},
      {"1" + zeros + "e-50", std::nullopt},
      {"-1e99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json out = to_number(Json(c.text), nullptr);
    if (!c.expected) {
      EXPECT_TRUE(out.is_null()) << c.text;
      continue;
    }
    ASSERT_TRUE(out.is_number_float()) << c.text;
    EXPECT_EQ(out.get<double>(), *c.expected) << c.text;
    EXPECT_EQ(std::signbit(out.get<double>()), std::signbit(*c.expected)) << c.text;
  }
}

TEST(FirstPresent, SkipsOnlyNullAndEmptyText) {
  const Json summary = J(R"({"Elapsed": 0, "Blank": "", "Null": null, "Off": false, "Up": 10})");
  EXPECT_EQ(first_present(summary, {"Elapsed", "Up"}, 5), 0);
  EXPECT_EQ(first_present(summary, {"Blank", "Null", "Up"}, 5), 10);
  EXPECT_EQ(first_present(summary, {"Off", "Up"}, 5), false);
  EXPECT_EQ(first_present(summary, {"Missing", "Null"}, 5), 5);
  EXPECT_TRUE(first_present(summary, {"Missing"}).is_null());
  EXPECT_EQ(first_present(J("[1, 2]"), {"Elapsed"}, 5), 5);
  EXPECT_EQ(first_present(J("\"Elapsed\""), {"Elapsed"}, 5), 5);
}

TEST(NumberOfFirstNonzero, ZeroAndUnreadableValuesFallThrough) {
  struct Case {
    const char* values;  // a JSON list, read as the chain's values in order
    double expected;
  };
  const std::vector<Case> cases = {
      {R"([78, 71])", 78.0},
      {R"(["78.5", 71])", 78.5},
      {R"([0, 71])", 71.0},
      {R"(["0", 71])", 71.0},  // zero given as a text falls through like the number
      {R"(["0.000", "71"])", 71.0},
      {R"(["78-50-69-70", 78])", 78.0},  // a dash-joined sensor text is not a number
      {R"([null, "", 64])", 64.0},
      {R"([[1], {"max": 2}, 3])", 3.0},
      {R"([false, true])", 1.0},
      {R"([-5, 71])", -5.0},  // only zero falls through
      {R"(["abc", 0])", 0.0},
      {R"([null, null])", 0.0},
  };
  for (const auto& c : cases) {
    const Json v = J(c.values);
    EXPECT_EQ(number_of_first_nonzero(v[0], v[1], v.size() > 2 ? v[2] : Json()), c.expected) << c.values;
  }
  const Json zero_text = "0", av = 104000000;
  EXPECT_EQ(number_of_first_nonzero(zero_text, av), 104000000.0);
  EXPECT_EQ(number_of_first_nonzero(av), 104000000.0);
  EXPECT_EQ(number_of_first_nonzero(zero_text), 0.0);
}

TEST(TextOf, WritesNonTextsAsJson) {
  EXPECT_EQ(text_of(J("\"Antminer S19\"")), "Antminer S19");
  EXPECT_EQ(text_of(J("42")), "42");
  EXPECT_EQ(text_of(J("1305083904.0")), "1305083904.0");
  EXPECT_EQ(text_of(J("true")), "true");
  EXPECT_EQ(text_of(J("null")), "");
  EXPECT_EQ(text_of(J("[1,\"a\"]")), "[1,\"a\"]");
}

TEST(Rounding, TiesGoToEvenOnTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},       // 2.675 is stored just below the tie
      {78.25, 1, 78.2},       // exact tie, even neighbour below
      {78.35, 1, 78.3},       // stored below the tie
      {0.125, 2, 0.12},       {0.375, 2, 0.38},   {72.5, 0, 72.0},  {73.5, 0, 74.0},
      {2.5, 0, 2.0},          {3.5, 0, 4.0},      {1.0005, 3, 1.0},  {13.5005, 3, 13.501},
      {110.56689, 3, 110.567}, {93.46, 1, 93.5},  {14.130434782608695, 1, 14.1},
      {1e20, 3, 1e20},        {-2.675, 2, -2.67}, {123456789.123456, 3, 123456789.123},
      {65.0, 2, 65.0},        {-3.0, 1, -3.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
  }
}

TEST(Rounding, NegativeZeroBecomesZero) {
  for (double v : {-0.0004, -0.0, -0.4}) {
    const double r = round_to(v, v == -0.4 ? 0 : 3);
    EXPECT_EQ(r, 0.0);
    EXPECT_FALSE(std::signbit(r)) << v;
  }
  EXPECT_EQ(dump_json(Json(round_to(-0.0001, 2))), "0.0");
  EXPECT_TRUE(std::isnan(round_to(NAN, 2)));
}

TEST(Rounding, IntegersTiesToEvenAndSaturate) {
  EXPECT_EQ(round_int(2.5), 2);
  EXPECT_EQ(round_int(3.5), 4);
  EXPECT_EQ(round_int(-2.5), -2);
  EXPECT_EQ(round_int(-0.4), 0);
  EXPECT_EQ(round_int(2949.9999), 2950);
  EXPECT_EQ(round_int(1e30), LLONG_MAX);
  EXPECT_EQ(round_int(-1e30), LLONG_MIN);
  EXPECT_EQ(round_int(INFINITY), LLONG_MAX);
  EXPECT_EQ(round_int(NAN), 0);

  EXPECT_EQ(trunc_int(3.99), 3);
  EXPECT_EQ(trunc_int(-3.99), -3);
  EXPECT_EQ(trunc_int(1e300), LLONG_MAX);
  EXPECT_EQ(trunc_int(-1e300), LLONG_MIN);
  EXPECT_EQ(trunc_int(NAN), 0);
}

TEST(Timestamps, UtcWithMicrosecondsOrNoFraction) {
  EXPECT_EQ(iso_utc(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(1755615295, 0), "2025-08-19T14:54:55+00:00");
  EXPECT_EQ(iso_utc(1755615295, 42), "2025-08-19T14:54:55.000042+00:00");
  EXPECT_EQ(iso_utc(951782400, 999999), "2000-02-29T00:00:00.999999+00:00");
#ifndef _WIN32  // Windows' gmtime_s stops at the year 3000
  EXPECT_EQ(iso_utc(253402300800, 0), "10000-01-01T00:00:00+00:00");
#endif
}

TEST(Timestamps, NowHasTheRecordForm) {
  const RE2 form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  const std::string now = now_iso();
  EXPECT_TRUE(RE2::FullMatch(now, form)) << now;
  EXPECT_EQ(now.find(".000000"), std::string::npos);
  const long long secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Same date and hour as the clock (allowing for an hour boundary in between).
  const std::string expected = iso_utc(secs, 0).substr(0, 13);
  const std::string before = iso_utc(secs - 5, 0).substr(0, 13);
  EXPECT_TRUE(now.substr(0, 13) == expected || now.substr(0, 13) == before) << now;
}

TEST(Mac, NormalisesToLowerCaseColonForm) {
  struct Case {
    Json value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"  AA-BB-CC-DD-EE-FF  ", "aa:bb:cc:dd:ee:ff"},
      {"C4:08:28:00:A4:19", "c4:08:28:00:a4:19"},
      {"aa-bb:cc-dd:ee-ff", "aa:bb:cc:dd:ee:ff"},
      {"aabbccddeeff", ""},
      {"aabb.ccdd.eeff", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:ff:00", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aa::bb:cc:dd:ee:ff", ""},
      {"xaa:bb:cc:dd:ee:ff", ""},
      {nullptr, ""},
      {0, ""},
      {123456789012LL, ""},
      {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_mac(c.value), c.expected) << c.value.dump();
}

TEST(TextHelpers, TrimAndAsciiCase) {
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(lower("AntMiner S19j"), "antminer s19j");
  EXPECT_EQ(upper("Antminer S19j Pro+"), "ANTMINER S19J PRO+");
}

}  // namespace
}  // namespace korvane
