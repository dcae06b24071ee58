// The URL rules shared by the HTTP client, the streamed download and the updater:
// reference resolution, authorities and request targets.
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(UrlAuthority, HostsPortsAndRefusals) {
  struct Case {
    const char* authority;
    const char* host;  // nullptr: refused
    int port;          // 0: none given
  };
  const std::vector<Case> cases = {
      {"Cloud.Example.COM", "cloud.example.com", 0},
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:443", "::1", 443},
      {"[FE80::1%eth0]", "fe80::1%eth0", 0},
      {"host_name-1.lan:65535", "host_name-1.lan", 65535},
      {"", nullptr, 0},
      {":80", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:123456", nullptr, 0},
      {"host:8o", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[::1]x", nullptr, 0},
      {"a b", nullptr, 0},
      {"host/../x", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},  // a colon or percent sign outside brackets
      {"h\xC3\xA9st", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_url_authority(c.authority);
    if (!c.host) {
      EXPECT_FALSE(parsed) << c.authority;
      continue;
    }
    ASSERT_TRUE(parsed) << c.authority;
    EXPECT_EQ(parsed->host, c.host) << c.authority;
    EXPECT_EQ(parsed->port.value_or(0), c.port) << c.authority;
    EXPECT_EQ(parsed->bracketed, c.authority[0] == '[') << c.authority;
  }
}

TEST(ResolveUrl, ReferencesAsRfc3986ResolvesThem) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  const char* rfc = "http://a/b/c/d;p?q";
  const std::vector<Case> cases = {
      // the normal and abnormal examples of RFC 3986, section 5.4
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g?y#s", "http://a/b/c/g?y#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      {rfc, "../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "/../g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {rfc, "g;x=1/../y", "http://a/b/c/y"},
      {rfc, "g?y/./x", "http://a/b/c/g?y/./x"},
      {rfc, "g#s/../x", "http://a/b/c/g#s/../x"},
      {rfc, "http:g", "http://a/b/c/g"},  // the non-strict reading
      // redirects of a download
      {"https://cloud.example/fw/images/s19.tar.gz?sig=1", "?sig=2", "https://cloud.example/fw/images/s19.tar.gz?sig=2"},
      {"https://cloud.example/fw/images/s19.tar.gz", "../latest/s19.tar.gz", "https://cloud.example/fw/latest/s19.tar.gz"},
      {"https://cloud.example/fw/s19.tar.gz", "//cdn.example/x", "https://cdn.example/x"},
      {"https://cloud.example/fw/s19.tar.gz?a=1", "#part", "https://cloud.example/fw/s19.tar.gz?a=1#part"},
      {"https://cloud.example/fw/s19.tar.gz", "HTTP://Mirror.example:8080/s19", "http://Mirror.example:8080/s19"},
      {"https://cloud.example/fw/s19.tar.gz", "/abs/s19.tar.gz", "https://cloud.example/abs/s19.tar.gz"},
      {"https://cloud.example/fw/s19.tar.gz", "mirror/s19.tar.gz", "https://cloud.example/fw/mirror/s19.tar.gz"},
      {"https://cloud.example", "x", "https://cloud.example/x"},
      {"https://cloud.example", "?q", "https://cloud.example?q"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_url(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
}

TEST(HttpUrl, PartsOfARequest) {
  struct Case {
    const char* url;
    bool ok;
    bool tls = false;
    const char* host = "";
    int port = 0;
    const char* target = "";
    const char* origin = "";
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a?b=c#frag", true, false, "127.0.0.1", 8080, "/a?b=c", "http://127.0.0.1:8080"},
      {"HTTPS://Cloud.Example", true, true, "cloud.example", 443, "/", "https://cloud.example"},
      {"https://cloud.example:443?x", true, true, "cloud.example", 443, "/?x", "https://cloud.example"},
      {"http://user:secret@host/p", false},
      {"http://[::1]:3080/x y/\xC3\xA9", true, false, "::1", 3080, "/x%20y/%C3%A9", "http://[::1]:3080"},
      {"ftp://host/x", false},
      {"http:/host/x", false},
      {"//host/x", false},
      {"http://:80/x", false},
      {"http://host:0/x", false},
  };
  for (const Case& c : cases) {
    const auto url = parse_http_url(c.url);
    ASSERT_EQ(url.has_value(), c.ok) << c.url;
    if (!url) continue;
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace korvane
