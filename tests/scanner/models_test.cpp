// Model reading through the regular poll, against simulated machines (127.150.20.x).
#include "minersim/fleet.hpp"
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::scanner {
namespace {

minersim::SimMachine sim(const std::string& ip, const std::string& type, const std::string& model = "") {
  minersim::SimMachine m;
  m.ip = ip;
  m.type = type;
  m.model = model;
  return m;
}

TEST(Models, EnrichReadsEveryModelAndReportsEachDeviceOnce) {
  minersim::FleetRunner fleet({
      sim("127.150.20.1", "antminer", "Antminer S19j Pro"),
      sim("127.150.20.2", "whatsminer", "WhatsMiner M30S+"),
      sim("127.150.20.3", "avalon", "AvalonMiner 1246"),
      sim("127.150.20.4", "antminer", "  Antminer S21  "),  // padded model text
  });
  std::vector<Json> devices = {
      make_scan_device("127.150.20.1", "antminer", 4028), make_scan_device("127.150.20.2", "whatsminer", 4028),
      make_scan_device("127.150.20.3", "avalon", 4028),   make_scan_device("127.150.20.5", "antminer", 4028),
      make_scan_device("127.150.20.4", "antminer", 4028),
  };
  std::vector<std::pair<std::size_t, std::string>> calls;
  enrich_models(devices, [&](std::size_t i, const std::string& m) { calls.emplace_back(i, m); });

  ASSERT_EQ(calls.size(), devices.size());
  std::set<std::size_t> seen;
  for (const auto& [i, m] : calls) {
    seen.insert(i);
    if (m.empty()) EXPECT_FALSE(devices[i].contains("model")) << i;
    else EXPECT_EQ(devices[i]["model"], m) << i;
  }
  EXPECT_EQ(seen.size(), devices.size());
  EXPECT_EQ(devices[0].value("model", ""), "Antminer S19j Pro");
  EXPECT_NE(devices[1].value("model", "").find("M30S"), std::string::npos) << devices[1].dump();
  EXPECT_NE(devices[2].value("model", "").find("1246"), std::string::npos) << devices[2].dump();
  EXPECT_FALSE(devices[3].contains("model"));  // nothing answers there
  EXPECT_EQ(devices[4].value("model", ""), "Antminer S21");
  // the other members are left as the scan made them
  EXPECT_EQ(dump_json(devices[3]), dump_json(make_scan_device("127.150.20.5", "antminer", 4028)));
}

TEST(Models, EmptyListZeroWorkersAndSingleProbe) {
  std::vector<Json> none;
  bool called = false;
  enrich_models(none, [&](std::size_t, const std::string&) { called = true; });
  EXPECT_FALSE(called);

  minersim::FleetRunner fleet({sim("127.150.21.1", "avalon", "AvalonMiner 1566")});
  for (int workers : {0, -3}) {
    std::vector<Json> devices = {make_scan_device("127.150.21.1", "avalon", 4028),
                                 make_scan_device("127.150.21.2", "avalon", 4028)};
    std::size_t calls = 0;
    enrich_models(devices, [&](std::size_t, const std::string&) { ++calls; }, workers);
    EXPECT_EQ(calls, 2u);
    EXPECT_TRUE(devices[0].contains("model"));
    EXPECT_FALSE(devices[1].contains("model"));
  }
  EXPECT_NE(probe_model(make_scan_device("127.150.21.1", "avalon", 4028)).find("1566"), std::string::npos);
  EXPECT_EQ(probe_model(make_scan_device("127.150.21.2", "avalon", 4028)), "");
  EXPECT_EQ(probe_model(Json::array()), "");
}

}  // namespace
}  // namespace korvane::scanner
