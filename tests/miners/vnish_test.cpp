// VNish reader and web route: the summary document's readings, the shapes that make the
// route give up, and the route end to end against a loopback web API and socket peer.
#include "miners/vnish.hpp"

#include "../braiins/loopback_peers.hpp"
#include "miners/poll.hpp"
#include "miners/stages.hpp"
#include "vnish_schema_document.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvane::miners {
namespace {

using korvane::testing::HttpAnswer;
using korvane::testing::HttpExchange;
using korvane::testing::HttpPeer;
using korvane::testing::run_task;
using korvane::testing::socket_replies;
using korvane::testing::SocketPeer;

std::string fixture_text(const std::string& rel) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json fixture(const std::string& rel) {
  auto parsed = parse_json(fixture_text(rel));
  if (!parsed) throw std::runtime_error("fixture is not JSON: " + rel);
  return *parsed;
}

// ---- the test document matches the firmware's own schema ------------------------------

TEST(VnishSchemaDocument, UsesOnlyMembersTheFirmwareDeclares) {
  const Json doc = schema_summary();
  const Json& miner = doc.at("miner");
  for (const char* schema_file : {"vnish/vnish-1.2.6-openapi-schema.json", "vnish/vnish-1.3.4-openapi-schema.json"}) {
    SCOPED_TRACE(schema_file);
    const Json schemas = fixture(schema_file)["components"]["schemas"];
    auto declared = [&](const char* name) { return schemas.at(name).at("properties"); };
    const Json chain_schema = schemas.contains("AntmChain") ? declared("AntmChain") : declared("AntmBoard");
    for (auto& [key, v] : miner.items()) EXPECT_TRUE(declared("AntmMinerStats").contains(key)) << key;
    for (auto& [key, v] : miner.at("chains").at(0).items()) EXPECT_TRUE(chain_schema.contains(key)) << key;
    for (auto& [key, v] : miner.at("pools").at(0).items()) EXPECT_TRUE(declared("PoolStats").contains(key)) << key;
    for (auto& [key, v] : miner.at("cooling").items()) EXPECT_TRUE(declared("Cooling").contains(key)) << key;
    for (auto& [key, v] : miner.at("cooling").at("fans").at(0).items()) EXPECT_TRUE(declared("Fan").contains(key)) << key;
    EXPECT_TRUE(declared("Summary").contains("miner"));
  }
}

TEST(VnishReader, ReadsTheSchemaShapedSummary) {
  Json r = parse_antminer_vnish("rig-7", "10.0.0.7", 4028, schema_summary());
  EXPECT_EQ(r["type"], "antminer");
  EXPECT_EQ(r["port"], 4028);
  EXPECT_EQ(r["model"], "Antminer S19 XP (Vnish 1.2.6)");
  EXPECT_DOUBLE_EQ(r["hashrate_ths"].get<double>(), 140.259);      // 140258580 MH/s
  EXPECT_DOUBLE_EQ(r["hashrate_avg_ths"].get<double>(), 142.562);  // 142562480 MH/s
  EXPECT_TRUE(r["temp_c"].is_number_float());
  EXPECT_EQ(r["temp_c"], 75.0);
  EXPECT_EQ(r["temp_pcb"], 60.0);
  ASSERT_EQ(r["boards"].size(), 3u);
  EXPECT_EQ(r["boards"][1],
            (Json{{"id", 2}, {"name", "Placa 2"}, {"chip_temp_c", 72.0}, {"pcb_temp_c", 57.0}, {"temp_chip", 72.0},
                  {"temp_pcb", 57.0}, {"hashrate_ths", 47.263}, {"hashrate", 47.263}}));
  EXPECT_EQ(r["fans_rpm"], (Json{2790, 2850, 2940, 2910}));
  EXPECT_EQ(r["fans"], r["fans_rpm"]);
  EXPECT_EQ(r["cooling_mode"], "air");
  EXPECT_EQ(r["power_w"], 3010);
  EXPECT_EQ(r["power_estimated"], false);
  EXPECT_EQ(r["efficiency_jth"], 21.46);
  // The firmware's pool states are "working", "offline", ...: none reads as active, so the
  // first pool is the chosen one.
  ASSERT_EQ(r["pools"].size(), 2u);
  EXPECT_EQ(r["pools"][0], (Json{{"url", "stratum+tcp://eu.ss.btc.com:1800"}, {"user", "divcr1"}, {"status", "working"},
                                 {"active", false}, {"accepted", 19335}, {"rejected", 12}}));
  EXPECT_EQ(r["pool"], "stratum+tcp://eu.ss.btc.com:1800");
  EXPECT_EQ(r["worker"], "divcr1");
  EXPECT_EQ(r["uptime_s"], 0);  // the web API has none; the route completes it
  EXPECT_FALSE(r.contains("board"));
  EXPECT_DOUBLE_EQ(r["nominal_ths"].get<double>(), 140.0);
}

// ---- reader rules, one document per rule -----------------------------------------------

Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

struct ReaderCase {
  const char* name;
  Json doc;
  std::vector<std::pair<std::string, Json>> expect;  // JSON pointer -> value
};

TEST(VnishReader, Rules) {
  const Json fans_spinning = {{"fans", {{{"rpm", 3000}}, {{"rpm", 0}}, {{"rpm", "2900"}}}}};
  const std::vector<ReaderCase> cases = {
      {"miner null reads as an empty miner block",
       {{"miner", nullptr}},
       {{"/model", "Antminer (VNish)"}, {"/hashrate_ths", 0.0}, {"/fans_rpm", Json::array()},
        {"/cooling_mode", "immersion"}, {"/pools", Json::array()}, {"/power_w", 0}, {"/power_estimated", true},
        {"/online", true}, {"/nominal_ths", 100.0}}},
      {"chip_temp as a number",
       {{"miner", {{"chip_temp", 71}, {"pcb_temp", 55}}}},
       {{"/temp_c", 71.0}, {"/temp_chip", 71.0}, {"/temp_pcb", 55.0}}},
      {"chip_temp as an object with max",
       {{"miner", {{"chip_temp", {{"min", 60}, {"max", 71}}}}}},
       {{"/temp_c", 71.0}, {"/temp_chip", 71.0}}},
      {"chains skip non-objects but count them",
       {{"miner", {{"chains", {{{"id", 5}, {"chip_temp", 70}}, "broken", {{"chip_temp", {{"max", 80}}}}}}}}},
       {{"/boards/0/id", 5}, {"/boards/0/name", "Placa 1"}, {"/boards/1/id", 2}, {"/boards/1/name", "Placa 3"},
        {"/boards/1/chip_temp_c", 80.0}, {"/temp_c", 80.0}, {"/temp_chip", 80.0}}},
      {"chain hashrate from hr_realtime in GH/s, id as a numeric text",
       {{"miner", {{"chains", {{{"id", "7"}, {"hr_realtime", "33500"}}}}}}},
       {{"/boards/0/id", 7}, {"/boards/0/hashrate_ths", 33.5}, {"/boards/0/hashrate", 33.5}}},
      {"a Hydro mode is immersion even with fans spinning; rpm 0 left out",
       {{"miner", {{"instant_hashrate", 100}, {"cooling", with(fans_spinning, "mode", "Hydro")}}}},
       {{"/cooling_mode", "immersion"}, {"/fans_rpm", {3000, 2900}}}},
      {"the immersion flag",
       {{"miner", {{"instant_hashrate", 100}, {"cooling", with(fans_spinning, "immersion", true)}}}},
       {{"/cooling_mode", "immersion"}}},
      {"an immersion flag that is only truthy does not count",
       {{"miner", {{"instant_hashrate", 100}, {"cooling", with(fans_spinning, "immersion", "yes")}}}},
       {{"/cooling_mode", "air"}}},
      {"no fans while hashing is immersion",
       {{"miner", {{"hr_realtime", 104000}}}},
       {{"/cooling_mode", "immersion"}, {"/hashrate_ths", 104.0}, {"/hashrate_avg_ths", 104.0}}},
      {"power_consumption rounds ties to even",
       {{"miner", {{"power_consumption", 3250.5}, {"instant_hashrate", 100}}}},
       {{"/power_w", 3250}, {"/power_estimated", false}, {"/current_a", 14.1}, {"/volt_source", "230V nominal"}}},
      {"power_usage when power_consumption is zero",
       {{"miner", {{"power_consumption", 0}, {"power_usage", "1200"}}}},
       {{"/power_w", 1200}, {"/power_estimated", false}}},
      {"number fallbacks: a zero text or a text that is not a number falls through",
       {{"miner",
         {{"instant_hashrate", "0"}, {"hr_realtime", "104000"}, {"average_hashrate", "n/a"}, {"hr_average", 0},
          {"power_consumption", "0"}, {"power_usage", 3100},
          {"chains", {{{"hashrate_rt", "0.00"}, {"hr_realtime", 34000}}}},
          {"pools", {{{"url", "a"}, {"accepted", "0"}, {"Accepted", 17}, {"rejected", "x"}, {"Rejected", "2"}}}}}}},
       {{"/hashrate_ths", 104.0}, {"/hashrate_avg_ths", 104.0}, {"/power_w", 3100}, {"/power_estimated", false},
        {"/boards/0/hashrate_ths", 34.0}, {"/pools/0/accepted", 17}, {"/pools/0/rejected", 2}}},
      {"missing power is estimated from the model",
       {{"miner", {{"miner_type", "Antminer S19 XP"}, {"instant_hashrate", 100}}}},
       {{"/power_w", 2150}, {"/power_estimated", true}}},
      {"an inactive Dead pool; none active: the first is chosen",
       {{"miner",
         {{"pools",
           {{{"url", "stratum+tcp://a:3333"}, {"user", "w.a"}, {"status", "Dead"}, {"active", false}},
            {{"URL", "stratum+tcp://b:3333"}, {"account", "w.b"}, {"Status", "Dead"}}}}}}},
       {{"/pools/0/active", false}, {"/pools/1/url", "stratum+tcp://b:3333"}, {"/pools/1/user", "w.b"},
        {"/pools/1/status", "Dead"}, {"/pool", "stratum+tcp://a:3333"}, {"/pool_user", "w.a"}}},
      {"the first active pool is chosen; alive status counts; counters from either case",
       {{"pools",
         {{{"url", "a"}, {"status", "Dead"}},
          {{"url", "b"}, {"user", "w.b"}, {"Accepted", "12"}, {"rejected", 3.9}},
          {{"url", "c"}, {"alive", true}}}}},
       {{"/pools/1/active", true}, {"/pools/1/status", "Alive"}, {"/pools/1/accepted", 12}, {"/pools/1/rejected", 3},
        {"/pools/2/active", true}, {"/pool", "b"}, {"/worker", "w.b"}, {"/pool_url", "b"}}},
      {"miner pools win over the document's pools",
       {{"miner", {{"pools", {{{"url", "m"}}}}}}, {"pools", {{{"url", "d"}}}}},
       {{"/pool", "m"}}},
      {"uptime from the miner block's mining_time when there is no system",
       {{"miner", {{"mining_time", 5400}}}},
       {{"/uptime_s", 5400}, {"/uptime", 5400}}},
      {"uptime: system_info before the miner block; zero entries skipped",
       {{"system_info", {{"uptime", 0}, {"system_uptime", "86400.9"}}}, {"miner", {{"elapsed", 5}}}},
       {{"/uptime_s", 86400}}},
      {"uptime: the document's own uptime last",
       {{"miner", Json::object()}, {"uptime", 42}},
       {{"/uptime_s", 42}}},
      {"a textual system uptime does not parse and is skipped",
       {{"system", {{"uptime", "3 days, 4:05"}}}, {"miner", {{"miner_uptime", 60}}}},
       {{"/uptime_s", 60}}},
      {"empty containers of any kind read as absent",
       {{"miner", {{"cooling", Json::array()}, {"chains", Json::object()}, {"pools", ""}}}, {"system", false}},
       {{"/boards", Json::array()}, {"/pools", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = parse_antminer_vnish("m", "10.0.0.1", 4028, c.doc);
    for (const auto& [pointer, expected] : c.expect) {
      const Json::json_pointer p(pointer);
      ASSERT_TRUE(r.contains(p)) << pointer;
      EXPECT_EQ(r.at(p), expected) << pointer << " in " << dump_json(r);
    }
  }
}

TEST(VnishReader, RejectsShapesNoVnishFirmwareSends) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"cooling text", {{"miner", {{"cooling", "auto"}}}}},
      {"cooling list", {{"miner", {{"cooling", {1, 2}}}}}},
      {"chains object", {{"miner", {{"chains", {{"id", 1}}}}}}},
      {"chains text", {{"miner", {{"chains", "abc"}}}}},
      {"fans object", {{"miner", {{"cooling", {{"fans", {{"rpm", 1}}}}}}}}},
      {"pools number", {{"miner", {{"pools", 5}}}}},
      {"document pools text", {{"miner", nullptr}, {"pools", "x"}}},
      {"system text", {{"miner", nullptr}, {"system", "up 3 days"}}},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(parse_antminer_vnish("m", "10.0.0.1", 4028, doc), VnishShapeError);
  }
}

// ---- the web route end to end -----------------------------------------------------------

struct FakeVnish {
  Json summary = schema_summary();
  int summary_status = 200;
  std::string summary_body;  // when set, sent instead of summary
  Json info = {{"miner", "Antminer S19 XP"}, {"model", "s19xp"}, {"fw_name", "Vnish"}, {"fw_version", "1.2.6"},
               {"platform", " Xil "}, {"install_type", "nand"}, {"build_time", "2024-05-01"}};
  int info_status = 200;

