// The readers of the fallback interfaces of current firmware (Whatsminer API v3, stock
// Antminer web pages): golden records from real captures, and the shapes that matter.
#include "miners/antminer_web.hpp"
#include "miners/whatsminer_v3.hpp"

#include "core/values.hpp"
#include "golden_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::miners {
namespace {

using testing::expect_golden;
using testing::fixture_json;

Json J(const char* text) { return Json::parse(text); }

// get.miner.status replies in the layout of an M60S (API 3.0.2) with this test's own values;
// pools and edevs in the vendor's documented shape.
const char* V3_SUMMARY = R"({"code":0,"desc":"get.miner.status","msg":{"summary":{
  "elapsed":86520,"bootup-time":86611,"freq-avg":612,"factory-hash":181.051,"hash-average":176.42,
  "hash-1min":177.9,"hash-15min":176.8,"hash-realtime":178.137,"power-rate":18.9,"power-5min":3361.0,
  "power-realtime":3372.0,"environment-temperature":31.5,"board-temperature":[52.4,50.9,53.1],
  "chip-temp-min":63.0,"chip-temp-avg":71.6,"chip-temp-max":79.0,"power-limit":3500,"up-freq-finish":1,
  "fan-speed-in":4620,"fan-speed-out":4560}},"when":1773869570})";
const char* V3_POOLS = R"({"code":0,"desc":"get.miner.status","msg":{"pools":[
  {"id":1,"url":"stratum+tcp://btc.pool.example:3333","status":"alive","account":"farm.m60s01","stratum-active":true,
   "accepted":4211,"rejected":3,"reject-rate":0.07,"last-share-time":1773869561},
  {"id":2,"url":"stratum+tcp://btc.pool.example:443","status":"alive","account":"farm.m60s01","stratum-active":false,
   "accepted":0,"rejected":0,"reject-rate":0,"last-share-time":0},
  {"id":3,"url":"stratum+tcp://backup.pool.example:25","status":"dead","account":"farm.m60s01","stratum-active":false,
   "accepted":12,"rejected":1,"reject-rate":7.69,"last-share-time":1773700000}]},"when":1773869570})";
const char* V3_EDEVS = R"({"code":0,"desc":"get.miner.status","msg":{"edevs":[
  {"id":0,"slot":0,"hash-average":60.12,"factory-hash":61.434,"chip-temp-min":64.0,"chip-temp-avg":71.9,"chip-temp-max":78.0,"freq":615},
  {"id":1,"slot":1,"hash-average":53.11,"factory-hash":53.89,"chip-temp-min":63.0,"chip-temp-avg":70.4,"chip-temp-max":76.5,"freq":609},
  {"id":2,"slot":2,"hash-average":63.19,"factory-hash":65.727,"chip-temp-min":65.0,"chip-temp-avg":72.5,"chip-temp-max":79.0,"freq":612}]},
  "when":1773869570})";

// ---------------------------------------------------------------------------------------
// Whatsminer API v3

TEST(WhatsminerV3Reader, GoldenRecordOfAnM60s) {
  const Json info = fixture_json("whatsminer/m60s-vk40-v3-get.device.info.json");
  const Json record = parse_whatsminer_v3("M60S", "10.0.0.58", J(V3_SUMMARY), J(V3_POOLS), J(V3_EDEVS), info);
  expect_golden(record, "whatsminer/whatsminer-v3-m60s");
  EXPECT_EQ(record["model"], "M60S_VK40") << "model from miner.type of the real device info";
  EXPECT_EQ(record["mac"], "ce:02:01:00:8c:36");
  EXPECT_EQ(record["source"], "whatsminer_v3");
}

TEST(WhatsminerV3Reader, OneReplyMayCarryEverySection) {
  Json combined = J(V3_SUMMARY);
  combined["msg"]["pools"] = J(V3_POOLS)["msg"]["pools"];
  combined["msg"]["edevs"] = J(V3_EDEVS)["msg"]["edevs"];
  Json separate = parse_whatsminer_v3("M60S", "10.0.0.58", J(V3_SUMMARY), J(V3_POOLS), J(V3_EDEVS), nullptr);
  Json together = parse_whatsminer_v3("M60S", "10.0.0.58", combined, combined, combined, nullptr);
  separate.erase("last_update");
  together.erase("last_update");
  EXPECT_EQ(separate, together);
}

TEST(WhatsminerV3Reader, MissingOrRefusedSectionsLeaveTheirFieldsAtTheBase) {
  struct Case {
    const char* what;
    Json pools;
    Json edevs;
    Json info;
  };
  const std::vector<Case> cases = {
      {"all null", nullptr, nullptr, nullptr},
      {"error replies", J(R"({"code":-2,"msg":"invalid command"})"), J(R"({"code":-2,"msg":"x"})"),
       J(R"({"code":-2,"msg":{}})")},
      {"wrong shapes", J(R"({"code":0,"msg":{"pools":{"url":"x"}}})"), J(R"({"code":0,"msg":{"edevs":"none"}})"),
       J(R"({"code":0,"msg":{"miner":[],"network":{"mac":"CE0201008C36"}}})")},
  };
  for (const auto& c : cases) {
    const Json r = parse_whatsminer_v3("W", "10.0.0.9", J(V3_SUMMARY), c.pools, c.edevs, c.info);
    EXPECT_EQ(r["model"], "WhatsMiner") << c.what;
    EXPECT_EQ(r["boards"], Json::array()) << c.what;
    EXPECT_FALSE(r.contains("pools")) << c.what;
    EXPECT_FALSE(r.contains("mac")) << c.what << ": only a well-formed MAC is kept";
    EXPECT_EQ(r["hashrate_ths"], 178.137) << c.what;
    EXPECT_EQ(r["power_w"], 3372) << c.what;
  }
}

