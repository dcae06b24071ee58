// Range scans over loopback addresses where simulated machines and small servers play
// miners, look-alikes and silent ports. Addresses 127.150.x.y belong to these tests.
#include "minersim/fleet.hpp"
#include "scanner/scanner.hpp"
#include "servers_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <tuple>

namespace korvane::scanner {
namespace {

using korvane::testing::http_response;
using korvane::testing::HttpSeen;
using korvane::testing::LoopbackServer;
using minersim::Behaviour;

minersim::SimMachine sim(const std::string& ip, const std::string& type, Behaviour b = Behaviour::answer) {
  minersim::SimMachine m;
  m.ip = ip;
  m.type = type;
  m.behaviour = b;
  return m;
}

template <class T>
T run(awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// A LuCI panel that grants a session only for `pair`, and whose overview page carries
// `title`.
korvane::testing::HttpHandler luci_panel(CredentialPair pair, std::string title) {
  return [pair, title](const HttpSeen& r) {
    if (r.method == "POST" && r.target == "/cgi-bin/luci") {
      const std::string form = "luci_username=" + url_encode(pair.first) + "&luci_password=" + url_encode(pair.second);
      if (r.body != form) return http_response(403, "denied", "Set-Cookie: sysauth=; path=/\r\n");
      return http_response(302, "", "Set-Cookie: sysauth_http=s3ss10n; path=/cgi-bin/luci\r\nLocation: /cgi-bin/luci/\r\n");
    }
    if (r.method == "GET" && r.target == "/cgi-bin/luci/admin/status/overview") {
      if (r.headers.find("sysauth_http=s3ss10n") == std::string::npos) return http_response(403, "login first");
      return http_response(200, "<html><title>" + title + " - Overview</title></html>");
    }
    return http_response(404, "not found");
  };
}

std::string ips_of(const std::vector<Json>& devices) {
  std::string out;
  for (const auto& d : devices) out += d["ip"].get<std::string>() + " ";
  return out;
}

TEST(ScanRange, FindsExactlyTheMinersSortedNumerically) {
  ASSERT_FALSE(settings().luci_pairs.empty()) << "the LuCI credentials come from the deployment settings";
  const CredentialPair luci_pair = settings().luci_pairs.back();  // every earlier pair is refused

  minersim::FleetRunner fleet({
      sim("127.150.0.2", "antminer"),
      sim("127.150.0.9", "whatsminer"),
      sim("127.150.0.10", "avalon"),
      sim("127.150.0.3", "antminer", Behaviour::hang),     // port open, never answers
      sim("127.150.0.4", "antminer", Behaviour::garbage),  // not JSON
  });
  // VNish-style HTTP API
  auto vnish = LoopbackServer::http("127.150.0.5", 80, [](const HttpSeen& r) {
    if (r.target == "/api/v1/summary" && r.headers.find("Accept: application/json") != std::string::npos)
      return http_response(200, R"j({"miner": {"miner_type": "Antminer S19j Pro (Vnish 1.2.6)"}})j");
    return http_response(404, "{}");
  });
  // A web server that is not a miner: JSON without `miner`, no LuCI session.
  auto router = LoopbackServer::http("127.150.0.6", 80,
                                     [](const HttpSeen&) { return http_response(200, R"({"status": "ok"})"); });
  auto panel = LoopbackServer::http("127.150.0.7", 80, luci_panel(luci_pair, "WhatsMiner M50"));
  auto openwrt = LoopbackServer::http("127.150.0.8", 80, luci_panel(luci_pair, "OpenWrt"));
  // Ports that only accept.
  auto silent80 = LoopbackServer::hold("127.150.0.11", 80);
  auto silent4028 = LoopbackServer::hold("127.150.0.11", 4028);
  // A socket API that answers but never closes the connection.
  auto no_close = LoopbackServer::socket_reply("127.150.0.12", 4028, R"({"STATUS": [{"STATUS": "S"}]})", true);
  // A socket API that closes after a cgminer answer with a BOSminer version row.
  auto bos = LoopbackServer::socket_reply("127.150.0.14", 4028,
                                          R"({"STATUS": [{"STATUS": "S"}], "VERSION": [{"BOSminer": "0.2.0"}]})");

  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> calls;
  const auto devices = scan_range("127.150.0.20", "127.150.0.1", [&](std::size_t d, std::size_t t, std::size_t f) {
    calls.emplace_back(d, t, f);
  });

  ASSERT_EQ(ips_of(devices), "127.150.0.2 127.150.0.5 127.150.0.7 127.150.0.9 127.150.0.10 127.150.0.14 ");
  const auto expected = Json::parse(R"([
    {"ip": "127.150.0.2", "port": 4028, "type": "antminer", "name": "ASIC 127.150.0.2", "board": ""},
    {"ip": "127.150.0.5", "port": 80, "type": "antminer", "name": "ASIC 127.150.0.5", "board": ""},
    {"ip": "127.150.0.7", "port": 4028, "type": "whatsminer", "name": "ASIC 127.150.0.7", "board": "microbt"},
    {"ip": "127.150.0.9", "port": 4028, "type": "whatsminer", "name": "ASIC 127.150.0.9", "board": "microbt"},
    {"ip": "127.150.0.10", "port": 4028, "type": "avalon", "name": "ASIC 127.150.0.10", "board": "canaan"},
    {"ip": "127.150.0.14", "port": 4028, "type": "antminer", "name": "ASIC 127.150.0.14", "board": ""}
  ])");
  EXPECT_EQ(dump_json(Json(devices)), dump_json(expected));

  ASSERT_EQ(calls.size(), 20u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(std::get<0>(calls[i]), i + 1);
    EXPECT_EQ(std::get<1>(calls[i]), 20u);
    if (i > 0) EXPECT_GE(std::get<2>(calls[i]), std::get<2>(calls[i - 1]));
  }
  EXPECT_EQ(std::get<2>(calls.back()), 6u);
  EXPECT_GT(silent80->connections(), 0);  // the silent device was really probed
}

// Addresses where more than one probe would confirm a device, next to look-alikes and
// refusing addresses (127.200.0.x): checking the ports at once finds the same devices, with
// the same precedence, as checking them one after another.
TEST(ScanRange, PortsCheckedAtOnceFindWhatPortsCheckedInTurnFind) {
  const CredentialPair luci_pair = settings().luci_pairs.back();
  auto with = [](minersim::SimMachine m, auto change) {
    change(m);
    return m;
  };
  minersim::FleetRunner fleet({
      with(sim("127.200.0.1", "antminer"), [](auto& m) { m.firmware = "vnish"; }),    // HTTP API and socket API
      with(sim("127.200.0.2", "antminer"), [](auto& m) { m.firmware = "braiins"; }),  // web side is not the HTTP API
      sim("127.200.0.3", "whatsminer"),                                               // socket API and LuCI panel
      with(sim("127.200.0.4", "whatsminer"),
           [&](auto& m) {  // LuCI panel only, opened by the last pair
             m.socket_api = false;
             m.web_panel = true;
             m.luci_user = luci_pair.first;
             m.luci_password = luci_pair.second;
           }),
      with(sim("127.200.0.5", "whatsminer"),
           [](auto& m) {  // a router's LuCI panel
             m.socket_api = false;
             m.web_panel = true;
             m.luci_mark = false;
           }),
      sim("127.200.0.6", "avalon"),
      sim("127.200.0.7", "antminer"),
      with(sim("127.200.0.8", "port_only"), [](auto& m) { m.web_panel = true; }),
      sim("127.200.0.9", "web_server"),
      sim("127.200.0.10", "avalon"),  // and an HTTP API on port 80, below
      sim("127.200.0.12", "antminer", Behaviour::hang),
  });
  auto http_api_too = LoopbackServer::http("127.200.0.10", 80, [](const HttpSeen&) {
    return http_response(200, R"({"miner": {"miner_type": "Antminer S19"}})");
  });
  auto panel_and_socket = LoopbackServer::http("127.200.0.11", 80, luci_panel(luci_pair, "WhatsMiner M50"));
  auto bos_socket = LoopbackServer::socket_reply("127.200.0.11", 4028,
                                                 R"({"STATUS": [{"STATUS": "S"}], "VERSION": [{"BOSminer": "0.2.0"}]})");
  auto panel_behind_open_443 = LoopbackServer::http("127.200.0.13", 80, luci_panel(luci_pair, "WhatsMiner M30"));
  auto tls_never_answers = LoopbackServer::hold("127.200.0.13", 443);

  const auto in_turn = scan_range("127.200.0.1", "127.200.0.16", {}, PortChecks::in_turn);
  const auto at_once = scan_range("127.200.0.1", "127.200.0.16", {}, PortChecks::at_once);

  const auto expected = Json::parse(R"([
    {"ip": "127.200.0.1", "port": 80, "type": "antminer", "name": "ASIC 127.200.0.1", "board": ""},
    {"ip": "127.200.0.2", "port": 4028, "type": "antminer", "name": "ASIC 127.200.0.2", "board": ""},
    {"ip": "127.200.0.3", "port": 4028, "type": "whatsminer", "name": "ASIC 127.200.0.3", "board": "microbt"},
    {"ip": "127.200.0.4", "port": 4028, "type": "whatsminer", "name": "ASIC 127.200.0.4", "board": "microbt"},
    {"ip": "127.200.0.6", "port": 4028, "type": "avalon", "name": "ASIC 127.200.0.6", "board": "canaan"},
    {"ip": "127.200.0.7", "port": 4028, "type": "antminer", "name": "ASIC 127.200.0.7", "board": ""},
    {"ip": "127.200.0.10", "port": 80, "type": "antminer", "name": "ASIC 127.200.0.10", "board": ""},
    {"ip": "127.200.0.11", "port": 4028, "type": "antminer", "name": "ASIC 127.200.0.11", "board": ""},
    {"ip": "127.200.0.13", "port": 4028, "type": "whatsminer", "name": "ASIC 127.200.0.13", "board": "microbt"}
  ])");
  EXPECT_EQ(dump_json(Json(in_turn)), dump_json(expected));
  EXPECT_EQ(dump_json(Json(at_once)), dump_json(in_turn));
}

TEST(ScanRange, SingleAddressReportsOnceAndNothingOutsideTheRangeIsTouched) {
  // .31 redirects its HTTP API to an address outside the range; .30 and .32 are neighbours.
  std::vector<std::unique_ptr<LoopbackServer>> outside;
  for (const char* ip : {"127.150.1.30", "127.150.1.32", "127.150.1.99"})
    for (int port : {80, 443, 4028}) outside.push_back(LoopbackServer::hold(ip, port));
  auto redirecting = LoopbackServer::http("127.150.1.31", 80, [](const HttpSeen&) {
    return http_response(302, "", "Location: http://127.150.1.99/api/v1/summary\r\n");
  });
  minersim::FleetRunner fleet({sim("127.150.1.31", "avalon")});

  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> calls;
  const auto devices = scan_range("127.150.1.31", "127.150.1.31", [&](std::size_t d, std::size_t t, std::size_t f) {
    calls.emplace_back(d, t, f);
  });
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["type"], "avalon");  // the redirect did not confirm an HTTP API
  EXPECT_EQ(calls, (std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{{1, 1, 1}}));
  EXPECT_GT(redirecting->connections(), 0);
  for (const auto& s : outside) EXPECT_EQ(s->connections(), 0);
}