  HttpPeer::Handler handler() {
    return [this](const HttpExchange& ex) {
      if (ex.target == "/api/v1/summary") {
        if (!summary_body.empty()) return HttpAnswer{summary_status, summary_body, {}};
        return HttpAnswer::json(summary, summary_status);
      }
      if (ex.target == "/api/v1/info") return HttpAnswer::json(info, info_status);
      return HttpAnswer{404, "{\"error\":\"not found\"}", {}};
    };
  }
};

SocketPeer::Handler vnish_cgminer() {
  return socket_replies({{"summary", fixture_text("vnish/s19xp-vnish1.2.0-rc1-cgminer-summary.json")},
                         {"pools", fixture_text("vnish/s19xp-vnish1.2.0-rc1-cgminer-pools.json")},
                         {"stats", fixture_text("vnish/s19xp-vnish1.2.0-rc1-cgminer-stats.json")}});
}

TEST(VnishStage, ReadsTheWebApiAndCompletesUptimeFromTheSocket) {
  const std::string ip = "127.71.0.1";
  FakeVnish web;
  HttpPeer http(ip, web.handler());
  SocketPeer socket(ip, vnish_cgminer());

  auto record = run_task(vnish_stage("rig", ip, 4029));
  ASSERT_TRUE(record.has_value());
  Json& r = *record;
  EXPECT_EQ(r["port"], 4029);
  EXPECT_EQ(r["model"], "Antminer S19 XP (Vnish 1.2.6)");
  EXPECT_EQ(r["board"], "xil");
  EXPECT_EQ(r["uptime_s"], 331780);  // "Elapsed" of the socket summary
  EXPECT_EQ(r["uptime"], 331780);
  EXPECT_EQ(r["pools"].size(), 2u);  // the web API's pools stay
  EXPECT_EQ(socket.commands(), (std::vector<std::string>{"summary"}));
  auto asked = http.exchanges();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/api/v1/summary");
  EXPECT_EQ(asked[1].target, "/api/v1/info");
}

TEST(VnishStage, TakesPoolsFromTheSocketWhenTheWebApiHasNone) {
  const std::string ip = "127.71.0.2";
  FakeVnish web;
  web.summary = {{"miner", nullptr}, {"system", {{"uptime", 900}}}};
  HttpPeer http(ip, web.handler());
  SocketPeer socket(ip, vnish_cgminer());

  auto record = run_task(vnish_stage("rig", ip, 4028));
  ASSERT_TRUE(record.has_value());
  Json& r = *record;
  EXPECT_EQ(r["uptime_s"], 900);
  EXPECT_EQ(socket.commands(), (std::vector<std::string>{"pools"}));
  ASSERT_EQ(r["pools"].size(), 4u);  // DevFee row included, as the machine lists it
  EXPECT_EQ(r["pool"], "stratum+tcp://eu.ss.btc.com:1800");  // the Stratum Active one
  EXPECT_EQ(r["worker"], "divcr1");
  EXPECT_EQ(r["cooling_mode"], "immersion");  // online without fans
}

TEST(VnishStage, KeepsTheWebReadingWhenInfoAndSocketFail) {
  const std::string ip = "127.71.0.3";
  FakeVnish web;
  web.summary = {{"miner", {{"hr_realtime", 95000}, {"cooling", {{"fans", {{{"rpm", 4000}}}}}}}}};
  web.info_status = 500;
  HttpPeer http(ip, web.handler());  // no socket peer: port 4028 refuses

  auto record = run_task(vnish_stage("rig", ip, 4028));
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->contains("board"));
  EXPECT_EQ((*record)["uptime_s"], 0);
  EXPECT_EQ((*record)["pools"], Json::array());
  EXPECT_EQ((*record)["hashrate_ths"], 95.0);
}