TEST(WhatsminerV3Reader, WithoutPowerOrChipMaximumTheRecordFallsBackAsTheSocketReaderDoes) {
  Json summary = J(V3_SUMMARY);
  auto& s = summary["msg"]["summary"];
  s.erase("power-realtime");
  s["power-5min"] = 0;
  s["chip-temp-max"] = 0;
  s.erase("hash-realtime");
  s.erase("hash-1min");
  const Json info = fixture_json("whatsminer/m60s-vk40-v3-get.device.info.json");
  const Json r = parse_whatsminer_v3("W", "10.0.0.9", summary, nullptr, J(V3_EDEVS), info);
  EXPECT_EQ(r["hashrate_ths"], 176.42) << "the average when there is no live rate";
  EXPECT_EQ(r["power_estimated"], true);
  EXPECT_EQ(r["power_w"], round_int(176.42 * 18.5)) << "M60S efficiency";
  EXPECT_EQ(r["temp_c"], 79.0) << "hottest board chip";
}

// ---------------------------------------------------------------------------------------
// Stock Antminer web pages

TEST(AntminerWebReader, GoldenRecordsOfTheS21AndS23Generation) {
  struct Case {
    const char* golden;
    const char* capture;
  };
  const std::vector<Case> cases = {
      {"antminer-stock/antminer-web-s21xphyd", "s21xphyd-71.0.1.3"},
      {"antminer-stock/antminer-web-s21jxphyd", "s21jxphyd-aml-20260525"},
      {"antminer-stock/antminer-web-s23hyd", "s23hyd-aml-20260626"},
  };
  for (const auto& c : cases) {
    const std::string base = std::string("antminer-stock/") + c.capture;
    const Json record = parse_antminer_web("A", "10.0.0.21", fixture_json(base + "-cgi-summary.json"),
                                           fixture_json(base + "-cgi-stats.json"), nullptr, nullptr);
    expect_golden(record, c.golden);
    EXPECT_EQ(record["source"], "antminer_web") << c.golden;
  }
}

TEST(AntminerWebReader, ModelAndMacFromTheSystemInfoWhenThePagesLackThem) {
  Json summary = fixture_json("antminer-stock/s21xphyd-71.0.1.3-cgi-summary.json");
  summary.erase("INFO");
  Json info = fixture_json("antminer-stock/s21-get_system_info.json");
  Json r = parse_antminer_web("A", "10.0.0.21", summary, nullptr, nullptr, info);
  EXPECT_EQ(r["model"], "Antminer S21");
  EXPECT_FALSE(r.contains("mac")) << "the capture's anonymised MAC is not a MAC";
  info["macaddr"] = "02:55:97:22:3A:72";
  r = parse_antminer_web("A", "10.0.0.21", summary, nullptr, nullptr, info);
  EXPECT_EQ(r["mac"], "02:55:97:22:3a:72");
}

TEST(AntminerWebReader, PoolsPageGivesThePoolsAndShareCounts) {
  const Json pools = J(R"({"STATUS":{"STATUS":"S","Msg":"pools"},"POOLS":[
    {"index":0,"url":"stratum+tcp://a.example:3333","user":"farm.s21","status":"Dead","priority":0,"accepted":10,"rejected":1,"diffa":1024},
    {"index":1,"url":"stratum+tcp://b.example:3333","user":"farm.s21b","status":"Alive","priority":1,"accepted":500,"rejected":2,"diffa":"65536"},
    "not a pool"]})");
  const Json r = parse_antminer_web("A", "10.0.0.21", nullptr, nullptr, pools, nullptr);
  ASSERT_EQ(r["pools"].size(), 2u);
  EXPECT_EQ(r["pool_url"], "stratum+tcp://b.example:3333") << "the alive pool is the active one";
  EXPECT_EQ(r["worker"], "farm.s21b");
  EXPECT_EQ(r["accepted"], 510);
  EXPECT_EQ(r["rejected"], 3);
  EXPECT_EQ(r["pools"][0]["diff"], "1024");
}

TEST(AntminerWebReader, RatesFollowThePageUnit) {
  struct Case {
    const char* unit;
    double rate;
    double ths;
  };
  const std::vector<Case> cases = {
      {"GH/s", 900.0, 0.9},  // a small machine is not mistaken for 900 TH/s
      {"GH/s", 483979.25, 483.979},
      {"TH/s", 198.5, 198.5},
      {"MH/s", 104000000.0, 104.0},
      {"", 13500.0, 13.5},  // no unit: by magnitude
  };
  for (const auto& c : cases) {
    Json summary = {{"SUMMARY", Json::array({{{"rate_5s", c.rate}, {"rate_unit", c.unit}}})}};
    const Json r = parse_antminer_web("A", "10.0.0.21", summary, nullptr, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(r["hashrate_ths"].get<double>(), c.ths) << c.unit << " " << c.rate;
  }
}

}  // namespace
}  // namespace korvane::miners
