// Version rules, server base and origin rules, and the reading of one manifest entry.
#include "updater/updater.hpp"

#include "core/url.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace korvane::updater {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The host name of an authority: user part and port removed, IPv6 brackets dropped, lower case.
std::string host_name(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

// A JSON member as text: strings as they are, numbers as written, absent or null as "".
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it);
}

std::int64_t size_of(const Json& entry) {
  const auto it = entry.find("size");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_number_float()) {
    const double v = it->get<double>();
    const bool whole = v >= 0 && v < 9e18 && static_cast<double>(static_cast<std::int64_t>(v)) == v;
    return whole ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_string()) {
    std::string text = trimmed(it->get<std::string>());
    if (text.starts_with('+')) text.erase(0, 1);
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return 0;
    return std::stoll(text);
  }
  return 0;
}

std::string message_of(const std::string& code, const std::string& detail) {
  return detail.empty() ? code : code + ": " + detail;
}

}  // namespace

UpdateError::UpdateError(std::string code, std::string detail)
    : std::runtime_error(message_of(code, detail)), code_(std::move(code)), detail_(std::move(detail)) {}

VersionTuple parse_version(std::string_view text) {
  const std::string clean = trimmed(text);
  VersionTuple out;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(clean.find('.', start), clean.size());
    std::uint64_t value = 0;
    for (std::size_t i = start; i < end; ++i) {
      const char c = clean[i];
      if (c < '0' || c > '9') continue;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      constexpr auto top = std::numeric_limits<std::uint64_t>::max();
      value = value > (top - digit) / 10 ? top : value * 10 + digit;
    }
    out.push_back(value);
    if (end >= clean.size()) break;
    start = end + 1;
  }
  return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  VersionTuple a = parse_version(candidate);
  VersionTuple b = parse_version(current);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

std::string base_url_from_api_url(std::string_view api_url) {
  std::string text = trimmed(api_url);
  if (const auto at = text.find("/api/agent"); at != std::string::npos && at > 0) text.resize(at);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string url_origin(std::string_view url) {
  const UrlParts parts = split_url(trimmed(url));
  return parts.scheme + "://" + lower(parts.authority);
}

bool allowed_update_base(std::string_view base) {
  const UrlParts parts = split_url(trimmed(base));
  if (parts.scheme == "https") return true;
  if (parts.scheme != "http" || !parts.has_authority) return false;
  const std::string host = host_name(parts.authority);
  return std::find(std::begin(LOCAL_HOSTS), std::end(LOCAL_HOSTS), host) != std::end(LOCAL_HOSTS);
}

bool is_source_gui() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

std::string manifest_key() { return is_source_gui() ? GUI_SOURCE_MANIFEST_KEY : WINDOWS_MANIFEST_KEY; }

std::optional<Update> update_from_manifest(const Json& manifest, std::string_view base,
                                           std::string_view current_version, std::string_view entry_name) {
  if (!manifest.is_object()) return std::nullopt;
  const auto it = manifest.find(std::string(entry_name));
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  const Json& entry = *it;

  Update update;
  update.version = trimmed(text_of(entry, "version"));
  if (update.version.empty() || !is_newer(update.version, current_version)) return std::nullopt;

  update.sha256 = lower(trimmed(text_of(entry, "sha256")));
  if (update.sha256.size() != 64 || !std::all_of(update.sha256.begin(), update.sha256.end(), is_hex_lower))
    throw UpdateError("hash", "SHA-256 inválido no manifesto");

  update.url = resolve_url(std::string(base) + "/", trimmed(text_of(entry, "url")));
  if (url_origin(update.url) != url_origin(base)) throw UpdateError("origin", "URL de atualização fora do servidor");

  update.size = size_of(entry);
  return update;
}

std::chrono::system_clock::time_point next_auto_update_time(std::optional<std::chrono::system_clock::time_point> now,
                                                            int hour) {
  using namespace std::chrono;
  const system_clock::time_point from = now.value_or(system_clock::now());
  const auto day = floor<days>(from);
  system_clock::time_point due = day + hours(hour);
  if (due <= from) due += days(1);
  return due;
}

}  // namespace korvane::updater
