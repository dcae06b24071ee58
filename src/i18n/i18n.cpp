// Text lookup with named placeholders, the process-wide current locale and its locale file.
#include "i18n/i18n.hpp"

#include "core/json.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <system_error>

namespace korvane::i18n {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DEFAULT_INDEX = 0;  // SUPPORTED_LOCALES[0] is DEFAULT_LOCALE
static_assert(SUPPORTED_LOCALES[DEFAULT_INDEX] == DEFAULT_LOCALE);

std::optional<std::size_t> locale_index(std::string_view code) {
  auto it = std::find(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end(), code);
  if (it == SUPPORTED_LOCALES.end()) return std::nullopt;
  return static_cast<std::size_t>(it - SUPPORTED_LOCALES.begin());
}

// The current locale as an index into SUPPORTED_LOCALES: `t` reads it from any thread
// without taking a lock.
std::atomic<std::size_t> current_index{DEFAULT_INDEX};

// The locale file; guarded by `persist_mutex`, which also keeps each switch and its save
// together so that the file always ends up naming the locale in force.
std::mutex persist_mutex;
std::optional<fs::path> persist_path;

void make_current(std::size_t index) { current_index.store(index, std::memory_order_release); }

// The text of `key` in `table`, or nullptr when it is missing or empty.
const std::string* non_empty_text(const TranslationTable* table, std::string_view key) {
  if (table == nullptr) return nullptr;
  auto it = table->find(key);
  if (it == table->end() || it->second.empty()) return nullptr;
  return &it->second;
}

const TranslationTable* table_of(std::string_view code) {
  auto it = TRANSLATIONS.find(code);
  return it == TRANSLATIONS.end() ? nullptr : &it->second;
}

std::string template_of(std::string_view key) {
  const TranslationTable* base = table_of(DEFAULT_LOCALE);
  const TranslationTable* current = table_of(SUPPORTED_LOCALES[current_index.load(std::memory_order_acquire)]);
  if (current == nullptr) current = base;
  if (const std::string* text = non_empty_text(current, key)) return *text;
  if (const std::string* text = non_empty_text(base, key)) return *text;
  return std::string(key);
}

const std::string* value_named(const NamedValues& values, std::string_view name) {
  // The last pair of a repeated name wins, as a later assignment would.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

}  // namespace

bool is_supported_locale(std::string_view code) { return locale_index(code).has_value(); }

std::optional<std::string> format_named(std::string_view text, const NamedValues& values) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::nullopt;  // a lone closing brace
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    std::size_t close = text.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || text[close] != '}') return std::nullopt;
    std::string_view name = text.substr(i + 1, close - i - 1);
    const std::string* value = value_named(values, name);
    // An empty (positional) name never matches a given value; names holding a conversion
    // or format specification ("{n!r}", "{n:>4}") match none either.
    if (name.empty() || value == nullptr) return std::nullopt;
    out += *value;
    i = close;
  }
  return out;
}

std::string t(std::string_view key, const NamedValues& values) {
  std::string text = template_of(key);
  if (values.empty()) return text;
  std::optional<std::string> formatted = format_named(text, values);
  return formatted ? std::move(*formatted) : text;
}

std::string get_locale() {
  return std::string(SUPPORTED_LOCALES[current_index.load(std::memory_order_acquire)]);
}

void set_locale(std::string_view code) {
  std::optional<std::size_t> index = locale_index(code);
  if (!index) return;
  std::lock_guard lock(persist_mutex);
  make_current(*index);
  if (persist_path) write_locale_file(*persist_path, code);
}

void configure_persistence(const fs::path& path) {
  std::lock_guard lock(persist_mutex);
  persist_path = path;
  std::optional<std::string> saved = read_locale_file(path);
  if (!saved) return;
  if (std::optional<std::size_t> index = locale_index(*saved)) make_current(*index);
}

void clear_persistence() {
  std::lock_guard lock(persist_mutex);
  persist_path.reset();
}

std::string locale_file_text(std::string_view code) {
  // Written by hand to keep the ", " and ": " separators of the file's established form.
  return "{\"locale\": " + dump_json(Json(std::string(code))) + "}";
}

std::optional<std::string> read_locale_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  std::optional<Json> doc = parse_json(content);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("locale");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool write_locale_file(const fs::path& path, std::string_view code) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
  }
  // Owner-only like the profile's other files, replaced whole through a temporary file.
  return platform::write_file_private(path, locale_file_text(code), ec);
}

}  // namespace korvane::i18n
