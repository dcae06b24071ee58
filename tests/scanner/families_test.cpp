// Scans of simulated machines with their web sides: VNish and Braiins OS Antminers, LuCI
// panels with and without the WhatsMiner mark, ports that only accept and plain web
// servers (127.150.50.x), then the model pass over what was found.
#include "minersim/fleet.hpp"
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

namespace korvane::scanner {
namespace {

minersim::SimMachine sim(const std::string& ip, const std::string& type) {
  minersim::SimMachine m;
  m.ip = ip;
  m.type = type;
  return m;
}

minersim::SimMachine antminer(const std::string& ip, const std::string& firmware, const std::string& model) {
  auto m = sim(ip, "antminer");
  m.firmware = firmware;
  m.model = model;
  return m;
}

// A Whatsminer reachable only through its LuCI panel.
minersim::SimMachine panel_only(const std::string& ip, const CredentialPair& login, bool mark) {
  auto m = sim(ip, "whatsminer");
  m.socket_api = false;
  m.web_panel = true;
  m.luci_user = login.first;
  m.luci_password = login.second;
  m.luci_mark = mark;
  return m;
}

TEST(ScanFamilies, WebSidesAndLookAlikes) {
  ASSERT_FALSE(settings().luci_pairs.empty());
  const CredentialPair first = settings().luci_pairs.front();
  const CredentialPair last = settings().luci_pairs.back();
  auto port_only = sim("127.150.50.5", "port_only");
  port_only.web_panel = true;
  minersim::FleetRunner fleet({
      antminer("127.150.50.1", "vnish", "Antminer S19j Pro"),
      antminer("127.150.50.2", "braiins", "Antminer S19j Pro"),
      panel_only("127.150.50.3", first, true),
      panel_only("127.150.50.4", first, false),  // an OpenWrt router with LuCI
      port_only,
      sim("127.150.50.6", "web_server"),
      panel_only("127.150.50.7", last, true),    // the last credential pair opens it
      sim("127.150.50.8", "avalon"),
      antminer("127.150.50.10", "stock", "Antminer S9"),
  });

  auto devices = scan_range("127.150.50.1", "127.150.50.12");
  const auto expected = Json::parse(R"([
    {"ip": "127.150.50.1", "port": 80, "type": "antminer", "name": "ASIC 127.150.50.1", "board": ""},
    {"ip": "127.150.50.2", "port": 4028, "type": "antminer", "name": "ASIC 127.150.50.2", "board": ""},
    {"ip": "127.150.50.3", "port": 4028, "type": "whatsminer", "name": "ASIC 127.150.50.3", "board": "microbt"},
    {"ip": "127.150.50.7", "port": 4028, "type": "whatsminer", "name": "ASIC 127.150.50.7", "board": "microbt"},
    {"ip": "127.150.50.8", "port": 4028, "type": "avalon", "name": "ASIC 127.150.50.8", "board": "canaan"},
    {"ip": "127.150.50.10", "port": 4028, "type": "antminer", "name": "ASIC 127.150.50.10", "board": ""}
  ])");
  ASSERT_EQ(dump_json(Json(devices)), dump_json(expected));

  // The panel's first login attempt came over https; the HTTP API probe asked only for its path.
  std::vector<std::string> seen;
  for (const auto& r : fleet.fleet().received_http("127.150.50.3")) seen.push_back(r.scheme + " " + r.method + " " + r.path);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "http GET /api/v1/summary");
  EXPECT_EQ(seen[1].substr(0, 24), "https POST /cgi-bin/luci");

  std::vector<std::size_t> reported;
  enrich_models(devices, [&](std::size_t i, const std::string&) { reported.push_back(i); });
  EXPECT_EQ(reported.size(), devices.size());
  EXPECT_NE(devices[0].value("model", "").find("S19j Pro"), std::string::npos) << devices[0].dump();  // VNish API
  EXPECT_NE(devices[1].value("model", "").find("S19j Pro"), std::string::npos) << devices[1].dump();
  EXPECT_FALSE(devices[2].contains("model"));  // no socket API: the poll cannot read it
  EXPECT_NE(devices[4].value("model", "").find("Avalon"), std::string::npos) << devices[4].dump();
  EXPECT_EQ(devices[5].value("model", ""), "Antminer S9");
}

}  // namespace
}  // namespace korvane::scanner
