#include "miners/readers.hpp"

#include "braiins/braiins.hpp"
#include "core/net.hpp"
#include "core/values.hpp"
#include "miners/record.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::miners {
namespace {

Json J(const char* text) { return Json::parse(text); }

Json fixture(const std::string& rel) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + rel);
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = parse_json(buf.str());
  if (!parsed) throw std::runtime_error("fixture is not JSON: " + rel);
  return *parsed;
}

std::vector<double> board_numbers(const Json& record, const char* field) {
  std::vector<double> out;
  for (const Json& b : record["boards"]) out.push_back(b[field].get<double>());
  return out;
}

// ---------------------------------------------------------------------------------------
// Section lists

TEST(GetList, FindsSectionsDirectOrInsideMsg) {
  struct Case {
    const char* reply;
    const char* section;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"POOLS": [{"URL": "a"}]})", "POOLS", R"([{"URL": "a"}])"},
      {R"({"Msg": {"POOLS": [{"URL": "b"}]}})", "POOLS", R"([{"URL": "b"}])"},
      {R"({"POOLS": "x", "Msg": {"POOLS": [1]}})", "POOLS", "[1]"},
      {R"({"Msg": [{"ID": "s"}]})", "STATS", R"([{"ID": "s"}])"},
      {R"({"Msg": [{"ID": "s"}]})", "POOLS", "[]"},
      {R"({"STATS": {"ID": "s"}})", "STATS", "[]"},
      {R"({"Msg": "enc json load err"})", "SUMMARY", "[]"},
      {R"({"SUMMARY": "x"})", "SUMMARY", "[]"},
      {R"([{"SUMMARY": [1]}])", "SUMMARY", "[]"},
      {"null", "SUMMARY", "[]"},
      {"\"SUMMARY\"", "SUMMARY", "[]"},
      {"42", "SUMMARY", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_section(J(c.reply), c.section), J(c.expected)) << c.reply;
}

TEST(Summary0, FirstEntryOnlyWhenAnObject) {
  EXPECT_EQ(first_summary(J(R"({"SUMMARY": [{"Elapsed": 5}, {"Elapsed": 6}]})")), J(R"({"Elapsed": 5})"));
  EXPECT_EQ(first_summary(J(R"({"Msg": {"SUMMARY": [{"Elapsed": 7}]}})")), J(R"({"Elapsed": 7})"));
  for (const char* bad : {R"({"SUMMARY": ["x", {"Elapsed": 5}]})", R"({"SUMMARY": []})", R"({"SUMMARY": "x"})",
                          R"({"SUMMARY": {"Elapsed": 5}})", "null", "[]"}) {
    EXPECT_EQ(first_summary(J(bad)), Json::object()) << bad;
  }
}

// ---------------------------------------------------------------------------------------
// Pools

TEST(ApplyPoolSocket, EmptyReplyChangesNothing) {
  for (const char* reply : {"null", "{}", R"({"POOLS": []})", R"({"POOLS": "x"})"}) {
    Json r = base_record("m", "10.0.0.1", 4028, "antminer");
    const Json before = r;
    apply_socket_pools(r, J(reply));
    EXPECT_EQ(r, before) << reply;
  }
}

TEST(ApplyPoolSocket, BuildsReadingsAndPicksTheActivePool) {
  Json r = base_record("m", "10.0.0.1", 4028, "antminer");
  apply_socket_pools(r, J(R"({"POOLS": [
      "junk",
      {"URL": "stratum+tcp://a:1", "User": "u.a", "Status": "Dead", "Stratum Active": false,
       "Accepted": "12.9", "Rejected": -1.5, "Difficulty Accepted": 0.0},
      {"url": "stratum+tcp://b:2", "user": "u.b", "status": "Dead", "Stratum Active": "True",
       "Accepted": 4057, "Difficulty Accepted": 1305083904.0},
      null,
      {"URL": "", "url": "stratum+tcp://c:3", "Stratum Active": 1}
  ]})"));
  const Json expected = J(R"([
      {"url": "stratum+tcp://a:1", "user": "u.a", "status": "Dead", "active": false, "accepted": 12,
       "rejected": -1, "diff": ""},
      {"url": "stratum+tcp://b:2", "user": "u.b", "status": "Dead", "active": true, "accepted": 4057,
       "rejected": 0, "diff": "1305083904.0"},
      {"url": "stratum+tcp://c:3", "user": "", "status": "Alive", "active": true, "accepted": 0,
       "rejected": 0, "diff": ""}
  ])");
  EXPECT_EQ(r["pools"], expected);
  EXPECT_EQ(r["pool"], "stratum+tcp://b:2");
  EXPECT_EQ(r["pool_url"], "stratum+tcp://b:2");
  EXPECT_EQ(r["worker"], "u.b");
  EXPECT_EQ(r["pool_user"], "u.b");
}

