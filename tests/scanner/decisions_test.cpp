// Range expansion, numeric ordering and the decisions taken on what devices answer.
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvane::scanner {
namespace {

const std::string TOO_BIG = "Faixa grande demais (máximo 1024 endereços por vez).";

TEST(HostsInRange, ExpandsSwapsAndKeepsEveryAddress) {
  struct Case {
    std::string start, end;
    std::size_t count;
    std::string first, last;
  };
  const std::vector<Case> cases = {
      {"192.168.0.10", "192.168.0.20", 11, "192.168.0.10", "192.168.0.20"},
      {"192.168.0.20", "192.168.0.10", 11, "192.168.0.10", "192.168.0.20"},  // swapped
      {"10.0.0.7", "10.0.0.7", 1, "10.0.0.7", "10.0.0.7"},
      {"10.0.0.0", "10.0.3.255", 1024, "10.0.0.0", "10.0.3.255"},             // exactly the limit
      {"192.168.0.250", "192.168.1.5", 12, "192.168.0.250", "192.168.1.5"},    // crosses an octet, keeps .255 and .0
      {"255.255.255.254", "255.255.255.255", 2, "255.255.255.254", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.1", 2, "0.0.0.0", "0.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " - " + c.end);
    const auto hosts = hosts_in_range(c.start, c.end);
    ASSERT_EQ(hosts.size(), c.count);
    EXPECT_EQ(hosts.front(), c.first);
    EXPECT_EQ(hosts.back(), c.last);
    for (std::size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(parse_ipv4(hosts[i]), parse_ipv4(hosts[i - 1]) + 1);
  }
  const auto crossing = hosts_in_range("192.168.0.254", "192.168.1.1");
  EXPECT_EQ(crossing, (std::vector<std::string>{"192.168.0.254", "192.168.0.255", "192.168.1.0", "192.168.1.1"}));
}

TEST(HostsInRange, RangeTooBigCarriesTheTranslatedMessage) {
  for (auto [a, b] : {std::pair{"10.0.0.0", "10.0.4.0"}, std::pair{"10.0.4.0", "10.0.0.0"},
                      std::pair{"0.0.0.0", "255.255.255.255"}}) {
    try {
      hosts_in_range(a, b);
      ADD_FAILURE() << a << " - " << b << " was accepted";
    } catch (const RangeTooBigError& e) {
      EXPECT_EQ(e.what(), TOO_BIG);
    }
  }
}

TEST(HostsInRange, MalformedAddressesFailWithTheParsersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"192.168.0", "Expected 4 octets in '192.168.0'"},
      {"192.168.0.1.5", "Expected 4 octets in '192.168.0.1.5'"},
      {"", "Address cannot be empty"},
      {"192.168..1", "Empty octet not permitted in '192.168..1'"},
      {"192.168.0.256", "Octet 256 (> 255) not permitted in '192.168.0.256'"},
      {"192.168.0.x", "Only decimal digits permitted in 'x' in '192.168.0.x'"},
      {"192.168.0.-1", "Only decimal digits permitted in '-1' in '192.168.0.-1'"},
      {" 192.168.0.1", "Only decimal digits permitted in ' 192' in ' 192.168.0.1'"},
      {"192.168.0.1000", "At most 3 characters permitted in '1000' in '192.168.0.1000'"},
      {"192.168.0.01", "Leading zeros are not permitted in '01' in '192.168.0.01'"},
      {"host.local", "Expected 4 octets in 'host.local'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool as_start : {true, false}) {
      try {
        as_start ? hosts_in_range(c.text, "10.0.0.1") : hosts_in_range("10.0.0.1", c.text);
        ADD_FAILURE() << "accepted";
      } catch (const AddressError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST(Addresses, SortIsNumericAndPrefixTakesThreeParts) {
  std::vector<Json> devices;
  for (const char* ip : {"10.0.1.1", "10.0.0.10", "127.0.0.10", "10.0.0.2", "127.0.0.9", "9.255.255.255"})
    devices.push_back(make_scan_device(ip, "antminer", 4028));
  sort_by_address(devices);
  std::vector<std::string> order;
  for (const auto& d : devices) order.push_back(d["ip"]);
  EXPECT_EQ(order, (std::vector<std::string>{"9.255.255.255", "10.0.0.2", "10.0.0.10", "10.0.1.1", "127.0.0.9",
                                             "127.0.0.10"}));

  EXPECT_EQ(prefix_of("192.168.1.23"), "192.168.1");
  EXPECT_EQ(prefix_of("10.0.0.0"), "10.0.0");
  EXPECT_EQ(prefix_of("fe80::1"), "192.168.0");
  EXPECT_EQ(prefix_of(""), "192.168.0");
  const std::string guessed = guess_local_prefix();
  EXPECT_NO_THROW(parse_ipv4(guessed + ".1")) << guessed;
}

TEST(ScanDevice, KeysInOrderAndBoardFromType) {
  const Json w = make_scan_device("192.168.0.15", "whatsminer", 4028);
  EXPECT_EQ(dump_json(w),
            R"({"ip":"192.168.0.15","port":4028,"type":"whatsminer","name":"ASIC 192.168.0.15","board":"microbt"})");
  EXPECT_EQ(make_scan_device("1.2.3.4", "avalon", 4028)["board"], "canaan");
  EXPECT_EQ(make_scan_device("1.2.3.4", "antminer", 80)["board"], "");
  EXPECT_EQ(make_scan_device("1.2.3.4", "antminer", 80)["port"], 80);
}

TEST(ProbeAnswers, HttpApiNeedsSuccessAndAMinerMember) {
  struct Case {
    int status;
    std::string body;
    bool miner;
  };
  const std::vector<Case> cases = {
      {200, R"({"miner": {"miner_type": "Antminer S19"}})", true},
      {204, R"({"miner": null})", true},
      {200, "{\"miner\": \"S19\xff\"}", true},  // an undecodable byte is dropped, not fatal
      {200, R"({"status": "ok"})", false},       // a JSON object without miner: some other web server
      {200, R"([{"miner": 1}])", false},
      {200, "<html>miner</html>", false},
      {200, "", false},
      {401, R"({"miner": {}})", false},
      {302, R"({"miner": {}})", false},
      {500, R"({"miner": {}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(is_miner_http_answer(c.status, c.body), c.miner);
  }
}

TEST(ProbeAnswers, SocketApiBytesAndMembers) {
  struct Case {
    std::string raw;
    bool parsed;
    bool probe_ok;
  };
  const std::vector<Case> cases = {
      {R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{}]})", true, true},
      {std::string("{\"SUMMARY\": []}\0", 16), true, true},  // NUL-terminated as cgminer sends
      {"  \r\n{\"STATUS\": \"E\"}\n ", true, true},
      {"{\"Msg\": \"invalid cmd\"}", true, true},
      {"{\"STA\xfeTUS\": 1}", true, true},  // the undecodable byte is dropped
      {"{\"miner\": 1}", true, false},
      {"[{\"STATUS\": 1}]", false, false},
      {"\"STATUS\"", false, false},
      {"{\"SUMMARY\": [}", false, false},
      {"", false, false},
      {std::string("\0\0  ", 4), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto answer = parse_cgminer_bytes(c.raw);
    EXPECT_EQ(answer.has_value(), c.parsed);
    EXPECT_EQ(answer && is_cgminer_answer(*answer), c.probe_ok);
  }
}

TEST(ProbeAnswers, ListsAreFoundDirectlyOrInsideMsg) {
  const auto rows = [](const char* text, const char* name) {
    return socket_reply_list(text ? parse_json(text) : std::nullopt, name);
  };
  EXPECT_EQ(rows(R"({"STATS": [{"a": 1}, 2]})", "STATS"), Json::parse(R"([{"a": 1}, 2])"));
  EXPECT_EQ(rows(R"({"Msg": {"VERSION": [{"BOSminer": "x"}]}})", "VERSION"), Json::parse(R"([{"BOSminer": "x"}])"));
  EXPECT_EQ(rows(R"({"STATS": {"a": 1}, "Msg": {"STATS": [1]}})", "STATS"), Json::parse("[1]"));
  EXPECT_EQ(rows(R"({"Msg": [{"a": 1}]})", "STATS"), Json::array());  // a list under Msg is not unwrapped here
  EXPECT_EQ(rows(R"([1, 2])", "STATS"), Json::array());
  EXPECT_EQ(rows(nullptr, "STATS"), Json::array());
}

TEST(Classification, StatsDecideFirstThenVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> stats;
    std::optional<std::string> version;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"avalon module text", R"({"STATS": [{"STATS": 0, "MM ID0": "Ver[1246]"}]})", std::nullopt, "avalon"},
      {"MM ID with a suffix", R"({"STATS": [{"MM ID12": ""}]})", std::nullopt, "avalon"},
      {"stock antminer Type", R"({"STATS": [{"Type": "Antminer S19"}]})", std::nullopt, "antminer"},
      {"BMMiner row", R"({"STATS": [{"BMMiner": "1.0"}]})", std::nullopt, "antminer"},
      {"chain_acn1", R"({"STATS": [{"chain_acn1": 76}]})", std::nullopt, "antminer"},
      {"first deciding row wins", R"({"STATS": [7, {"Elapsed": 1}, {"MM ID0": ""}, {"Type": "x"}]})", std::nullopt,
       "avalon"},
      {"undecided stats, BOSminer version", R"({"STATS": [{"Elapsed": 1}]})",
       R"({"VERSION": [{"BOSminer": "0.2.0"}]})", "antminer"},
      {"no stats answer, Braiins", std::nullopt, R"({"VERSION": [{"Braiins": "x"}]})", "antminer"},
      {"BOSer", std::nullopt, R"({"VERSION": [{"BOSer": "x"}]})", "antminer"},
      {"avalon version marks", std::nullopt, R"({"VERSION": [{"CGMiner": "4.11", "PROD": "AvalonMiner 1246"}]})",
       "avalon"},
      {"CGMiner alone is not avalon", std::nullopt, R"({"VERSION": [{"CGMiner": "4.9.2", "Type": "M30S+"}]})",
       "whatsminer"},
      {"version inside Msg", R"({"STATUS": "E"})", R"({"Msg": {"VERSION": ["x", {"BMMiner": "1"}]}})", "antminer"},
      {"Type in version does not decide", std::nullopt, R"({"VERSION": [{"Type": "Antminer"}]})", "whatsminer"},
      {"nothing at all", std::nullopt, std::nullopt, "whatsminer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stats = c.stats ? parse_json(*c.stats) : std::nullopt;
    const auto version = c.version ? parse_json(*c.version) : std::nullopt;
    std::string type = "whatsminer";
    if (auto s = type_from_stats(stats)) type = *s;
    else if (auto v = type_from_version(version)) type = *v;
    EXPECT_EQ(type, c.type);
  }
}

TEST(ProbeAnswers, LuciSessionAndOverview) {
  EXPECT_TRUE(is_luci_session_cookie("sysauth", "abc"));
  EXPECT_TRUE(is_luci_session_cookie("sysauth_https", "abc"));
  EXPECT_FALSE(is_luci_session_cookie("sysauth", ""));
  EXPECT_FALSE(is_luci_session_cookie("SYSAUTH", "abc"));
  EXPECT_FALSE(is_luci_session_cookie("session", "abc"));
  EXPECT_TRUE(is_whatsminer_overview(200, "<title>WhatsMiner M30S+</title>"));
  EXPECT_FALSE(is_whatsminer_overview(200, "<title>Whatsminer</title>"));
  EXPECT_FALSE(is_whatsminer_overview(200, "<title>OpenWrt</title>"));
  EXPECT_FALSE(is_whatsminer_overview(403, "WhatsMiner"));
}

TEST(ProbeAnswers, RedirectsOnlyStayOnTheSameAddress) {
  const std::string from = "http://10.0.0.5/api/v1/summary";
  struct Case {
    std::string location;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"/login", "http://10.0.0.5/login"},
      {"summary2", "http://10.0.0.5/api/v1/summary2"},
      {"https://10.0.0.5/api/v1/summary", "https://10.0.0.5/api/v1/summary"},
      {"HTTP://10.0.0.5:8080/x", "HTTP://10.0.0.5:8080/x"},
      {"//10.0.0.5/x", "http://10.0.0.5/x"},
      {"http://10.0.0.6/api", std::nullopt},
      {"http://10.0.0.50/api", std::nullopt},
      {"http://10.0.0.5.evil.example/api", std::nullopt},
      {"http://10.0.0.5@evil.example/api", std::nullopt},
      {"http://10.0.0.5:80@evil.example/api", std::nullopt},
      {"//evil.example/x", std::nullopt},
      {"ftp://10.0.0.5/x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(same_host_redirect(from, c.location, "10.0.0.5"), c.next);
  }
}

}  // namespace
}  // namespace korvane::scanner