TEST(VnishStage, AnInfoWithoutPlatformAddsNoBoard) {
  const std::string ip = "127.71.0.4";
  FakeVnish web;
  HttpPeer http(ip, web.handler());
  for (const Json& info : {Json{{"platform", ""}}, Json{{"platform", nullptr}}, Json::array({{{"platform", "xil"}}})}) {
    SCOPED_TRACE(dump_json(info));
    web.info = info;
    auto record = run_task(vnish_stage("rig", ip, 4028));
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->contains("board"));
  }
}

TEST(VnishStage, YieldsNothingWhenTheMachineIsNotVnish) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an error object from another web server", 200, R"({"error": "unknown endpoint"})"},
      {"a list", 200, R"([{"miner": {}}])"},
      {"an error status", 401, R"({"miner": {}})"},
      {"an HTML page", 200, "<html><body>Antminer</body></html>"},
      {"a reader failure", 200, R"({"miner": {"cooling": "auto"}})"},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.71.0." + std::to_string(n++);
    FakeVnish web;
    web.summary_status = c.status;
    web.summary_body = c.body;
    HttpPeer http(ip, web.handler());
    SocketPeer socket(ip, vnish_cgminer());
    EXPECT_FALSE(run_task(vnish_stage("rig", ip, 4028)).has_value());
    EXPECT_TRUE(socket.commands().empty());
  }
  SCOPED_TRACE("nothing listens on port 80");
  EXPECT_FALSE(run_task(vnish_stage("rig", "127.71.0.30", 4028)).has_value());
}

TEST(VnishStage, TheDispatcherFallsThroughToTheSocketApi) {
  // A VNish machine whose web API is off: the socket route reads it as a stock Antminer.
  const std::string ip = "127.71.0.40";
  SocketPeer socket(ip, vnish_cgminer());
  Json entry = {{"name", "rig"}, {"ip", ip}, {"type", "antminer"}};
  Json r = run_task(read_machine(entry));
  EXPECT_EQ(r["online"], true);
  EXPECT_EQ(r["model"], "Antminer S19 XP (Vnish 1.2.0-rc1)");
  EXPECT_FALSE(r.contains("board"));
  auto commands = socket.commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "summary");
}

}  // namespace
}  // namespace korvane::miners
