// The authority part of an http(s) URL ("host", "host:port", "[v6]", "[v6]:port"), parsed
// once for every client that builds requests from URLs it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct UrlAuthority {
  std::string host;                   // lower case, without brackets
  std::optional<std::uint16_t> port;  // when the authority names one (1 to 65535)
  bool bracketed = false;             // an IPv6 literal written in brackets
};

// nullopt for an empty host, a character outside letters, digits, "-", "." and "_" (plus ":"
// and "%" inside brackets), an unclosed bracket, or a port that is not 1 to 65535.
// The caller removes any user information first.
std::optional<UrlAuthority> parse_url_authority(std::string_view authority);

}  // namespace korvane
