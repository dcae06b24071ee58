// The relay's pure rules: target resolution from the farm's list, machine validation and
// origin, relay URL parsing, the back-off sequence, the state messages, the hello frame,
// the Authorization value and the certificate bundle loading.
#include "tunnel/tunnel.hpp"

#include "core/tls_selfsigned.hpp"
#include "i18n/i18n.hpp"

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane::tunnel {
namespace {

namespace fs = std::filesystem;

TEST(FindMiner, MatchesIdAsTextAndSkipsDisabledEntries) {
  const Json miners = Json::parse(R"([
    {"id": 7, "ip": "10.0.0.7"},
    {"id": "7", "ip": "10.0.0.8"},
    {"id": "a", "ip": "10.0.0.9", "enabled": false},
    {"id": "a", "ip": "10.0.0.10", "enabled": true},
    {"ip": "10.0.0.11"},
    {"id": "b", "ip": "10.0.0.12", "enabled": false},
    "not an entry"
  ])");
  struct Case {
    std::string id;
    std::optional<std::string> ip;  // of the entry found
  };
  const std::vector<Case> cases = {
      {"7", "10.0.0.7"},    // a number id compares as its text; the first match wins
      {"a", "10.0.0.10"},   // the disabled entry before it is passed over
      {"", "10.0.0.11"},    // a missing id is the empty text
      {"b", std::nullopt},  // only a disabled entry
      {"zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_miner(miners, c.id);
    ASSERT_EQ(found.has_value(), c.ip.has_value()) << c.id;
    if (c.ip) EXPECT_EQ((*found)["ip"], *c.ip) << c.id;
  }
  EXPECT_FALSE(find_miner(Json::object(), "7"));
  EXPECT_FALSE(find_miner(Json(), "7"));
}

TEST(ValidateMiner, TakesTrimmedIpAndWebPortOrRefusesWithForbidden) {
  struct Case {
    const char* entry;
    std::string ip;
    int port;              // when accepted
    std::string message;   // when refused
  };
  const std::vector<Case> cases = {
      {R"({"ip": " 192.168.1.20 "})", "192.168.1.20", 80, ""},
      {R"({"ip": "192.168.1.20", "web_port": 8080})", "192.168.1.20", 8080, ""},
      {R"({"ip": "192.168.1.20", "web_port": "8443"})", "192.168.1.20", 8443, ""},
      {R"({"ip": "192.168.1.20", "web_port": 0})", "192.168.1.20", 80, ""},
      {R"({"ip": "192.168.1.20", "web_port": null})", "192.168.1.20", 80, ""},
      {R"({"ip": "192.168.1.20", "web_port": ""})", "192.168.1.20", 80, ""},
      {R"({"ip": "192.168.1.20", "web_port": 81.9})", "192.168.1.20", 81, ""},
      {R"({"ip": "fe80::1", "web_port": 1})", "fe80::1", 1, ""},
      {R"({"ip": "192.168.1.20", "web_port": 65535})", "192.168.1.20", 65535, ""},
      {R"({})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": ""})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": "miner.local"})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": "192.168.1.256"})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": "192.168.1.20/24"})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": 3232235796})", "", 0, "Máquina sem IP válido."},
      {R"({"ip": "192.168.1.20", "web_port": 65536})", "", 0, "Porta inválida."},
      {R"({"ip": "192.168.1.20", "web_port": -1})", "", 0, "Porta inválida."},
      {R"({"ip": "192.168.1.20", "web_port": "http"})", "", 0, "Porta inválida."},
      {R"({"ip": "192.168.1.20", "web_port": [80]})", "", 0, "Porta inválida."},
  };
  for (const auto& c : cases) {
    const Json entry = Json::parse(c.entry);
    if (c.message.empty()) {
      const auto [ip, port] = validate_miner(entry);
      EXPECT_EQ(ip, c.ip) << c.entry;
      EXPECT_EQ(port, c.port) << c.entry;
    } else {
      try {
        validate_miner(entry);
        ADD_FAILURE() << "accepted " << c.entry;
      } catch (const TunnelError& e) {
        EXPECT_EQ(e.code(), "forbidden") << c.entry;
        EXPECT_EQ(std::string(e.what()), c.message) << c.entry;
      }
    }
  }
}

