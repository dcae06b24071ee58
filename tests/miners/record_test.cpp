#include "miners/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::miners {
namespace {

Json J(const char* text) { return Json::parse(text); }

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kBaseKeys = {
    "name",         "ip",          "port",           "type",        "online",          "error",
    "last_update",  "model",       "hashrate_ths",   "hashrate_avg_ths", "hashrate_rt", "hashrate_avg",
    "hashrate_unit", "power_w",    "power_estimated", "efficiency_jth", "voltage_v",    "current_a",
    "volt_source",  "temp_c",      "temp_chip",      "temp_pcb",    "env_temp_c",      "fans_rpm",
    "fans",         "boards",      "cooling_mode",   "cooling_inferred", "uptime_s",   "uptime",
    "accepted",     "rejected",    "hw_errors",      "pool",        "worker",          "pool_url",
    "pool_user",    "pool_status",
};

TEST(BaseRecord, HasTheBaseKeysInOrderWithTheirTypes) {
  const Json r = base_record("S19-01", "192.168.1.10", 4028, "antminer");
  EXPECT_EQ(keys_of(r), kBaseKeys);
  // Float fields carry a fraction part, integer fields do not.
  for (const char* k : {"hashrate_ths", "hashrate_avg_ths", "hashrate_rt", "hashrate_avg", "temp_c", "temp_chip",
                        "temp_pcb", "env_temp_c"}) {
    EXPECT_TRUE(r[k].is_number_float()) << k;
  }
  for (const char* k : {"port", "power_w", "uptime_s", "uptime", "accepted", "rejected", "hw_errors"}) {
    EXPECT_TRUE(r[k].is_number_integer()) << k;
  }
  const std::string text = dump_json(r);
  EXPECT_NE(text.find(R"("hashrate_ths":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("power_w":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("efficiency_jth":null,)"), std::string::npos) << text;
  EXPECT_EQ(r["online"], true);
  EXPECT_EQ(r["hashrate_unit"], "TH/s");
  EXPECT_EQ(r["cooling_mode"], "air");
  EXPECT_EQ(r["pool_status"], "Alive");
}

TEST(OfflineRecord, IsACompleteUnfinalisedRecord) {
  const Json r = offline_record("W1", "10.0.0.5", 4029, "whatsminer", "Sem resposta na porta 4028");
  EXPECT_EQ(keys_of(r), kBaseKeys);
  EXPECT_EQ(r["online"], false);
  EXPECT_EQ(r["error"], "Sem resposta na porta 4028");
  EXPECT_EQ(r["port"], 4029);
  EXPECT_FALSE(r.contains("nominal_ths"));
  EXPECT_EQ(r["cooling_mode"], "air");
}

TEST(NormalizeHashrate, ScalesByMagnitudeToTerahashes) {
  struct Case {
    Json value;
    double expected;
  };
  const std::vector<Case> cases = {
      {-5, 0.0},          {"abc", 0.0},           {nullptr, 0.0},      {0, 0.0},
      {1000, 1000.0},     {1000.5, 1.0},          {13500, 13.5},       {"13500.5", 13.501},
      {1000000, 1000.0},  {1000001, 1.0},         {95000000, 95.0},    {" 110.5 ", 110.5},
      {110566.89, 110.567}, {0.0004, 0.0},        {true, 1.0},         {1e300, 1e294},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hashrate(c.value), c.expected) << c.value.dump();
}

TEST(PickHashrate, FirstKeyAboveZeroWins) {
  const Json summary = J(R"({"GHS 5s": "0", "MHS 5s": 104000000, "GHS av": 99000})");
  EXPECT_EQ(pick_hashrate(summary, {"GHS 5s", "MHS 5s", "GHS av"}), 104.0);
  EXPECT_EQ(pick_hashrate(summary, {"GHS av", "MHS 5s"}), 99.0);
  EXPECT_EQ(pick_hashrate(summary, {"GHS 5s", "Missing"}), 0.0);
  EXPECT_EQ(pick_hashrate(J("[1, 2]"), {"GHS 5s"}), 0.0);

  const auto [live, avg, unit] = pick_hashrate(J("13500"), J("\"95000000\""), "GH/s");
  EXPECT_EQ(live, 13.5);
  EXPECT_EQ(avg, 95.0);
  EXPECT_EQ(unit, "TH/s");
}

TEST(Catalogs, KeepEveryRow) {
  EXPECT_EQ(EFFICIENCY_WTH().size(), 30u);
  EXPECT_EQ(NOMINAL_CATALOG().size(), 40u);
  EXPECT_EQ(EFFICIENCY_WTH().front().first, "S21 XP");
  EXPECT_EQ(EFFICIENCY_WTH().back().first, "A1166");
  EXPECT_EQ(NOMINAL_CATALOG().front().first, "S21 XP HYDRO");
  EXPECT_EQ(NOMINAL_CATALOG().back().first, "A1246");
}

TEST(EstimatePower, FirstEfficiencyKeyInTableOrder) {
  struct Case {
    const char* model;
    double ths;
    long long watts;
  };
  const std::vector<Case> cases = {
      {"Antminer S19j Pro", 100.0, 2950},    // "S19J PRO" 29.5
      {"WhatsMiner M30S+", 100.0, 3400},     // "M30S+" 34.0 (before "M30S")
      {"WhatsMiner M30S++_VH40", 100.0, 3100},
      {"Avalon 1246", 100.0, 3800},          // also looked up as "A1246"
      {"Avalon 1246", 90.0, 3420},
      {"Avalon 1166pro", 100.0, 4200},       // "A1166"
      {"Avalon 1566", 100.0, 1850},
      {"avalon1346", 100.0, 3000},
      {"Avalon 15", 100.0, 2950},            // no catalog row: generic
      {"Avalon Q", 100.0, 2950},
      {"AvalonMiner", 100.0, 2950},
      {"ANTMINER S19 XP HYD", 100.0, 2150},  // "S19 XP" 21.5
      {"antminer s21 xp", 10.0, 135},        // case-insensitive
      {"Antminer S19K Pro", 10.0, 230},      // "S19K PRO" comes before "S19"
      {"Antminer S19j Pro+", 10.0, 275},
      {"AvalonMiner A1566", 100.0, 1850},
      {"", 100.0, 2950},
      {"Antminer S19 Pro", 110.567, 3262},   // 3261.7265 rounds up
      {"Antminer S19", 0.0, 0},
      {"Antminer S19", -5.0, 0},
      {"unknown", 0.1, 3},                   // 2.95
      {"Avalon A1566", 1.0, 18},             // 18.5: tie to even
      {"Avalon A1566", 3.0, 56},             // 55.5: tie to even
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_power(c.model, c.ths), c.watts) << c.model << " " << c.ths;
}

TEST(DetermineNominal, LongestCatalogKeyFirst) {
  struct Case {
    const char* model;
    double ths;
    double nominal;
  };
  const std::vector<Case> cases = {
      {"ANTMINER S19 XP HYD", 0.0, 255.0},    // "S19 XP HYD" wins over "S19 XP"
      {"Antminer S21 XP Hydro", 0.0, 473.0},
      {"Antminer S21 Hydro", 0.0, 335.0},
      {"Antminer S19 Pro+ Hyd.", 0.0, 198.0},
      {"Antminer S19j Pro+", 0.0, 120.0},
      {"Antminer S19j Pro", 0.0, 104.0},      // before "S19J" and "S19"
      {"Antminer S19j", 0.0, 90.0},
      {"Antminer S19", 0.0, 95.0},
      {"Antminer S21 Pro", 0.0, 234.0},
      {"WhatsMiner M63S", 0.0, 390.0},
      {"WhatsMiner M63", 0.0, 334.0},
      {"WhatsMiner M53S++", 0.0, 320.0},
      {"WhatsMiner M30S++", 0.0, 112.0},
      {"WhatsMiner M31S+", 0.0, 80.0},
      {"WhatsMiner M60S", 0.0, 186.0},
      {"AvalonMiner A1246", 0.0, 90.0},
      {"Avalon 1246", 93.46, 90.0},          // also looked up as "A1246"
      {"Avalon 1566", 0.0, 185.0},
      {"Avalon 1166pro", 93.46, 93.5},       // no nominal row for "A1166": measured, 1 decimal
      {"Avalon 15", 0.0, 100.0},
      {"Unknown", 0.0, 100.0},
      {"", -3.0, 100.0},
  };
  for (const auto& c : cases) EXPECT_EQ(determine_nominal(c.model, c.ths), c.nominal) << c.model;
}

Json filled(const char* patch) {
  Json r = base_record("m", "10.0.0.1", 4028, "antminer");
  const Json changes = J(patch);
  for (auto it = changes.begin(); it != changes.end(); ++it) r[it.key()] = it.value();
  return r;
}

TEST(Finalize, DerivesElectricalValuesFromPower) {
  Json r = filled(R"({"hashrate_ths": 100.0, "power_w": 3250})");
  finalize_record(r);
  EXPECT_EQ(r["voltage_v"], 230.0);
  EXPECT_EQ(r["volt_source"], "230V nominal");
  EXPECT_EQ(r["current_a"], 14.1);
  EXPECT_EQ(r["efficiency_jth"], 32.5);

  Json no_power = filled(R"({"hashrate_ths": 100.0})");
  finalize_record(no_power);
  EXPECT_TRUE(no_power["voltage_v"].is_null());
  EXPECT_TRUE(no_power["current_a"].is_null());
  EXPECT_TRUE(no_power["efficiency_jth"].is_null());
  EXPECT_TRUE(no_power["volt_source"].is_null());

  Json no_hashrate = filled(R"({"power_w": 460, "voltage_v": 220.0})");
  finalize_record(no_hashrate);
  EXPECT_EQ(no_hashrate["current_a"], 2.1);
  EXPECT_TRUE(no_hashrate["volt_source"].is_null());
  EXPECT_TRUE(no_hashrate["efficiency_jth"].is_null());

  // A supply voltage that cannot divide falls back to the grid voltage instead of infinity.
  Json bad_volts = filled(R"({"power_w": 2300, "voltage_v": "0"})");
  finalize_record(bad_volts);
  EXPECT_EQ(bad_volts["current_a"], 10.0);
}

TEST(Finalize, HashrateFallbacksAndMirrors) {
  Json r = filled(R"({"hashrate_ths": 0.0, "hashrate_rt": 0, "hashrate_avg_ths": 50.5})");
  finalize_record(r);
  EXPECT_EQ(r["hashrate_ths"], 50.5);
  EXPECT_EQ(r["hashrate_rt"], 50.5);
  EXPECT_EQ(r["hashrate_avg"], 50.5);

  // "hashrate_ths, else hashrate_rt, else hashrate_avg_ths" reads each as a number first.
  Json zero_text = filled(R"({"hashrate_ths": "0", "hashrate_rt": "0.0", "hashrate_avg_ths": 50.5})");
  finalize_record(zero_text);
  EXPECT_EQ(zero_text["hashrate_ths"], 50.5);
  EXPECT_EQ(zero_text["efficiency_jth"], nullptr);

  Json avg_text = filled(R"({"hashrate_ths": "90", "hashrate_avg_ths": 0.0, "hashrate_avg": "42.5"})");
  finalize_record(avg_text);
  EXPECT_EQ(avg_text["hashrate_ths"], 90.0);
  EXPECT_TRUE(avg_text["hashrate_ths"].is_number_float());
  EXPECT_EQ(avg_text["hashrate_avg_ths"], 42.5);
  EXPECT_EQ(avg_text["hashrate_avg"], 42.5);

  Json avg_from_live = filled(R"({"hashrate_ths": 90.0, "hashrate_avg": "abc"})");
  finalize_record(avg_from_live);
  EXPECT_EQ(avg_from_live["hashrate_avg_ths"], 90.0);

  Json mirrors = filled(R"({"uptime": 3600, "pool_url": "stratum+tcp://p:3333", "pool_user": "acc.w1",
                            "temp_chip": "71.5", "fans": [5000, 5100]})");
  finalize_record(mirrors);
  EXPECT_EQ(mirrors["uptime_s"], 3600);
  EXPECT_EQ(mirrors["pool"], "stratum+tcp://p:3333");
  EXPECT_EQ(mirrors["worker"], "acc.w1");
  EXPECT_EQ(mirrors["temp_c"], 71.5);
  EXPECT_EQ(mirrors["fans_rpm"], J("[5000, 5100]"));
  EXPECT_EQ(mirrors["cooling_mode"], "air");