TEST(ScanRange, RangeErrorsComeBeforeAnyProbe) {
  auto inside = LoopbackServer::hold("127.150.4.1", 80);
  bool called = false;
  const auto progress = [&](std::size_t, std::size_t, std::size_t) { called = true; };
  EXPECT_THROW(scan_range("127.150.4.0", "127.150.8.0", progress), RangeTooBigError);  // 1025 addresses
  EXPECT_THROW(scan_range("127.150.4", "127.150.4.9", progress), AddressError);
  EXPECT_THROW(scan_range("127.150.4.1", "127.150.4.256", progress), AddressError);
  EXPECT_FALSE(called);
  EXPECT_EQ(inside->connections(), 0);
}

TEST(ScanRange, EmptyRangeGivesEmptyListAndRefusingAddressesCostLittle) {
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t calls = 0;
  const auto devices = scan_range("127.150.5.1", "127.150.5.200", [&](std::size_t, std::size_t, std::size_t) { ++calls; });
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(calls, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(ScanRange, AnExceptionFromTheCallbackEndsTheScan) {
  std::size_t calls = 0;
  EXPECT_THROW(scan_range("127.150.6.1", "127.150.6.100",
                          [&](std::size_t, std::size_t, std::size_t) {
                            if (++calls == 5) throw std::runtime_error("window closed");
                          }),
               std::runtime_error);
  EXPECT_EQ(calls, 5u);
}

TEST(Probes, EachProbeOnItsOwn) {
  const CredentialPair pair{"operator", "s3cret&x=1"};
  auto panel = LoopbackServer::http("127.150.7.1", 80, luci_panel(pair, "WhatsMiner M30S+"));
  auto tls_only = LoopbackServer::hold("127.150.7.2", 443);  // accepts TLS port, never handshakes
  minersim::FleetRunner fleet({sim("127.150.7.3", "whatsminer"), sim("127.150.7.4", "antminer")});

  EXPECT_TRUE(run(probe_whatsminer_luci("127.150.7.1", {{"admin", "admin"}, pair})));
  EXPECT_FALSE(run(probe_whatsminer_luci("127.150.7.1", {{"admin", "admin"}})));
  EXPECT_FALSE(run(probe_whatsminer_luci("127.150.7.1", {})));
  EXPECT_FALSE(run(probe_whatsminer_luci("127.150.7.2", {pair})));
  EXPECT_FALSE(run(probe_whatsminer_luci("not an address", {pair})));

  EXPECT_TRUE(run(port_accepts("127.150.7.3", 4028, PORT_TIMEOUT)));
  EXPECT_FALSE(run(port_accepts("127.150.7.9", 4028, PORT_TIMEOUT)));  // nothing there
  EXPECT_FALSE(run(port_accepts("127.150.7.3", 0, PORT_TIMEOUT)));
  EXPECT_TRUE(run(probe_socket_api("127.150.7.3")));
  EXPECT_FALSE(run(probe_antminer_http("127.150.7.3")));
  EXPECT_EQ(run(classify_socket_device("127.150.7.3")), "whatsminer");
  EXPECT_EQ(run(classify_socket_device("127.150.7.4")), "antminer");

  const auto summary = run(socket_api_command("127.150.7.4", "summary"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(socket_reply_list(summary, "SUMMARY").empty());
  EXPECT_FALSE(run(socket_api_command("127.150.7.1", "summary")).has_value());  // nothing on 4028
}

TEST(Probes, SocketReadStopsAtItsCap) {
  // A device that sends a long valid answer without closing: once 64 KiB arrived the
  // reader stops and parses what it has; a shorter answer without a close times out.
  std::string big = R"({"STATUS": [{"STATUS": "S"}], "pad": ")" + std::string(70000, 'x') + "\"}";
  auto huge = LoopbackServer::socket_reply("127.150.8.1", 4028, big, true);
  auto short_open = LoopbackServer::socket_reply("127.150.8.2", 4028, R"({"STATUS": "S"})", true);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(probe_socket_api("127.150.8.1")));  // cut at the cap: not whole JSON
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_FALSE(run(probe_socket_api("127.150.8.2")));
}

}  // namespace
}  // namespace korvane::scanner
