// URLs for every client that builds requests from URLs it was given (the HTTP client, the
// streamed download, the updater): the parts of a URL, reference resolution as RFC 3986
// gives it (redirect locations, links in a manifest), the authority ("host", "host:port",
// "[v6]", "[v6]:port") and the request target of an http(s) URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A URL or reference split into its five parts, each as written (no decoding).
struct UrlParts {
  std::string scheme;          // lower case; empty when the text has none
  bool has_authority = false;  // "//" follows the scheme (or starts the text)
  std::string authority;
  std::string path;
  std::string query;     // with its "?", or empty
  std::string fragment;  // with its "#", or empty
};

UrlParts split_url(std::string_view text);
// The parts written back together.
std::string join_url(const UrlParts& parts);
// The "." and ".." segments of a path removed.
std::string remove_dot_segments(std::string_view path);
// `reference` resolved against `base`: "?q" keeps the base's path, "x" and "../x" are
// relative to its folder, "//host/x" keeps its scheme, "/abs" its authority, "#frag" its
// path and query. A reference with its own scheme stands alone, except one with the base's
// scheme and no authority ("https:x"), which is read as relative.
std::string resolve_url(std::string_view base, std::string_view reference);

struct UrlAuthority {
  std::string host;                   // lower case, without brackets
  std::optional<std::uint16_t> port;  // when the authority names one (1 to 65535)
  bool bracketed = false;             // an IPv6 literal written in brackets
};

// nullopt for an empty host, a character outside letters, digits, "-", "." and "_" (plus ":"
// and "%" inside brackets), an unclosed bracket, or a port that is not 1 to 65535.
std::optional<UrlAuthority> parse_url_authority(std::string_view authority);

// An http or https URL as a request needs it.
struct HttpUrl {
  bool tls = false;
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 80;
  std::string target;  // path and query, "/" when empty; raw bytes and blanks percent-encoded

  bool default_port() const { return port == (tls ? 443 : 80); }
  std::string host_for_header() const;  // "host", "[v6]", with ":port" unless the default
  std::string origin() const;           // scheme "://" host_for_header()
};

// nullopt for another scheme, no authority, or an authority parse_url_authority refuses
// (user information included: "https://cloud.example@other.example/" names a host that a
// reader easily mistakes). The fragment is dropped.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// A path and query as a request target: bytes outside printable ASCII and blanks
// percent-encoded, "/" in front of an empty target or a bare query.
std::string encode_target(std::string_view raw);

}  // namespace korvane