TEST(ApplyPoolSocket, FirstPoolWhenNoneIsActiveAndEmptyListWhenNoObjects) {
  Json r = base_record("m", "10.0.0.1", 4028, "antminer");
  apply_socket_pools(r, J(R"({"Msg": {"POOLS": [{"URL": "u1", "User": "w1", "Status": "Dead"},
                                                {"URL": "u2", "User": "w2", "Status": "Disabled"}]}})"));
  EXPECT_EQ(r["pool"], "u1");
  EXPECT_EQ(r["worker"], "w1");

  Json only_junk = base_record("m", "10.0.0.1", 4028, "antminer");
  apply_socket_pools(only_junk, J(R"({"POOLS": [1, "a", null]})"));
  EXPECT_EQ(only_junk["pools"], Json::array());
  EXPECT_EQ(only_junk["pool"], "");
}

// ---------------------------------------------------------------------------------------
// Stock Antminer

Json stock_with_stats(const char* stats_block) {
  const std::string reply = std::string(R"({"STATS": [)") + stats_block + "]}";
  return parse_antminer_stock("m", "10.0.0.1", 4028, J(R"({"SUMMARY": [{"GHS 5s": 13500}]})"),
                              J(reply.c_str()), nullptr);
}

TEST(StockAntminer, ChainRatesAboveZeroBecomeBoards) {
  struct Case {
    const char* block;
    double chip;
    double pcb;
  };
  const std::vector<Case> cases = {
      {R"({"chain_rate1": "0", "chain_rate2": "13500.5", "temp_chip2": 80, "temp2_2": 70, "temp2": 60,
           "temp_pcb2": 55})", 80.0, 55.0},
      {R"({"chain_rate1": "0", "chain_rate2": "13500.5", "temp2_2": 70, "temp2": 60})", 70.0, 60.0},
      {R"({"chain_rate1": "0", "chain_rate2": "13500.5", "temp_chip2": "", "temp2": 60})", 60.0, 60.0},
      {R"({"chain_rate1": "0", "CHAIN_RATE02": "13500.5"})", 0.0, 0.0},
      // Temperatures are numbers of the first key that reads as a non-zero number.
      {R"({"chain_rate2": "13500.5", "temp_chip2": "78-50-69-70", "temp2_2": 71, "temp_pcb2": "47-50-65-66",
           "temp2": 66})", 71.0, 66.0},
      {R"({"chain_rate2": "13500.5", "temp_chip2": "0", "temp2_2": "0", "temp2": "64", "temp_pcb2": "0"})",
       64.0, 64.0},
      {R"({"chain_rate2": "13500.5", "temp_chip2": 0, "temp2_2": "x", "temp_pcb2": "0-0-0-0"})", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const Json r = stock_with_stats(c.block);
    ASSERT_EQ(r["boards"].size(), 1u) << c.block;
    const Json& b = r["boards"][0];
    EXPECT_EQ(b["id"], 2) << c.block;
    EXPECT_EQ(b["name"], "Placa 2") << c.block;
    EXPECT_EQ(b["hashrate_ths"], 13.501) << c.block;
    EXPECT_EQ(b["hashrate"], 13.501) << c.block;
    EXPECT_EQ(b["chip_temp_c"], c.chip) << c.block;
    EXPECT_EQ(b["temp_chip"], c.chip) << c.block;
    EXPECT_EQ(b["pcb_temp_c"], c.pcb) << c.block;
    EXPECT_EQ(b["temp_pcb"], c.pcb) << c.block;
  }
}

TEST(StockAntminer, TemperatureAndFanKeysMatchTheWholeKey) {
  const Json r = stock_with_stats(
      R"({"temp1": 61, "TEMP2": 75.5, "temp": 62, "temp2_1": 99, "temp_pcb1": 98, "temp_max": 97, "temp3": -4,
          "xtemp4": 96, "fan1": 6000, "FAN2": "5880.9", "fan": 7000, "fan_num": 4, "fan3": 0, "fan4x": 9000})");
  EXPECT_EQ(r["temp_c"], 75.5);
  EXPECT_EQ(r["temp_chip"], 75.5);
  EXPECT_EQ(r["temp_pcb"], 0.0);
  EXPECT_EQ(r["fans_rpm"], J("[6000, 5880]"));
  EXPECT_EQ(r["fans"], J("[6000, 5880]"));
  EXPECT_EQ(r["cooling_mode"], "air");
}

TEST(StockAntminer, ModelFromTheLastTypeAndEstimatedPower) {
  const Json r = parse_antminer_stock(
      "m", "10.0.0.1", 4028, J(R"({"SUMMARY": [{"GHS 5s": 0, "MHS 5s": "104000000", "Elapsed": 0}]})"),
      J(R"({"STATS": [{"Type": "Antminer S19"}, {"Type": ""}, {"Type": "Antminer S19j Pro"}, {"ID": "x"}]})"),
      nullptr);
  EXPECT_EQ(r["model"], "Antminer S19j Pro");
  EXPECT_EQ(r["hashrate_ths"], 104.0);
  EXPECT_EQ(r["hashrate_avg_ths"], 104.0);  // no average reported: the live value
  EXPECT_EQ(r["power_w"], 3068);            // 104 x 29.5
  EXPECT_EQ(r["power_estimated"], true);
  EXPECT_EQ(r["nominal_ths"], 104.0);

  const Json bare = parse_antminer_stock("m", "10.0.0.1", 4028, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare["model"], "Antminer");
  EXPECT_EQ(bare["power_w"], 0);
  EXPECT_EQ(bare["nominal_ths"], 100.0);
}

