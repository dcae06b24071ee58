// Version rules, server base and origin rules, and the reading of one manifest entry.
#include "updater/updater.hpp"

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

// A URL split into the parts that resolution and origins need. `scheme` is empty when the
// text has none; `has_authority` when "//" follows it.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  std::string authority;
  std::string path;
  std::string query;  // with its "?", or empty
};

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = scheme_char(text[i], i == 0);
    if (valid) {
      parts.scheme = lower(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find_first_of("/?");
    parts.has_authority = true;
    parts.authority = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  const auto q = text.find('?');
  parts.path = std::string(text.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(text.substr(q));
  return parts;
}

// Removes "." and ".." segments of an absolute path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) start = 1;
  bool trailing_slash = false;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    trailing_slash = false;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else if (segment == ".") {
      trailing_slash = true;
    } else {
      out.emplace_back(segment);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) result += (i ? "/" : "") + out[i];
  if (trailing_slash && !result.ends_with('/')) result += '/';
  return result;
}

std::string join(const UrlParts& p) {
  std::string out = p.scheme.empty() ? "" : p.scheme + ":";
  if (p.has_authority) out += "//" + p.authority;
  return out + p.path + p.query;
}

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

std::string resolve_url(std::string_view base_text, std::string_view reference) {
  const UrlParts base = split_url(base_text);
  UrlParts ref = split_url(reference);
  // "https:path" on the base's own scheme is a relative reference.
  if (!ref.scheme.empty() && ref.scheme == base.scheme && !ref.has_authority) ref.scheme.clear();
  if (!ref.scheme.empty()) {
    ref.path = remove_dot_segments(ref.path);
    return join(ref);
  }
  UrlParts out;
  out.scheme = base.scheme;
  if (ref.has_authority) {
    out.has_authority = true;
    out.authority = ref.authority;
    out.path = remove_dot_segments(ref.path);
    out.query = ref.query;
    return join(out);
  }
  out.has_authority = base.has_authority;
  out.authority = base.authority;
  if (ref.path.empty()) {
    out.path = base.path;
    out.query = ref.query.empty() ? base.query : ref.query;
  } else if (ref.path.starts_with('/')) {
    out.path = remove_dot_segments(ref.path);
    out.query = ref.query;
  } else {
    const std::string dir = base.path.empty() && base.has_authority ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
    out.path = remove_dot_segments(dir + ref.path);
    out.query = ref.query;
  }
  return join(out);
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