  Json reverse = filled(R"({"uptime_s": 7200.9, "pool": "stratum+tcp://q:1", "worker": "w", "temp_c": 60.0,
                            "fans_rpm": [4000]})");
  finalize_record(reverse);
  EXPECT_EQ(reverse["uptime"], 7200);
  EXPECT_TRUE(reverse["uptime"].is_number_integer());
  EXPECT_EQ(reverse["pool_url"], "stratum+tcp://q:1");
  EXPECT_EQ(reverse["pool_user"], "w");
  EXPECT_EQ(reverse["temp_chip"], 60.0);
  EXPECT_EQ(reverse["fans"], J("[4000]"));
}

TEST(Finalize, CoolingModeFromTheFans) {
  struct Case {
    const char* patch;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {R"({"fans_rpm": [0, 0]})", "immersion"},
      {R"({"fans_rpm": []})", "immersion"},
      {R"({"fans_rpm": [0, 3000]})", "air"},
      {R"({"fans_rpm": ["0", 0.4]})", "immersion"},
      {R"({"fans_rpm": [0, 0], "online": false})", "air"},
      {R"({"fans_rpm": [], "online": false, "cooling_mode": ""})", "air"},
      {R"({"fans_rpm": [5000], "cooling_mode": ""})", "air"},
      {R"({"fans_rpm": [5000], "cooling_mode": "immersion"})", "immersion"},
  };
  for (const auto& c : cases) {
    Json r = filled(c.patch);
    finalize_record(r);
    EXPECT_EQ(r["cooling_mode"], c.mode) << c.patch;
  }
}