TEST(StockAntminer, RealS19ProCapture) {
  const Json r = parse_antminer_stock("S19Pro-07", "192.168.10.7", 4028,
                                      fixture("antminer-stock/s19pro-49.0.1.3-summary.json"),
                                      fixture("antminer-stock/s19pro-49.0.1.3-stats.json"),
                                      fixture("antminer-stock/s19pro-49.0.1.3-pools.json"));
  EXPECT_EQ(r["type"], "antminer");
  EXPECT_EQ(r["port"], 4028);
  EXPECT_FALSE(r.contains("board"));
  EXPECT_EQ(r["model"], "Antminer S19 Pro");
  EXPECT_EQ(r["hashrate_ths"], 110.567);
  EXPECT_EQ(r["hashrate_rt"], 110.567);
  EXPECT_EQ(r["hashrate_avg_ths"], 111.835);
  EXPECT_EQ(r["uptime_s"], 50474);
  EXPECT_EQ(r["uptime"], 50474);
  EXPECT_EQ(r["accepted"], 4057);
  EXPECT_EQ(r["rejected"], 11);
  EXPECT_EQ(r["hw_errors"], 562);
  EXPECT_EQ(r["temp_c"], 73.0);  // temp1..temp3; temp2_n and temp_max are not headline temperatures
  EXPECT_EQ(r["fans_rpm"], J("[6000, 5880, 5040, 5040]"));
  EXPECT_EQ(r["cooling_mode"], "air");
  ASSERT_EQ(r["boards"].size(), 3u);  // chain_rate4 is ""
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{37.603, 35.536, 37.427}));
  EXPECT_EQ(r["boards"][2]["name"], "Placa 3");
  // This firmware writes temp_chipN / temp_pcbN as dash-joined sensor texts ("78-50-69-70"),
  // which are not numbers: chips read temp2_N, boards tempN.
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{78.0, 71.0, 69.0}));
  EXPECT_EQ(board_numbers(r, "pcb_temp_c"), (std::vector<double>{73.0, 66.0, 64.0}));
  EXPECT_EQ(r["power_w"], 3262);
  EXPECT_EQ(r["power_estimated"], true);
  EXPECT_EQ(r["current_a"], 14.2);
  EXPECT_EQ(r["efficiency_jth"], 29.5);
  EXPECT_EQ(r["nominal_ths"], 110.0);
  ASSERT_EQ(r["pools"].size(), 3u);
  EXPECT_EQ(r["pool"], "stratum+tcp://btc.global.luxor.tech:700");
  EXPECT_EQ(r["worker"], "satokierepair.H04YK");
  EXPECT_EQ(r["pools"][0]["diff"], "1305083904.0");
  EXPECT_EQ(r["pools"][1]["diff"], "");
  EXPECT_EQ(r["pools"][1]["active"], true);  // "Alive" counts as active
  EXPECT_EQ(r["pools"][0]["accepted"], 4057);
}

TEST(StockAntminer, RealS9SummaryWithoutStats) {
  // bmminer 1.0.0 writes "GHS 5s" as a text.
  const Json r = parse_antminer_stock("S9", "192.168.10.9", 4028,
                                      fixture("antminer-stock/s9-bmminer-1.0.0-summary.json"), nullptr, nullptr);
  EXPECT_EQ(r["model"], "Antminer");
  EXPECT_EQ(r["hashrate_ths"], 7.904);
  EXPECT_EQ(r["hashrate_avg_ths"], 7.903);
  EXPECT_EQ(r["uptime_s"], 50731);
  EXPECT_EQ(r["accepted"], 5077);
  EXPECT_EQ(r["hw_errors"], 390);
  EXPECT_EQ(r["power_w"], 233);
  EXPECT_EQ(r["nominal_ths"], 7.9);
  EXPECT_EQ(r["cooling_mode"], "immersion");  // no stats: no fan reading
  EXPECT_FALSE(r.contains("pools"));
}

// ---------------------------------------------------------------------------------------
// Whatsminer

Json whatsminer(const char* summary, const char* devs = "null", const char* version = "null") {
  return parse_whatsminer("w", "10.0.0.2", 4028, J(summary), nullptr, J(devs), J(version));
}

TEST(Whatsminer, HashrateFieldsByMagnitude) {
  Json r = whatsminer(R"({"SUMMARY": [{"MHS av": 104000000}]})");
  EXPECT_EQ(r["hashrate_avg_ths"], 104.0);
  EXPECT_EQ(r["hashrate_ths"], 104.0);
  r = whatsminer(R"({"SUMMARY": [{"MHS av": 104000000, "HS RT": 103500000}]})");
  EXPECT_EQ(r["hashrate_avg_ths"], 104.0);
  EXPECT_EQ(r["hashrate_ths"], 103.5);
  r = whatsminer(R"({"SUMMARY": [{"THS av": 98.5, "GHS 5s": 99100}]})");
  EXPECT_EQ(r["hashrate_avg_ths"], 98.5);
  EXPECT_EQ(r["hashrate_ths"], 99.1);
}

