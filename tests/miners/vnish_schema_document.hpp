// The VNish /api/v1/summary document the reader tests read.
#pragma once

#include "core/json.hpp"

namespace korvane::miners {

// A realistic /api/v1/summary document of an S19 XP, built from the AntmMinerStats
// schema of the firmware's OpenAPI document (tests/fixtures/vnish/vnish-1.2.6-openapi-
// schema.json; no real capture of the web API is available). Readings follow the cgminer
// captures of the same machine model. hr_* are GH/s, the deprecated instant/average
// hashrates MH/s, as the schema describes them.
inline Json schema_summary() {
  auto chain = [](int id, double rate, int pcb_max, int chip_max) {
    return Json{{"id", id},
                {"frequency", 490.82},
                {"voltage", 12625},
                {"power_consumption", 1003},
                {"hashrate_ideal", 48267.06},
                {"hashrate_rt", rate},
                {"hashrate_percentage", 97.4},
                {"hr_error", 0.0},
                {"hw_errors", 0},
                {"pcb_temp", {{"min", 37}, {"max", pcb_max}}},
                {"chip_temp", {{"min", 52}, {"max", chip_max}}},
                {"chip_statuses", {{"red", 0}, {"orange", 0}, {"grey", 0}}},
                {"status", {{"state", "mining"}, {"description", nullptr}}}};
  };
  auto fan = [](int id, int rpm) { return Json{{"id", id}, {"rpm", rpm}, {"status", "ok"}, {"max_rpm", 6000}}; };
  auto pool = [](int id, const char* url, const char* status, int accepted) {
    return Json{{"id", id},          {"url", url},         {"pool_type", "UserPool"}, {"user", "divcr1"},
                {"status", status},  {"asic_boost", true}, {"diff", "524K"},          {"accepted", accepted},
                {"rejected", 12},    {"stale", 54},        {"ls_diff", 524288.0},     {"ls_time", "0:00:27"},
                {"diffa", 1.0e10},   {"ping", 31}};
  };
  Json miner = {
      {"miner_status", {{"miner_state", "mining"}, {"miner_state_time", 331311}}},
      {"miner_type", "Antminer S19 XP (Vnish 1.2.6)"},
      {"hr_stock", 141000.0},
      {"average_hashrate", 142562480.0},
      {"instant_hashrate", 140258580.0},
      {"hr_realtime", 140258.58},
      {"hr_nominal", 144399.77},
      {"hr_average", 142562.48},
      {"pcb_temp", {{"min", 35}, {"max", 60}}},
      {"chip_temp", {{"min", 50}, {"max", 75}}},
      {"power_consumption", 3010},
      {"power_usage", 21},
      {"power_efficiency", 21.46},
      {"hw_errors_percent", 0.5332},
      {"hr_error", 0.0},
      {"hw_errors", 8004},
      {"devfee_percent", 2.8},
      {"devfee", 3.93},
      {"pools", {pool(0, "stratum+tcp://eu.ss.btc.com:1800", "working", 19335),
                 pool(1, "stratum+tcp://eu.ss.btc.com:443", "offline", 0)}},
      {"cooling",
       {{"fan_num", 4},
        {"fans", {fan(0, 2790), fan(1, 2850), fan(2, 2940), fan(3, 2910)}},
        {"settings", {{"mode", {{"name", "auto"}, {"param", 60}}}}},
        {"fan_duty", 25}}},
      {"chains", {chain(1, 47016.68, 60, 75), chain(2, 47262.92, 57, 72), chain(3, 45978.98, 59, 74)}},
      {"found_blocks", 0},
      {"best_share", 11482220369LL}};
  return Json{{"miner", miner}};
}

}  // namespace korvane::miners
