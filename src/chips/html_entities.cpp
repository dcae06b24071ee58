// HTML character references as browsers read them in text: decimal (&#38;) and
// hexadecimal (&#x26;) references, with or without the closing ";", and the named
// references a machine's panel may print. Names of the Latin-1 set are also read without
// ";" (as in "&amp" or "&copy2024"), like the legacy names of HTML.
#include "chips/chips.hpp"
#include "core/values.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::chips {
namespace {

struct Named {
  std::string_view name;
  char32_t code;
  bool legacy;  // also recognised without the closing ";"
};

// clang-format off
constexpr Named NAMED[] = {
  {"amp", U'&', true}, {"AMP", U'&', true}, {"lt", U'<', true}, {"LT", U'<', true},
  {"gt", U'>', true}, {"GT", U'>', true}, {"quot", U'"', true}, {"QUOT", U'"', true},
  {"apos", U'\'', false}, {"nbsp", 0xA0, true}, {"iexcl", 0xA1, true}, {"cent", 0xA2, true},
  {"pound", 0xA3, true}, {"curren", 0xA4, true}, {"yen", 0xA5, true}, {"brvbar", 0xA6, true},
  {"sect", 0xA7, true}, {"uml", 0xA8, true}, {"copy", 0xA9, true}, {"COPY", 0xA9, true},
  {"ordf", 0xAA, true}, {"laquo", 0xAB, true}, {"not", 0xAC, true}, {"shy", 0xAD, true},
  {"reg", 0xAE, true}, {"REG", 0xAE, true}, {"macr", 0xAF, true}, {"deg", 0xB0, true},
  {"plusmn", 0xB1, true}, {"sup2", 0xB2, true}, {"sup3", 0xB3, true}, {"acute", 0xB4, true},
  {"micro", 0xB5, true}, {"para", 0xB6, true}, {"middot", 0xB7, true}, {"cedil", 0xB8, true},
  {"sup1", 0xB9, true}, {"ordm", 0xBA, true}, {"raquo", 0xBB, true}, {"frac14", 0xBC, true},
  {"frac12", 0xBD, true}, {"frac34", 0xBE, true}, {"iquest", 0xBF, true}, {"times", 0xD7, true},
  {"divide", 0xF7, true}, {"Agrave", 0xC0, true}, {"Aacute", 0xC1, true}, {"Acirc", 0xC2, true},
  {"Atilde", 0xC3, true}, {"Auml", 0xC4, true}, {"Ccedil", 0xC7, true}, {"Eacute", 0xC9, true},
  {"Ecirc", 0xCA, true}, {"Iacute", 0xCD, true}, {"Ntilde", 0xD1, true}, {"Oacute", 0xD3, true},
  {"Ocirc", 0xD4, true}, {"Otilde", 0xD5, true}, {"Ouml", 0xD6, true}, {"Uacute", 0xDA, true},
  {"Uuml", 0xDC, true}, {"szlig", 0xDF, true}, {"agrave", 0xE0, true}, {"aacute", 0xE1, true},
  {"acirc", 0xE2, true}, {"atilde", 0xE3, true}, {"auml", 0xE4, true}, {"ccedil", 0xE7, true},
  {"egrave", 0xE8, true}, {"eacute", 0xE9, true}, {"ecirc", 0xEA, true}, {"iacute", 0xED, true},
  {"ntilde", 0xF1, true}, {"oacute", 0xF3, true}, {"ocirc", 0xF4, true}, {"otilde", 0xF5, true},
  {"ouml", 0xF6, true}, {"uacute", 0xFA, true}, {"uuml", 0xFC, true},
  {"ndash", 0x2013, false}, {"mdash", 0x2014, false}, {"lsquo", 0x2018, false},
  {"rsquo", 0x2019, false}, {"sbquo", 0x201A, false}, {"ldquo", 0x201C, false},
  {"rdquo", 0x201D, false}, {"bdquo", 0x201E, false}, {"bull", 0x2022, false},
  {"hellip", 0x2026, false}, {"permil", 0x2030, false}, {"prime", 0x2032, false},
  {"lsaquo", 0x2039, false}, {"rsaquo", 0x203A, false}, {"euro", 0x20AC, false},
  {"trade", 0x2122, false}, {"larr", 0x2190, false}, {"uarr", 0x2191, false},
  {"rarr", 0x2192, false}, {"darr", 0x2193, false}, {"minus", 0x2212, false},
  {"le", 0x2264, false}, {"ge", 0x2265, false}, {"ne", 0x2260, false}, {"infin", 0x221E, false},
  {"ohm", 0x3A9, false}, {"Omega", 0x3A9, false}, {"mu", 0x3BC, false},
};

// Numeric references 0x80-0x9F name the Windows-1252 characters, as browsers read them.
constexpr char32_t CP1252[32] = {
  0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F,
  0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178,
};
// clang-format on

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_noncharacter_or_control(std::uint64_t n) {
  if ((n >= 0x1 && n <= 0x8) || n == 0xB || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F)) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  return (n & 0xFFFE) == 0xFFFE;
}

// The text a numeric reference stands for ("" for control and non-characters).
void append_numeric(std::string& out, std::uint64_t n) {
  if (n == 0) return append_utf8(out, REPLACEMENT);
  if (n == 0x0D) return append_utf8(out, U'\r');
  if (n >= 0x80 && n <= 0x9F) return append_utf8(out, CP1252[n - 0x80]);
  if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return append_utf8(out, REPLACEMENT);
  if (is_noncharacter_or_control(n)) return;
  append_utf8(out, static_cast<char32_t>(n));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A numeric reference at text[i] ("&#..."); the length read, or 0 when there is none.
std::size_t numeric_reference(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
  if (hex) ++j;
  std::size_t digits_start = j;
  std::uint64_t n = 0;
  constexpr std::uint64_t CAP = 0x110000;  // anything above is replaced anyway
  while (j < text.size() && (hex ? is_hex(text[j]) : (text[j] >= '0' && text[j] <= '9'))) {
    n = n * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex ? hex_value(text[j]) : text[j] - '0');
    if (n > CAP) n = CAP;
    ++j;
  }
  if (j == digits_start) return 0;
  if (j < text.size() && text[j] == ';') ++j;
  append_numeric(out, n);
  return j - i;
}

const Named* find_named(std::string_view name, bool need_legacy) {
  for (const auto& entry : NAMED)
    if (entry.name == name && (!need_legacy || entry.legacy)) return &entry;
  return nullptr;
}

bool is_name_char(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

// A named reference at text[i]; the length read, or 0 when none is known.
std::size_t named_reference(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < text.size() && j - (i + 1) < 32 && is_name_char(text[j])) ++j;
  std::string_view name = text.substr(i + 1, j - (i + 1));
  if (name.empty()) return 0;
  if (j < text.size() && text[j] == ';') {
    if (const Named* n = find_named(name, false)) {
      append_utf8(out, n->code);
      return j + 1 - i;
    }
  }
  // Without ";": the longest legacy name that begins the text.
  for (std::size_t len = name.size(); len > 0; --len) {
    if (const Named* n = find_named(name.substr(0, len), true)) {
      append_utf8(out, n->code);
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      std::size_t next = text.find('&', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t used = 0;
    if (i + 1 < text.size() && text[i + 1] == '#') used = numeric_reference(text, i, out);
    else used = named_reference(text, i, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace korvane::chips