TEST(Whatsminer, PowerFromFirstPresentKey) {
  struct Case {
    const char* summary;
    long long watts;
    bool estimated;
  };
  const std::vector<Case> cases = {
      {R"({"SUMMARY": [{"MHS 5s": 100000000, "Power": 0, "Power_RT": 3300}]})", 2950, true},  // zero is present
      {R"({"SUMMARY": [{"MHS 5s": 100000000, "Power_RT": 3300.5}]})", 3300, false},           // tie to even
      {R"({"SUMMARY": [{"MHS 5s": 100000000, "Power": "3417"}]})", 3417, false},
      {R"({"SUMMARY": [{"MHS 5s": 100000000, "Power": "", "Power_RT": 3301.6}]})", 3302, false},
  };
  for (const auto& c : cases) {
    const Json r = whatsminer(c.summary);
    EXPECT_EQ(r["power_w"], c.watts) << c.summary;
    EXPECT_EQ(r["power_estimated"], c.estimated) << c.summary;
  }
}

TEST(Whatsminer, TemperaturesFromSummaryAndDevices) {
  Json r = whatsminer(R"({"SUMMARY": [{"Chip Temp Max": 0, "Temperature": 65}]})",
                      R"({"DEVS": [{"Chip Temp Max": 70, "PCB Temp": 50}, {"Temperature": 74},
                                   {"Chip Temp Max": 72}]})");
  EXPECT_EQ(r["temp_c"], 74.0);
  EXPECT_EQ(r["temp_chip"], 74.0);
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{70.0, 74.0, 72.0}));
  EXPECT_EQ(board_numbers(r, "pcb_temp_c"), (std::vector<double>{50.0, 74.0, 72.0}));

  // A row without temperatures takes the record's headline temperature for both.
  r = whatsminer(R"({"SUMMARY": [{"Temperature": 66.5, "Env Temp": "31.25"}]})",
                 R"({"DEVS": [{"MHS 5s": 20000000}, "junk", {"MHS 5s": 21000000, "PCB Temp": 40}]})");
  EXPECT_EQ(r["temp_c"], 66.5);
  EXPECT_EQ(r["env_temp_c"], 31.25);
  ASSERT_EQ(r["boards"].size(), 2u);
  EXPECT_EQ(r["boards"][0], J(R"({"id": 0, "name": "Placa 1", "hashrate_ths": 20.0, "hashrate": 20.0,
                                  "chip_temp_c": 66.5, "pcb_temp_c": 66.5, "temp_chip": 66.5, "temp_pcb": 66.5})"));
  EXPECT_EQ(r["boards"][1]["id"], 2);  // the skipped row still counts
  EXPECT_EQ(r["boards"][1]["name"], "Placa 3");
  EXPECT_EQ(r["boards"][1]["pcb_temp_c"], 40.0);
}

TEST(Whatsminer, FansAndModel) {
  Json r = whatsminer(R"({"SUMMARY": [{"Fan Speed In": 0, "Fan Speed Out": 5400, "Type": "M30S+"}]})",
                      "null", R"({"STATUS": "E", "Msg": "invalid cmd"})");
  EXPECT_EQ(r["fans_rpm"], J("[5400]"));
  EXPECT_EQ(r["model"], "M30S+");
  r = whatsminer(R"({"SUMMARY": [{"Type": "M30S+"}]})", "null",
                 R"({"VERSION": [{"Type": "WhatsMiner M50S"}]})");
  EXPECT_EQ(r["model"], "WhatsMiner M50S");
  r = whatsminer(R"({"SUMMARY": [{"Type": "M30S+"}]})", "null", R"({"VERSION": [{"Type": ""}]})");
  EXPECT_EQ(r["model"], "M30S+");
  r = whatsminer(R"({"SUMMARY": [{}]})", "null", R"({"VERSION": []})");
  EXPECT_EQ(r["model"], "WhatsMiner");
}

TEST(Whatsminer, VersionEntryThatIsNotAnObjectFails) {
  for (const char* version : {R"({"VERSION": ["M30S"]})", R"({"VERSION": [null]})", R"({"Msg": {"VERSION": [1]}})"}) {
    EXPECT_THROW(whatsminer(R"({"SUMMARY": [{}]})", "null", version), std::runtime_error) << version;
  }
}

TEST(Whatsminer, BoardKeyFollowsTheBaseKeys) {
  const Json r = whatsminer(R"({"SUMMARY": [{"MHS 5s": 1}]})");
  auto it = r.begin();
  std::advance(it, 38);  // the base record has 38 keys
  EXPECT_EQ(it.key(), "board");
  EXPECT_EQ(it.value(), "microbt");
}

