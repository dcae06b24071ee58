// Value rules shared by every reader: what counts as empty, number conversion, "first
// present", rounding with ties to even, the record timestamp and the MAC address form.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Absent, null, false, numeric zero, "", [] and {} are empty.
bool is_empty(const Json& v);
// "A, else B": a unless it is empty.
const Json& else_(const Json& a, const Json& b);

// Member of an object, or a null value when obj is not an object or lacks the key.
// Safe on any outside value (never throws, never asserts).
const Json& member(const Json& obj, std::string_view key);

// Number conversion: numbers (booleans too) as double; texts trimmed and parsed as a
// decimal float; anything else, or an unparsable text, gives the default unchanged.
Json to_number(const Json& v, const Json& def = 0.0);
double number_or(const Json& v, double def = 0.0);  // same rule, as a plain double
std::optional<double> number_value(const Json& v);   // same rule, nothing when it does not apply

// "Number of A, else number of B, ...": the number of the first value that converts to a
// non-zero number. A value that does not convert (such as the text "78-50-69-70") falls
// through like a zero does. 0.0 when none qualifies.
template <typename... More>
double number_of_first_nonzero(const Json& first, const More&... more) {
  const double n = number_or(first);
  if constexpr (sizeof...(more) == 0) {
    return n;
  } else {
    return n != 0.0 ? n : number_of_first_nonzero(more...);
  }
}

// The value of the first key present with a value that is neither null nor "".
Json first_present(const Json& obj, std::initializer_list<std::string_view> keys, const Json& def = nullptr);

// Text of a value: strings as they are, numbers and booleans as JSON text, null/absent "".
std::string text_of(const Json& v);

// Rounding to n decimals, ties to even on the exact binary value; negative zero becomes 0.
double round_to(double v, int decimals);
long long round_int(double v);          // nearest integer, ties to even
long long trunc_int(double v);          // fraction dropped toward zero (saturating)

// Current UTC time as YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 (the fraction left out when zero).
std::string now_iso();
std::string iso_utc(long long unix_seconds, int microseconds);

// Lower-case colon form aa:bb:cc:dd:ee:ff, or "" when the value is not a MAC.
std::string normalize_mac(const Json& v);

std::string trim(std::string_view s);
// A letter A-Z in lower case; any other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);
// Equal but for the case of the letters A-Z.
bool iequals(std::string_view a, std::string_view b);
std::string upper(std::string_view s);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Length of the valid UTF-8 sequence at the start of s (not empty), or 0 when it is not
// one. Rejects overlong forms, surrogates and code points above U+10FFFF.
std::size_t valid_utf8_length(std::string_view s);
// How many bytes from the start are well-formed UTF-8 (NULs included).
std::size_t valid_utf8_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

}  // namespace korvane
