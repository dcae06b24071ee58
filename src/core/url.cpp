#include "core/url.hpp"

#include <algorithm>

namespace korvane {
namespace {

bool host_char(char c, bool bracketed) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (alnum || c == '-' || c == '.' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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
  out.host.resize(host.size());
  std::transform(host.begin(), host.end(), out.host.begin(), ascii_lower);
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace korvane
