// The authority parser shared by the HTTP client, the streamed download and the updater.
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

}  // namespace
}  // namespace korvane
