#include "core/url.hpp"

#include <algorithm>
#include <vector>

namespace korvane {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool host_char(char c, bool bracketed) {
  if (ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool scheme_char(char c, bool first) {
  if (ascii_alpha(c)) return true;
  return !first && (ascii_digit(c) || c == '+' || c == '-' || c == '.');
}

// The folder of a base path, for a relative reference ("/a/b" -> "/a/"); "/" for an
// authority without a path.
std::string merge_paths(const UrlParts& base, std::string_view reference_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(reference_path);
  return base.path.substr(0, base.path.rfind('/') + 1) + std::string(reference_path);
}

}  // namespace

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash));
    text = text.substr(0, hash);
  }
  // A colon after a "/" or "?" belongs to the path or the query, not to a scheme.
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = scheme_char(text[i], i == 0);
    if (valid) {
      parts.scheme = lowered(text.substr(0, colon));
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

std::string join_url(const UrlParts& parts) {
  std::string out = parts.scheme.empty() ? "" : parts.scheme + ":";
  if (parts.has_authority) out += "//" + parts.authority;
  return out + parts.path + parts.query + parts.fragment;
}

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  const bool absolute = path.starts_with('/');
  std::size_t start = absolute ? 1 : 0;
  bool ends_in_folder = false;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    ends_in_folder = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (ends_in_folder && !out.ends_with('/')) out += '/';
  return out;
}

std::string resolve_url(std::string_view base_text, std::string_view reference) {
  const UrlParts base = split_url(base_text);
  UrlParts ref = split_url(reference);
  if (!ref.scheme.empty() && ref.scheme == base.scheme && !ref.has_authority) ref.scheme.clear();
  if (!ref.scheme.empty()) {
    ref.path = remove_dot_segments(ref.path);
    return join_url(ref);
  }
  UrlParts out;
  out.scheme = base.scheme;
  out.fragment = ref.fragment;
  if (ref.has_authority) {
    out.has_authority = true;
    out.authority = ref.authority;
    out.path = remove_dot_segments(ref.path);
    out.query = ref.query;
    return join_url(out);
  }
  out.has_authority = base.has_authority;
  out.authority = base.authority;
  if (ref.path.empty()) {
    out.path = base.path;
    out.query = ref.query.empty() ? base.query : ref.query;
  } else {
    out.path = remove_dot_segments(ref.path.starts_with('/') ? ref.path : merge_paths(base, ref.path));
    out.query = ref.query;
  }
  return join_url(out);
}

std::optional<UrlAuthority> parse_url_authority(std::string_view authority) {
  UrlAuthority out;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    out.bracketed = true;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), [&](char c) { return host_char(c, out.bracketed); }))
    return std::nullopt;
  out.host = lowered(host);
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::string HttpUrl::host_for_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port()) out += ":" + std::to_string(port);
  return out;
}

std::string HttpUrl::origin() const { return (tls ? "https://" : "http://") + host_for_header(); }

std::string encode_target(std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  if (out.empty() || out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  const UrlParts parts = split_url(text);
  HttpUrl url;
  if (parts.scheme == "https") url.tls = true;
  else if (parts.scheme != "http") return std::nullopt;
  if (!parts.has_authority) return std::nullopt;
  auto parsed = parse_url_authority(parts.authority);
  if (!parsed) return std::nullopt;
  url.host = std::move(parsed->host);
  url.port = parsed->port.value_or(url.tls ? 443 : 80);
  url.target = encode_target(parts.path + parts.query);
  return url;
}

}  // namespace korvane
