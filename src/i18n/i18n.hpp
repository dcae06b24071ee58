// Localisation of the desktop hub: every interface text by key in five languages
// (Brazilian Portuguese, the default and the base of every other table; English, Spanish,
// Polish, Russian), the one process-wide current language, and its memory per collector
// profile in a small `locale.json` file.
//
// `t` never fails: an unknown key shows the Portuguese text or the key itself, and a text
// whose placeholders cannot all be filled is shown unformatted. Any thread may call `t`
// and `get_locale`; `set_locale` and `configure_persistence` are serialised with each
// other. Nothing here reports an error: file problems are swallowed.
#pragma once

#include <array>
#include <concepts>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::i18n {

inline constexpr std::string_view DEFAULT_LOCALE = "pt-BR";
inline constexpr std::array<std::string_view, 5> SUPPORTED_LOCALES{"pt-BR", "en", "es", "pl", "ru"};

// Locale code → name, in the order of SUPPORTED_LOCALES (the language bar shows LOCALE_SHORT
// in this order).
using LocaleNames = std::array<std::pair<std::string_view, std::string_view>, 5>;
inline constexpr LocaleNames LOCALE_LABELS{{
    {"pt-BR", "Português"},
    {"en", "English"},
    {"es", "Español"},
    {"pl", "Polski"},
    {"ru", "Русский"},
}};
inline constexpr LocaleNames LOCALE_SHORT{{
    {"pt-BR", "PT"},
    {"en", "EN"},
    {"es", "ES"},
    {"pl", "PL"},
    {"ru", "RU"},
}};

// Key → UTF-8 text. Every table holds every key of the pt-BR table: a key that a language
// does not translate carries the Portuguese text.
using TranslationTable = std::map<std::string, std::string, std::less<>>;
// Locale code → table, for the five supported codes.
using Translations = std::map<std::string, TranslationTable, std::less<>>;

// The tables, built on first use and never changed afterwards.
const Translations& translations();
inline const Translations& TRANSLATIONS = translations();

// The name/value pairs that fill a text's `{name}` placeholders. Integers are accepted
// for convenience and shown in decimal.
struct NamedValue {
  std::string name;
  std::string value;

  NamedValue(std::string name_, std::string value_) : name(std::move(name_)), value(std::move(value_)) {}
  template <std::integral Number>
    requires(!std::same_as<Number, bool>)
  NamedValue(std::string name_, Number number) : name(std::move(name_)), value(std::to_string(number)) {}
};
using NamedValues = std::vector<NamedValue>;

// The text of `key` in the current language, its placeholders filled from `values`:
//   t("collector.sent_at", {{"time", "12:00:05"}, {"count", 12}})
// The current table, else pt-BR; a missing or empty text there falls back to the pt-BR text,
// then to the key itself. Without values the text comes back unchanged, braces and all;
// values the text does not use are ignored; if any placeholder cannot be filled, the text
// comes back unformatted.
std::string t(std::string_view key, const NamedValues& values = {});

// The current locale code (one of SUPPORTED_LOCALES; "pt-BR" until changed).
std::string get_locale();

// Makes `code` current and saves it to the locale file (when one is configured), on every
// call, also when it already is current. An unsupported code changes and writes nothing.
void set_locale(std::string_view code);

// Remembers `path` as the locale file for later saves and, when the file names a supported
// locale, makes it current; otherwise the current locale stays as it is.
void configure_persistence(const std::filesystem::path& path);

// Forgets the locale file: later switches are kept in memory only, as in a process that
// never configured persistence (the headless agent).
void clear_persistence();

// ---- the rules behind the operations above, usable on their own ------------------------

bool is_supported_locale(std::string_view code);

// Fills every `{name}` of `text` from `values` ("{{" and "}}" stand for single braces).
// nullopt when a placeholder names no given value, is empty or positional, carries a
// conversion or format specification, or a brace is unbalanced.
std::optional<std::string> format_named(std::string_view text, const NamedValues& values);

// The locale file's content for `code`: {"locale": "en"} (non-ASCII kept as UTF-8, no
// trailing line feed).
std::string locale_file_text(std::string_view code);

// The `locale` member of the locale file at `path`; nullopt when the file is missing or
// unreadable, is not a JSON object, or its member is missing or not a text.
std::optional<std::string> read_locale_file(const std::filesystem::path& path);

// Creates the file's folder with its parents when missing and writes the file anew through
// a temporary file in the same folder renamed over it. False on any failure; the previous
// file, if any, is then left as it was.
bool write_locale_file(const std::filesystem::path& path, std::string_view code);

}  // namespace korvane::i18n