TEST(Origin, LeavesOutPort80AndBracketsIpv6) {
  EXPECT_EQ(url_origin("192.168.1.20", 80), "http://192.168.1.20");
  EXPECT_EQ(url_origin("192.168.1.20", 8080), "http://192.168.1.20:8080");
  EXPECT_EQ(url_origin("fe80::1", 81), "http://[fe80::1]:81");
}

TEST(RelayUrl, ParsesWsAndWssAndRefusesOthers) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    unsigned short port;
    std::string target;
    std::string host_header;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:3080/relay", true, false, "127.0.0.1", 3080, "/relay", "127.0.0.1:3080"},
      {"wss://relay.example/agent/ws?farm=1", true, true, "relay.example", 443, "/agent/ws?farm=1", "relay.example"},
      {"ws://relay.example", true, false, "relay.example", 80, "/", "relay.example"},
      {"ws://relay.example?x=1", true, false, "relay.example", 80, "/?x=1", "relay.example"},
      {"ws://[::1]:9000/r#frag", true, false, "::1", 9000, "/r", "[::1]:9000"},
      {"wss://relay.example:443/", true, true, "relay.example", 443, "/", "relay.example"},
      {"WSS://relay.example/", false},  // the scheme is compared as written
      {"https://relay.example/", false},
      {"ws://", false},
      {"ws://:80/", false},
      {"ws://host:0/", false},
      {"ws://host:70000/", false},
      {"ws://host:8o/", false},
      {"ws://user:pw@host/", false},
      {"ws://[::1/", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
    EXPECT_EQ(parsed->host_for_header(), c.host_header) << c.url;
  }
}

TEST(Backoff, GrowsByOnePointEightUpToThirtySeconds) {
  const TunnelSettings settings;
  const std::vector<double> expected = {3.0, 5.4, 9.72, 17.496, 30.0, 30.0};
  Seconds wait = settings.reconnect_min;
  for (double want : expected) {
    EXPECT_NEAR(wait.count(), want, 1e-9);
    wait = next_wait(wait, settings);
  }
}

TEST(Settings, DefaultsAreTheProductionValues) {
  const TunnelSettings s;
  EXPECT_EQ(s.max_message, 16777216u);
  EXPECT_EQ(s.open_timeout.count(), 15.0);
  EXPECT_EQ(s.ping_interval.count(), 20.0);
  EXPECT_EQ(s.ping_timeout.count(), 25.0);
  EXPECT_EQ(s.idle_recheck.count(), 5.0);
  EXPECT_EQ(s.frame_wait.count(), 5.0);
  EXPECT_LE(s.stop_poll.count(), 1.0);
}

TEST(Messages, EveryStateButConnectedShowsHubOffline) {
  i18n::set_locale("pt-BR");
  EXPECT_EQ(state_message(STATE_OFF), "Hub Offline");
  EXPECT_EQ(state_message(STATE_CONNECTING), "Hub Offline");
  EXPECT_EQ(state_message(STATE_CONNECTED), "Hub Online");
  EXPECT_EQ(state_message(STATE_RECONNECTING, "TimeoutError"), "Hub Offline");  // the kind is not shown
}

TEST(Hello, IsTheExactAnnouncementText) {
  EXPECT_EQ(HELLO_FRAME, R"({"t": "hello", "version": "1", "features": ["ws", "stream"]})");
  const auto parsed = parse_json(HELLO_FRAME);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dump_json(*parsed), R"({"t":"hello","version":"1","features":["ws","stream"]})");
}

TEST(Authorization, IsBearerAndTheTokenEvenWhenEmpty) {
  EXPECT_EQ(authorization_value("farm-123"), "Bearer farm-123");
  EXPECT_EQ(authorization_value(""), "Bearer ");
}

}  // namespace
}  // namespace korvane::tunnel