TEST(Whatsminer, RealM3xCapture) {
  const Json r = parse_whatsminer("WM-3", "192.168.20.3", 4028, fixture("whatsminer/m3x-fw20210322-summary.json"),
                                  fixture("whatsminer/m3x-fw20210322-pools.json"),
                                  fixture("whatsminer/m3x-fw20210322-devs.json"),
                                  fixture("whatsminer/m3x-fw20210322-get_version.json"));
  EXPECT_EQ(r["type"], "whatsminer");
  EXPECT_EQ(r["board"], "microbt");
  EXPECT_EQ(r["model"], "WhatsMiner");  // the version reply of this firmware has no VERSION list
  EXPECT_EQ(r["hashrate_ths"], 70.668);
  EXPECT_EQ(r["hashrate_avg_ths"], 67.753);
  EXPECT_EQ(r["uptime_s"], 10154);
  EXPECT_EQ(r["accepted"], 2338);
  EXPECT_EQ(r["hw_errors"], 69);
  EXPECT_EQ(r["temp_c"], 92.5);
  EXPECT_EQ(r["env_temp_c"], 0.0);
  EXPECT_EQ(r["fans_rpm"], J("[6450, 6480]"));
  ASSERT_EQ(r["boards"].size(), 3u);
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{20.053, 25.567, 24.351}));
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{90.0, 90.11, 92.5}));
  EXPECT_EQ(board_numbers(r, "pcb_temp_c"), (std::vector<double>{70.0, 69.5, 71.5}));
  EXPECT_EQ(r["power_w"], 3417);
  EXPECT_EQ(r["power_estimated"], false);
  EXPECT_EQ(r["current_a"], 14.9);
  EXPECT_EQ(r["efficiency_jth"], 48.35);
  EXPECT_EQ(r["nominal_ths"], 70.7);
  EXPECT_EQ(r["pool"], "stratum+tcp://btc.example.pool:3333");
  EXPECT_EQ(r["worker"], "asic-rs.test");
  EXPECT_EQ(r["pools"].size(), 3u);
}

TEST(Whatsminer, RealM30SummaryWithStoppedFans) {
  const Json r = parse_whatsminer("WM-30", "192.168.20.30", 4028, fixture("whatsminer/m30-summary-short-status.json"),
                                  nullptr, nullptr, nullptr);
  EXPECT_EQ(r["hashrate_ths"], 69.203);
  EXPECT_EQ(r["hashrate_avg_ths"], 60.42);
  EXPECT_EQ(r["uptime_s"], 42709);
  EXPECT_EQ(r["temp_c"], 101.25);
  EXPECT_EQ(r["env_temp_c"], 54.44);
  EXPECT_EQ(r["fans_rpm"], Json::array());
  EXPECT_EQ(r["cooling_mode"], "immersion");
  EXPECT_EQ(r["power_w"], 2631);
  EXPECT_EQ(r["efficiency_jth"], 38.02);
  EXPECT_EQ(r["boards"], Json::array());
  EXPECT_EQ(r["pool"], "");
}

TEST(Whatsminer, RealErrorRepliesGiveAnEmptyReading) {
  // An encrypted-command error as summary, and a STATUS-as-text error as version.
  const Json r = parse_whatsminer("WM", "192.168.20.4", 4028, fixture("whatsminer/whatsminer-enc-json-load-err.json"),
                                  fixture("whatsminer/whatsminer-enc-json-load-err.json"), nullptr,
                                  fixture("whatsminer/whatsminer-v1.3-stats-invalid-cmd.json"));
  EXPECT_EQ(r["model"], "WhatsMiner");
  EXPECT_EQ(r["hashrate_ths"], 0.0);
  EXPECT_EQ(r["power_w"], 0);
  EXPECT_EQ(r["nominal_ths"], 100.0);
}

// ---------------------------------------------------------------------------------------
// Avalon

TEST(AvalonItems, NamesAndBracketedValues) {
  const auto items = parse_avalon_items(
      "Ver[1246-83-21111704_4ec6bb0_211fc83] SYSTEMSTATU[Work: In Work, Hash Board: 3 ] MTmax[85 0 88] "
      "Nonce Mask[25] Fan1[0] Fan1[3500] Empty[] PVT_T0[ 63  70\n 71] Broken[abc [x] Tmp\xC3\xA9[1]");
  const auto item = [&items](std::string_view name) { return avalon_item(items, name); };
  EXPECT_EQ(item("Ver"), "1246-83-21111704_4ec6bb0_211fc83");
  EXPECT_EQ(item("SYSTEMSTATU"), "Work: In Work, Hash Board: 3 ");
  EXPECT_EQ(item("MTmax"), "85 0 88");
  EXPECT_EQ(item("Mask"), "25");
  EXPECT_EQ(item("Fan1"), "3500");  // a later repeat wins
  EXPECT_EQ(item("Empty"), "");
  EXPECT_EQ(item("PVT_T0"), " 63  70\n 71");
  EXPECT_EQ(item("Broken"), "abc [x");
  EXPECT_EQ(item("Tmp\xC3\xA9"), "1");  // a word may hold letters beyond ASCII
  EXPECT_FALSE(item("Nonce"));
  EXPECT_TRUE(parse_avalon_items("").empty());
  EXPECT_TRUE(parse_avalon_items("no items [here").empty());
  EXPECT_EQ(parse_avalon_items("A[1] B[2 C[3").size(), 1u);  // nothing closes after B's bracket
  // A value that is not UTF-8 text is no item; an item inside it still counts.
  const auto around_bad_bytes = parse_avalon_items("A[x\xFF C[y] D[z]");
  EXPECT_FALSE(avalon_item(around_bad_bytes, "A"));
  EXPECT_EQ(avalon_item(around_bad_bytes, "C"), "y");
  EXPECT_EQ(avalon_item(around_bad_bytes, "D"), "z");
}

Json avalon_module(const char* module_text, const char* summary = R"({"SUMMARY": [{"GHS 5s": 90000}]})") {
  Json stats = Json::object();
  stats["STATS"] = Json::array({Json{{"ID", "AVA100"}, {"MM ID0", module_text}}});
  return parse_avalon("a", "10.0.0.3", 4028, J(summary), stats, nullptr);
}

