#include "core/values.hpp"

#include "platform/utc_time.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

namespace korvane {

namespace {

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// For a decimal text beyond the range of a double: true when its magnitude is below one
// (so below the smallest step of a double), false when it is above the largest double.
// Decided on the digits and the exponent alone, so every C runtime agrees.
bool magnitude_below_one(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  const auto exponent_at = s.find_first_of("eE");
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view e = s.substr(exponent_at + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    int parsed = 0;
    const auto res = std::from_chars(e.data(), e.data() + e.size(), parsed);
    if (res.ec == std::errc::result_out_of_range) return e.front() == '-';
    exponent = parsed;
  }
  const std::string_view mantissa = s.substr(0, exponent_at);
  const auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  whole.remove_prefix(std::min(whole.size(), whole.find_first_not_of('0')));
  // The power of ten of the leading significant digit.
  long long leading_power = 0;
  if (!whole.empty()) {
    leading_power = static_cast<long long>(whole.size()) - 1;
  } else {
    const auto first_digit = fraction.find_first_not_of('0');
    if (first_digit == std::string_view::npos) return true;
    leading_power = -static_cast<long long>(first_digit) - 1;
  }
  return leading_power + exponent < 0;
}

// Parses the whole text as a decimal floating-point number (optional sign, digits,
// point, exponent). Texts that overflow, "inf", "nan" and partial matches are rejected;
// a value too small for a double becomes zero (keeping its sign).
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  double value = 0.0;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (res.ptr != last || !magnitude_below_one(s)) return std::nullopt;
    return s.front() == '-' ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The value as a finite double, or nothing when the conversion rule does not apply.
std::optional<double> parse_number(const Json& v) {
  double d = 0.0;
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      d = static_cast<double>(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      d = static_cast<double>(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      d = v.get<double>();
      break;
    case Json::value_t::string:
      return parse_decimal(trim(v.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

long long saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (v >= kMax) return std::numeric_limits<long long>::max();
  if (v <= -kMax) return std::numeric_limits<long long>::min();
  return static_cast<long long>(v);
}

}  // namespace

bool is_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::binary:
      return v.get_binary().empty();
  }
  return true;
}

const Json& else_(const Json& a, const Json& b) { return is_empty(a) ? b : a; }

const Json& member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_json();
  for (const auto& [name, value] : obj.get_ref<const Json::object_t&>())
    if (name == key) return value;
  return null_json();
}

Json to_number(const Json& v, const Json& def) {
  if (auto d = parse_number(v)) return Json(*d);
  return def;
}

double number_or(const Json& v, double def) { return parse_number(v).value_or(def); }

std::optional<double> number_value(const Json& v) { return parse_number(v); }

Json first_present(const Json& obj, std::initializer_list<std::string_view> keys, const Json& def) {
  for (std::string_view key : keys) {
    const Json& v = member(obj, key);
    if (v.is_null()) continue;
    if (v.is_string() && v.get_ref<const std::string&>().empty()) continue;
    return v;
  }
  return def;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_discarded()) return "";
  return dump_json(v);
}

double round_to(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  if (decimals < 0) decimals = 0;
  if (decimals > 17) decimals = 17;
  // A whole number has nothing to round (from 2^52 on every double is one).
  if (std::trunc(v) == v) return v == 0.0 ? 0.0 : v;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return v;
  double out = v;
  std::from_chars(buf, res.ptr, out);
  return out == 0.0 ? 0.0 : out;  // drops the sign of a negative zero
}

long long round_int(double v) {
  return saturate(std::nearbyint(v));  // default rounding mode: ties to even
}

long long trunc_int(double v) { return saturate(std::trunc(v)); }

namespace {

// Fields of a timestamp, written by hand rather than by snprintf: every record takes one.
void append_padded(std::string& out, int value, int width) {
  char digits[6];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<std::size_t>(width));
}

void append_year(std::string& out, int year) {
  if (year >= 0 && year <= 9999) return append_padded(out, year, 4);
  char text[16];
  out.append(text, static_cast<std::size_t>(std::snprintf(text, sizeof text, "%04d", year)));
}

}  // namespace

std::string iso_utc(long long unix_seconds, int microseconds) {
  const std::tm tm = platform::utc_fields(static_cast<std::time_t>(unix_seconds));
  std::string out;
  out.reserve(32);
  append_year(out, tm.tm_year + 1900);
  for (const auto& [separator, field] : {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday},
                                         std::pair{'T', tm.tm_hour}, std::pair{':', tm.tm_min},
                                         std::pair{':', tm.tm_sec}}) {
    out += separator;
    append_padded(out, field, 2);
  }
  if (microseconds != 0) {
    out += '.';
    append_padded(out, microseconds, 6);
  }
  out += "+00:00";
  return out;
}

std::string now_iso() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  return iso_utc(secs, static_cast<int>(frac));
}

std::string normalize_mac(const Json& v) {
  static const RE2 kMacRe("(?:[0-9a-fA-F]{2}[:-]){5}[0-9a-fA-F]{2}", RE2::Quiet);
  std::string text = is_empty(v) ? std::string() : text_of(v);
  text = trim(text);
  for (char& c : text) {
    if (c == '-') c = ':';
  }
  text = lower(text);
  if (!kMacRe.ok() || !RE2::FullMatch(text, kMacRe)) return "";
  return text;
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t valid_utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

namespace {
bool is_ascii_word(const char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return (word & 0x8080808080808080) == 0;
}
}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    if (bytes.size() - valid >= sizeof(std::uint64_t) && is_ascii_word(bytes.data() + valid)) {
      valid += sizeof(std::uint64_t);
      continue;
    }
    if (static_cast<unsigned char>(bytes[valid]) < 0x80) {
      ++valid;
      continue;
    }
    const std::size_t n = valid_utf8_length(bytes.substr(valid));
    if (n == 0) break;
    valid += n;
  }
  return valid;
}

}  // namespace korvane