TEST(Finalize, AddsNominalLastAndKeepsFieldTypes) {
  Json r = filled(R"({"model": "Antminer S19j Pro", "hashrate_ths": 0.0})");
  finalize_record(r);
  std::vector<std::string> expected = kBaseKeys;
  expected.push_back("nominal_ths");
  EXPECT_EQ(keys_of(r), expected);
  EXPECT_EQ(r["nominal_ths"], 104.0);
  EXPECT_TRUE(r["hashrate_avg"].is_number_float());

  Json no_model = filled(R"({"hashrate_ths": 93.46})");
  no_model.erase("model");
  finalize_record(no_model);
  EXPECT_EQ(no_model["nominal_ths"], 93.5);

  const std::string text = dump_json(r);
  EXPECT_NE(text.find(R"("hashrate_ths":0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nominal_ths":104.0})"), std::string::npos) << text;
}

TEST(Finalize, CompletesAReaderRecordMissingBaseKeys) {
  // A reader-built record without some base keys still finalises without throwing.
  Json r = J(R"({"online": true, "hashrate_avg": 12.0, "fans": [1000]})");
  finalize_record(r);
  EXPECT_EQ(r["hashrate_ths"], 0.0);
  EXPECT_EQ(r["hashrate_avg_ths"], 12.0);
  EXPECT_EQ(r["hashrate_avg"], 12.0);
  EXPECT_EQ(r["fans_rpm"], J("[1000]"));
  EXPECT_EQ(r["cooling_mode"], "air");
  EXPECT_EQ(r["nominal_ths"], 100.0);
}

}  // namespace
}  // namespace korvane::miners