TEST(Avalon, ModelFromVerAndCatalogPower) {
  const Json r = avalon_module("Ver[1246-83-21111704_4ec6bb0_211fc83] Fan1[5000]");
  EXPECT_EQ(r["model"], "Avalon 1246");
  EXPECT_EQ(r["hashrate_ths"], 90.0);
  EXPECT_EQ(r["power_w"], 3420);  // 90 x 38.0: "Avalon 1246" is the catalog's "A1246"
  EXPECT_EQ(r["efficiency_jth"], 38.0);
  EXPECT_EQ(r["power_estimated"], true);
  EXPECT_EQ(r["hw_errors"], 0);
  EXPECT_EQ(r["board"], "canaan");
  EXPECT_EQ(r["nominal_ths"], 90.0);
}

TEST(Avalon, TemperaturesAndBoards) {
  const Json r = avalon_module("MTmax[85 0 88] MGHS[30000 29500 31000] Fan1[0] Fan2[3500]");
  EXPECT_EQ(r["temp_c"], 88.0);
  EXPECT_EQ(r["temp_chip"], 88.0);
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{30.0, 29.5, 31.0}));
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{85.0, 88.0, 88.0}));
  EXPECT_EQ(board_numbers(r, "pcb_temp_c"), (std::vector<double>{85.0, 88.0, 88.0}));
  EXPECT_EQ(r["boards"][2]["name"], "Placa 3");
  EXPECT_EQ(r["fans_rpm"], J("[3500]"));
  EXPECT_EQ(r["cooling_mode"], "air");
  EXPECT_EQ(r["model"], "AvalonMiner");
}

TEST(Avalon, NoFanItemsMeansImmersion) {
  const Json r = avalon_module("Ver[1566-xx] MGHS[0 1000]");
  EXPECT_EQ(r["fans_rpm"], Json::array());
  EXPECT_EQ(r["cooling_mode"], "immersion");
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{0.0, 1.0}));  // zeros are boards too
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{0.0, 0.0}));
}

TEST(Avalon, LaterModuleTextsReplaceOnlyWhatTheyCarry) {
  Json stats = J(R"({"STATS": [
      {"ID": "AVA100", "MM ID0": "Ver[1166-75-x] MTmax[70] Fan1[4000] MGHS[60000]",
       "MM ID1": "MGHS[20000 21000]", "MM Count": 2},
      "junk",
      {"ID": "AVA101", "Other": "Ver[9999-1]", "MM ID0:Summary": "Fan3[4100]"}
  ]})");
  const Json r = parse_avalon("a", "10.0.0.3", 4028, nullptr, stats, nullptr);
  EXPECT_EQ(r["model"], "Avalon 1166");
  EXPECT_EQ(r["temp_c"], 70.0);
  EXPECT_EQ(r["fans_rpm"], J("[4100]"));
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{20.0, 21.0}));
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{70.0, 70.0}));

  const Json none = parse_avalon("a", "10.0.0.3", 4028, nullptr, J(R"({"STATS": [{"ID": "POOL0"}]})"), nullptr);
  EXPECT_EQ(none["model"], "AvalonMiner");
  EXPECT_EQ(none["boards"], Json::array());
}

TEST(Avalon, RealAvalonQCapture) {
  const Json r = parse_avalon("Q", "192.168.30.1", 4028, fixture("avalon/avalon-q-summary.json"),
                              fixture("avalon/avalon-q-stats.json"), fixture("avalon/avalon-q-pools.json"));
  EXPECT_EQ(r["type"], "avalon");
  EXPECT_EQ(r["model"], "Avalon Q");  // "MM ID0:Summary" holds the module text on this firmware
  EXPECT_EQ(r["hashrate_ths"], 44.54);  // "MHS 5s" is 0.00 while idle: the average is used
  EXPECT_EQ(r["hashrate_avg_ths"], 44.54);
  EXPECT_EQ(r["uptime_s"], 37714);
  EXPECT_EQ(r["accepted"], 890);
  EXPECT_EQ(r["rejected"], 2);
  EXPECT_EQ(r["temp_c"], 0.0);  // no MTmax item
  EXPECT_EQ(r["fans_rpm"], Json::array());
  ASSERT_EQ(r["boards"].size(), 1u);
  EXPECT_EQ(r["boards"][0]["hashrate_ths"], 44.5);
  EXPECT_EQ(r["power_w"], 1314);
  EXPECT_EQ(r["efficiency_jth"], 29.5);
  EXPECT_EQ(r["nominal_ths"], 44.5);
  EXPECT_EQ(r["pool"], "stratum+tcp://pool.example.com:4444");
  EXPECT_EQ(r["worker"], "worker1");
  EXPECT_EQ(r["pools"][0]["diff"], "368550176.0");
}

TEST(Avalon, RealA1246Stats) {
  const Json r = parse_avalon("A1246", "192.168.30.2", 4028, nullptr, fixture("avalon/avalon-1246-stats.json"), nullptr);
  EXPECT_EQ(r["model"], "Avalon 1246");
  EXPECT_EQ(r["temp_c"], 77.0);
  EXPECT_EQ(r["fans_rpm"], J("[5344, 5392, 5349, 5309]"));
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{26.91, 26.03, 26.72}));
  EXPECT_EQ(board_numbers(r, "chip_temp_c"), (std::vector<double>{77.0, 77.0, 76.0}));
  EXPECT_EQ(r["hashrate_ths"], 0.0);  // no summary
  EXPECT_EQ(r["power_w"], 0);
  EXPECT_EQ(r["nominal_ths"], 90.0);  // the catalog's "A1246"
  EXPECT_EQ(r["pool"], "");
}

TEST(Avalon, RealA1566StatsAndPools) {
  const Json r = parse_avalon("A1566", "192.168.30.3", 4028, nullptr, fixture("avalon/avalon-1566-15-194-stats.json"),
                              fixture("avalon/avalon-1566-15-194-pools.json"));
  // This firmware's Ver starts with the model code "15-194": the model reads "Avalon 15".
  EXPECT_EQ(r["model"], "Avalon 15");
  EXPECT_EQ(r["temp_c"], 78.0);
  EXPECT_EQ(r["fans_rpm"], J("[4275, 4282]"));
  EXPECT_EQ(board_numbers(r, "hashrate_ths"), (std::vector<double>{59.46, 61.41, 63.14}));
  EXPECT_EQ(board_numbers(r, "pcb_temp_c"), (std::vector<double>{77.0, 78.0, 77.0}));
  EXPECT_EQ(r["pool"], "stratum+tcp://stratum.pool.io:3333");
  EXPECT_EQ(r["worker"], "pool_username.real_worker");
  EXPECT_EQ(r["pools"].size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Robustness: any reply shape gives a finalised record

const std::vector<const char*> kHostileReplies = {
    "null", "\"\"", "42", "[]", "{}", "true", "[{\"SUMMARY\": []}]",
    R"({"SUMMARY": "x"})",
    R"({"SUMMARY": [1, "a", null]})",
    R"({"SUMMARY": {"GHS 5s": 1}})",
    R"({"STATS": [1, "a", null]})",
    R"({"STATS": "x", "POOLS": 5, "DEVS": {}, "VERSION": {}})",
    R"({"Msg": "x"})",
    R"({"Msg": {"SUMMARY": 3, "POOLS": [null]}})",
    R"({"Msg": [1, {"MM ID0": null}]})",
    R"({"SUMMARY": [{"GHS 5s": "abc", "MHS 5s": [1], "Elapsed": "12x", "Accepted": {}, "Power": "3e2",
                     "Fan Speed In": "NaN", "Chip Temp Max": "inf", "Type": 5, "Env Temp": true}]})",
    R"({"SUMMARY": [{"GHS 5s": 1e308, "MHS av": -1e308, "Elapsed": 1e300, "Accepted": -1e300,
                     "Power": 1.7e308, "Fan Speed Out": 1e300, "Temperature": 1e308}]})",
    R"({"SUMMARY": [{"GHS 5s": 18446744073709551615, "Elapsed": 18446744073709551615, "Power": -5}]})",
    R"({"POOLS": [null, 1, {"URL": 5, "User": [1], "Accepted": "1e400", "Rejected": 1e300, "Stratum Active": {},
                   "Status": null, "Difficulty Accepted": [0]}]})",
    R"({"STATS": [{"Type": ["x"], "temp1": "hot", "fan1": [], "chain_rate1": {}, "chain_rate99999999999999999999": 5,
                   "chain_rate3": 1e308, "temp_chip3": "x", "MM ID0": 5, "MM ID1": {"a": 1},
                   "MM ID2": "MGHS[a b -1 1e400] MTmax[x -3 1e999] Fan1[-5] Fan2[1e300] Ver[] Ver[-x]"}]})",
    R"({"DEVS": [null, {"MHS 5s": "1e5", "Chip Temp Max": "x", "PCB Temp": []}, 3]})",
    R"({"VERSION": {"Type": "x"}})",
};

void expect_finalised(const Json& r, const char* type, const std::string& context) {
  ASSERT_TRUE(r.is_object()) << context;
  EXPECT_EQ(r["type"], type) << context;
  EXPECT_EQ(r["online"], true) << context;
  EXPECT_TRUE(r.contains("nominal_ths")) << context;
  EXPECT_TRUE(r["hashrate_ths"].is_number_float()) << context;
  EXPECT_TRUE(r["power_w"].is_number_integer()) << context;
  EXPECT_TRUE(r["uptime_s"].is_number_integer()) << context;
  EXPECT_TRUE(r["fans_rpm"].is_array()) << context;
  EXPECT_TRUE(r["boards"].is_array()) << context;
  EXPECT_FALSE(dump_json(r).empty()) << context;
}

TEST(Robustness, EveryReaderFinalisesWhateverTheReplies) {
  using Reader = std::function<Json(const Json&)>;
  struct Slot {
    const char* name;
    const char* type;
    Reader read;
  };
  const Json ok_summary = J(R"({"SUMMARY": [{"GHS 5s": 1000}]})");
  const std::vector<Slot> slots = {
      {"stock summary", "antminer", [](const Json& v) { return parse_antminer_stock("m", "i", 4028, v, v, v); }},
      {"stock stats", "antminer",
       [&](const Json& v) { return parse_antminer_stock("m", "i", 4028, ok_summary, v, nullptr); }},
      {"stock pools", "antminer",
       [&](const Json& v) { return parse_antminer_stock("m", "i", 4028, ok_summary, nullptr, v); }},
      {"whatsminer all", "whatsminer", [](const Json& v) { return parse_whatsminer("m", "i", 4028, v, v, v, v); }},
      {"whatsminer devs", "whatsminer",
       [&](const Json& v) { return parse_whatsminer("m", "i", 4028, ok_summary, nullptr, v, nullptr); }},
      {"avalon all", "avalon", [](const Json& v) { return parse_avalon("m", "i", 4028, v, v, v); }},
      {"avalon stats", "avalon", [&](const Json& v) { return parse_avalon("m", "i", 4028, ok_summary, v, nullptr); }},
  };
  for (const auto& slot : slots) {
    for (const char* reply : kHostileReplies) {
      const std::string context = std::string(slot.name) + " <- " + reply;
      Json r;
      ASSERT_NO_THROW(r = slot.read(J(reply))) << context;
      expect_finalised(r, slot.type, context);
    }
  }
}

// What a reader makes of a reply, as text: the record without its time, or the error.
std::string outcome(const std::function<Json()>& read) {
  try {
    Json record = read();
    record.erase("last_update");
    return dump_json(record);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The routes read the "stats", "devs", "pools" and "version" replies with only the row members their
// readers read. Whatever the reply (every capture of every family, every hostile
// shape), the records must be those of the whole reply.
TEST(ReadMembers, RepliesPrunedToTheReadMembersGiveTheSameRecords) {
  std::vector<std::pair<std::string, std::string>> replies;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KORVANE_FIXTURES)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "golden") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    replies.emplace_back(entry.path().filename().string(), text.str());
  }
  ASSERT_GT(replies.size(), 20u);
  for (const char* hostile : kHostileReplies) replies.emplace_back(hostile, hostile);

  // Each reader that takes a pruned reply, and the filter its route reads that reply with.
  struct PrunedRead {
    const char* as;
    RowMemberFilter filter;
    std::function<Json(const Json&)> read;
  };
  const Json summary = J(R"({"SUMMARY": [{"GHS 5s": 1000}]})");
  const std::vector<PrunedRead> reads = {
      {"stats", is_read_antminer_stats_member,
       [&](const Json& r) { return parse_antminer_stock("m", "i", 4028, summary, r, nullptr); }},
      {"Avalon stats", is_read_avalon_stats_member,
       [&](const Json& r) { return parse_avalon("m", "i", 4028, summary, r, nullptr); }},
      {"Whatsminer devs", is_read_devs_member,
       [&](const Json& r) { return parse_whatsminer("m", "i", 4028, summary, nullptr, r, nullptr); }},
      {"pools", is_read_pools_member,
       [&](const Json& r) { return parse_antminer_stock("m", "i", 4028, summary, nullptr, r); }},
      {"Whatsminer pools", is_read_pools_member,
       [&](const Json& r) { return parse_whatsminer("m", "i", 4028, summary, r, nullptr, nullptr); }},
      {"Avalon pools", is_read_pools_member,
       [&](const Json& r) { return parse_avalon("m", "i", 4028, summary, nullptr, r); }},
      {"Braiins OS pools", is_read_pools_member,
       [&](const Json& r) { return braiins::parse_braiins("m", "i", 4028, summary, r, nullptr, nullptr, {}); }},
      {"Braiins OS version", braiins::is_read_braiins_version_member,
       [&](const Json& r) { return Json(braiins::is_braiins(r)); }},
  };
  for (const auto& [name, text] : replies) {
    const Json whole = parse_socket_reply(text);
    for (const auto& read : reads) {
      const Json pruned = parse_socket_reply(text, read.filter);
      EXPECT_EQ(outcome([&] { return read.read(pruned); }), outcome([&] { return read.read(whole); }))
          << name << " as " << read.as;
    }
  }
}

TEST(Robustness, HugeAndTextValuesStayBounded) {
  const Json r = parse_whatsminer(
      "m", "i", 4028,
      J(R"({"SUMMARY": [{"MHS 5s": 1e308, "Elapsed": 1e300, "Power": 1.7e308, "Fan Speed In": 1e300}]})"), nullptr,
      nullptr, nullptr);
  EXPECT_DOUBLE_EQ(r["hashrate_ths"].get<double>(), 1e302);
  EXPECT_EQ(r["uptime_s"], LLONG_MAX);
  EXPECT_EQ(r["power_w"], LLONG_MAX);
  EXPECT_EQ(r["fans_rpm"], Json::array({LLONG_MAX}));

  const Json texts = parse_antminer_stock("m", "i", 4028, J(R"({"SUMMARY": [{"GHS 5s": " 13500 ", "Elapsed": "3600",
                                                                              "Accepted": "10.7"}]})"),
                                          nullptr, nullptr);
  EXPECT_EQ(texts["hashrate_ths"], 13.5);
  EXPECT_EQ(texts["uptime_s"], 3600);
  EXPECT_EQ(texts["accepted"], 10);
}

}  // namespace
}  // namespace korvane::miners
