// Reply texts of the simulated firmware families, shaped after replies captured from real
// machines: stock Antminer (bmminer), Whatsminer (btminer, keys sorted) and Avalon
// (cgminer 4.11 with the packed "MM ID" module text).
#include "minersim/replies.hpp"

#include "core/values.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace korvane::minersim {

namespace {

constexpr std::string_view WHEN_TOKEN = "@@WHEN@@";
constexpr std::string_view ELAPSED_TOKEN = "@@ELAPSED@@";

const Json WHEN(std::string{WHEN_TOKEN});
const Json ELAPSED(std::string{ELAPSED_TOKEN});

double round2(double v) { return std::stod(fixed2(v)); }
long long as_int(double v) { return std::llround(v); }

// What every family reports, derived once from the resolved machine.
struct Figures {
  double ths = 0;
  std::vector<double> board_ths;
  std::vector<double> chip;  // chip temperature per board
  double chip_max = 0;
  double chip_min = 0;
  double chip_avg = 0;
  std::int64_t accepted = 0, rejected = 0, hw = 0, elapsed = 0;
  double diff = 0;  // share difficulty
};

Figures figures_of(const SimMachine& m) {
  Figures f;
  f.ths = m.hashrate_ths;
  const auto n = static_cast<std::size_t>(m.boards);
  std::vector<double> weights;
  for (std::size_t i = 0; i < n; ++i) weights.push_back(1.0 + 0.01 * (static_cast<double>(i % 3) - 1.0));
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  for (double w : weights) f.board_ths.push_back(f.ths * w / total);
  f.chip = m.temps;
  f.chip_max = *std::max_element(f.chip.begin(), f.chip.end());
  f.chip_min = *std::min_element(f.chip.begin(), f.chip.end());
  f.chip_avg = std::accumulate(f.chip.begin(), f.chip.end(), 0.0) / static_cast<double>(f.chip.size());
  f.accepted = m.accepted;
  f.rejected = m.rejected;
  f.hw = m.hw_errors;
  f.elapsed = m.elapsed_s;
  f.diff = 524288.0;
  return f;
}

double percent(double part, double whole) { return whole > 0 ? round2(100.0 * part / whole) : 0.0; }

std::string stratum_host(const std::string& url) {
  std::string_view s = url;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (auto p = s.find_first_of(":/"); p != std::string_view::npos) s = s.substr(0, p);
  return std::string(s);
}

std::size_t active_pool(const SimMachine& m) {
  for (std::size_t i = 0; i < m.pools.size(); ++i)
    if (m.pools[i].status == "Alive") return i;
  return 0;
}

Json status_block(const std::string& description, int code, const std::string& msg) {
  return Json{{"STATUS", "S"}, {"When", WHEN}, {"Code", code}, {"Msg", msg}, {"Description", description}};
}

Json envelope(const std::string& description, int code, const std::string& msg, const char* section, Json list) {
  Json out = Json::object();
  out["STATUS"] = Json::array({status_block(description, code, msg)});
  out[section] = std::move(list);
  out["id"] = 1;
  return out;
}

// ---- stock Antminer (bmminer) ------------------------------------------------------

constexpr const char* BMMINER = "bmminer 1.0.0";

std::string miner_id(const SimMachine& m) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : m.ip) h = (h ^ c) * 1099511628211ull;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string dashed(int a, int b, int c, int d) {
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c) + "-" + std::to_string(d);
}

Json antminer_summary(const SimMachine& m, const Figures& f) {
  const double ghs = f.ths * 1000.0;
  Json s = Json::object();
  s["Elapsed"] = ELAPSED;
  s["GHS 5s"] = fixed2(ghs);  // bmminer prints this one as a text
  s["GHS av"] = round2(ghs);
  s["GHS 30m"] = round2(ghs);
  s["Found Blocks"] = 0;
  s["Getworks"] = f.elapsed / 13;
  s["Accepted"] = f.accepted;
  s["Rejected"] = f.rejected;
  s["Hardware Errors"] = f.hw;
  s["Utility"] = round2(60.0 * static_cast<double>(f.accepted) / static_cast<double>(f.elapsed));
  s["Discarded"] = f.accepted * 1100;
  s["Stale"] = 1;
  s["Get Failures"] = 0;
  s["Local Work"] = f.accepted * 1117;
  s["Remote Failures"] = 0;
  s["Network Blocks"] = f.elapsed / 600;
  s["Total MH"] = std::round(ghs * 1000.0 * static_cast<double>(f.elapsed));
  s["Work Utility"] = round2(ghs * 13.9);
  s["Difficulty Accepted"] = static_cast<double>(f.accepted) * f.diff;
  s["Difficulty Rejected"] = static_cast<double>(f.rejected) * f.diff;
  s["Difficulty Stale"] = 0.0;
  s["Best Share"] = 12904207043LL;
  s["Device Hardware%"] = 0.0;
  s["Device Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Stale%"] = 0.0;
  s["Last getwork"] = WHEN;
  return envelope(BMMINER, 11, "Summary", "SUMMARY", Json::array({s}));
}

Json antminer_version_block(const SimMachine& m, bool with_api) {
  Json v = Json::object();
  v["BMMiner"] = "1.0.0";
  if (with_api) v["API"] = "3.1";
  v["Miner"] = "49.0.1.3";
  v["CompileTime"] = "Tue Dec  6 16:12:30 CST 2022";
  v["Type"] = m.model;
  return v;
}

Json antminer_stats(const SimMachine& m, const Figures& f) {
  const double ghs = f.ths * 1000.0;
  const std::size_t n = f.chip.size();
  Json d = Json::object();
  d["STATS"] = 0;
  d["ID"] = "BTM_SOC0";
  d["Elapsed"] = ELAPSED;
  d["Calls"] = 0;
  d["Wait"] = 0;
  d["Max"] = 0;
  d["Min"] = 99999999;
  d["GHS 5s"] = round2(ghs);
  d["GHS av"] = round2(ghs);
  d["rate_30m"] = round2(ghs);
  d["Mode"] = 2;
  d["miner_count"] = n;
  d["frequency"] = 525;
  d["fan_num"] = m.fans.size();
  for (std::size_t i = 0; i < m.fans.size(); ++i) d["fan" + std::to_string(i + 1)] = m.fans[i];
  d["temp_num"] = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = std::to_string(i + 1);
    d["temp" + k] = as_int(f.chip[i]) - 5;  // board (PCB) temperature
    d["temp2_" + k] = as_int(f.chip[i]);    // chip temperature
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int p = static_cast<int>(as_int(f.chip[i])) - 5;
    d["temp_pcb" + std::to_string(i + 1)] = dashed(p, p - 27, p - 8, p - 7);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(as_int(f.chip[i]));
    d["temp_chip" + std::to_string(i + 1)] = dashed(c, c - 27, c - 8, c - 7);
  }
  d["total_rateideal"] = round2(ghs);
  d["rate_unit"] = "GH";
  d["total_freqavg"] = 525;
  d["total_acn"] = 126 * n;
  d["total rate"] = round2(ghs);
  d["temp_max"] = 0;
  d["no_matching_work"] = f.hw;
  for (std::size_t i = 0; i < n; ++i) d["chain_acn" + std::to_string(i + 1)] = 126;
  for (std::size_t i = 0; i < n; ++i)
    d["chain_hw" + std::to_string(i + 1)] = f.hw / static_cast<std::int64_t>(n);
  for (std::size_t i = 0; i < n; ++i) d["chain_rate" + std::to_string(i + 1)] = fixed2(f.board_ths[i] * 1000.0);
  for (std::size_t i = 0; i < n; ++i) d["freq" + std::to_string(i + 1)] = 525;
  d["miner_version"] = "49.0.1.3";
  d["miner_id"] = miner_id(m);
  return envelope(BMMINER, 70, "CGMiner stats", "STATS", Json::array({antminer_version_block(m, false), d}));
}

Json antminer_devs(const SimMachine& m, const Figures& f) {
  Json d = Json::object();
  d["ASC"] = 0;
  d["Name"] = "BTM_SOC";
  d["ID"] = 0;
  d["Enabled"] = "Y";
  d["Status"] = "Alive";
  d["Temperature"] = 0.0;
  d["MHS av"] = 0.0;
  d["MHS 5s"] = 0.0;
  d["Accepted"] = f.accepted;
  d["Rejected"] = f.rejected;
  d["Hardware Errors"] = 0;
  d["Utility"] = 0.0;
  d["Last Share Pool"] = 0;
  d["Last Share Time"] = WHEN;
  d["Total MH"] = 0.0;
  d["Diff1 Work"] = 0;
  d["Difficulty Accepted"] = static_cast<double>(f.accepted) * f.diff;
  d["Difficulty Rejected"] = static_cast<double>(f.rejected) * f.diff;
  d["Last Share Difficulty"] = f.diff;
  d["Last Valid Work"] = WHEN;
  d["Device Hardware%"] = 0.0;
  d["Device Rejected%"] = 0.0;
  d["Device Elapsed"] = ELAPSED;
  return envelope(BMMINER, 9, "1 ASC(s)", "DEVS", Json::array({d}));
}

// cgminer's pool rows (Antminer and Avalon share the order).
Json cgminer_pools(const SimMachine& m, const Figures& f, const std::string& description, bool avalon) {
  Json list = Json::array();
  const std::size_t active = active_pool(m);
  for (std::size_t i = 0; i < m.pools.size(); ++i) {
    const SimPool& pool = m.pools[i];
    const bool on = i == active;
    const std::int64_t acc = on ? f.accepted : 0, rej = on ? f.rejected : 0;
    Json p = Json::object();
    p["POOL"] = i;
    p["URL"] = pool.url;
    p["Status"] = pool.status;
    p["Priority"] = i;
    p["Quota"] = 1;
    p["Long Poll"] = "N";
    p["Getworks"] = on ? f.elapsed / 13 : 3;
    p["Accepted"] = acc;
    p["Rejected"] = rej;
    if (avalon) p["Works"] = acc * 107;
    p["Discarded"] = acc * 1100;
    p["Stale"] = 0;
    p["Get Failures"] = 0;
    p["Remote Failures"] = 0;
    p["User"] = pool.user;
    if (avalon) p["Password"] = "x";
    if (avalon)
      p["Last Share Time"] = on ? Json(WHEN) : Json(0);
    else
      p["Last Share Time"] = on ? "0:00:03" : "0";
    if (!avalon) p["Diff"] = on ? "524K" : "";
    p["Diff1 Shares"] = 0;
    p["Proxy Type"] = "";
    p["Proxy"] = "";
    p["Difficulty Accepted"] = static_cast<double>(acc) * f.diff;
    p["Difficulty Rejected"] = static_cast<double>(rej) * f.diff;
    p["Difficulty Stale"] = 0.0;
    p["Last Share Difficulty"] = on ? f.diff : 0.0;
    if (avalon) p["Work Difficulty"] = on ? f.diff : 0.0;
    p["Has Stratum"] = true;
    p["Stratum Active"] = on;
    p["Stratum URL"] = on ? (avalon ? pool.url : stratum_host(pool.url)) : "";
    if (avalon) p["Stratum Difficulty"] = on ? f.diff : 0.0;
    if (avalon) p["Has Vmask"] = true;
    p["Has GBT"] = false;
    p["Best Share"] = on ? 12904207043.0 : 0.0;
    p["Pool Rejected%"] = on ? percent(static_cast<double>(rej), static_cast<double>(acc)) : 0.0;
    p[avalon ? "Pool Stale%" : "Pool Stale%%"] = 0.0;  // bmminer really doubles the percent sign
    if (avalon) {
      p["Bad Work"] = 0;
      p["Current Block Height"] = 907089;
      p["Current Block Version"] = 536870912;
    }
    list.push_back(std::move(p));
  }
  return envelope(description, 7, std::to_string(m.pools.size()) + " Pool(s)", "POOLS", list);
}

// ---- Whatsminer (btminer; keys come out sorted) -------------------------------------

constexpr const char* BTMINER = "cgminer 4.9.2";

Json whatsminer_summary(const SimMachine& m, const Figures& f) {
  const double mhs = f.ths * 1e6;
  Json s = Json::object();
  s["Accepted"] = f.accepted;
  s["Best Share"] = 41127493;
  s["CB Platform"] = "ALLWINNER_H3";
  s["CB Version"] = "V8";
  s["Chip Temp Avg"] = round2(f.chip_avg - 6.0);
  s["Chip Temp Max"] = round2(f.chip_max);
  s["Chip Temp Min"] = round2(f.chip_min - 19.0);
  s["Device Hardware%"] = 0.011;
  s["Device Rejected%"] = 0.0;
  s["Difficulty Accepted"] = static_cast<double>(f.accepted) * 65536.0;
  s["Difficulty Rejected"] = static_cast<double>(f.rejected) * 65536.0;
  s["Difficulty Stale"] = 0.0;
  s["Discarded"] = f.accepted * 262;
  s["Elapsed"] = ELAPSED;
  s["Env Temp"] = round2(m.env_temp_c);
  s["Error Code Count"] = 0;
  s["Factory Error Code Count"] = 0;
  s["Factory GHS"] = as_int(f.ths * 1000.0);
  s["Fan Speed In"] = m.fans.empty() ? 0 : m.fans[0];
  s["Fan Speed Out"] = m.fans.size() > 1 ? m.fans[1] : (m.fans.empty() ? 0 : m.fans[0]);
  s["Firmware Version"] = "'20210322.22.REL'";
  s["Found Blocks"] = 0;
  s["Get Failures"] = 0;
  s["Getworks"] = f.elapsed / 11;
  s["HS RT"] = round2(mhs);
  s["Hardware Errors"] = f.hw;
  s["Hash Deviation%"] = 0.1061;
  s["Hash Stable"] = true;
  s["Hash Stable Cost Seconds"] = 1538;
  s["Last getwork"] = 0;
  s["Liquid Cooling"] = false;
  s["Local Work"] = f.accepted * 34000;
  s["MAC"] = [&] {
    std::string mac = m.mac;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return mac;
  }();
  s["MHS 15m"] = round2(mhs);
  s["MHS 1m"] = round2(mhs);
  s["MHS 5m"] = round2(mhs);
  s["MHS 5s"] = round2(mhs);
  s["MHS av"] = round2(mhs);
  s["Network Blocks"] = f.elapsed / 600;
  s["Pool Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Stale%"] = 0.0;
  s["Power"] = as_int(m.power_w);
  s["Power Current"] = as_int(m.power_w / 13.1);
  s["Power Fanspeed"] = 9060;
  s["Power Limit"] = as_int(m.power_w) + 100;
  s["Power Mode"] = "Normal";
  s["Power_RT"] = as_int(m.power_w);
  s["Rejected"] = f.rejected;
  s["Remote Failures"] = 0;
  s["Security Mode"] = 0;
  s["Stale"] = 0;
  s["Target Freq"] = 625;
  s["Target MHS"] = as_int(mhs * 0.97);
  s["Temperature"] = round2(f.chip_max - 20.0);
  s["Total MH"] = std::round(mhs * static_cast<double>(f.elapsed));
  s["Uptime"] = ELAPSED;
  s["Utility"] = round2(60.0 * static_cast<double>(f.accepted) / static_cast<double>(f.elapsed));
  s["Voltage"] = 1180;
  s["Work Utility"] = round2(f.ths * 36.97);
  s["freq_avg"] = 648;
  return envelope(BTMINER, 11, "Summary", "SUMMARY", Json::array({s}));
}

Json whatsminer_devs(const SimMachine& m, const Figures& f) {
  Json list = Json::array();
  const auto n = static_cast<std::int64_t>(f.chip.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const double mhs = f.board_ths[static_cast<std::size_t>(i)] * 1e6;
    const double chip = f.chip[static_cast<std::size_t>(i)];
    char sn[32];
    std::snprintf(sn, sizeof sn, "H5M14S69129A17K1%04lld", static_cast<long long>(i + 1));
    Json d = Json::object();
    d["ASC"] = i;
    d["Accepted"] = f.accepted / n;
    d["Chip Data"] = "K88_2.0 " + std::to_string(i);
    d["Chip Frequency"] = 650;
    d["Chip Temp Avg"] = round2(chip - 6.0);
    d["Chip Temp Max"] = round2(chip);
    d["Chip Temp Min"] = round2(chip - 19.0);
    d["Device Elapsed"] = ELAPSED;
    d["Device Hardware%"] = 0.0072;
    d["Device Rejected%"] = 0.0;
    d["Diff1 Work"] = f.accepted * 263 / n;
    d["Difficulty Accepted"] = static_cast<double>(f.accepted / n) * 65536.0;
    d["Difficulty Rejected"] = 0.0;
    d["Effective Chips"] = 105;
    d["Enabled"] = "Y";
    d["Fan Speed In"] = m.fans.empty() ? 0 : m.fans[0];
    d["Fan Speed Out"] = m.fans.size() > 1 ? m.fans[1] : (m.fans.empty() ? 0 : m.fans[0]);
    d["Hardware Errors"] = f.hw / n;
    d["ID"] = i;
    d["Last Share Difficulty"] = 65536.0;
    d["Last Share Pool"] = 0;
    d["Last Share Time"] = WHEN;
    d["Last Valid Work"] = WHEN;
    d["MHS 15m"] = round2(mhs);
    d["MHS 1m"] = round2(mhs);
    d["MHS 5m"] = round2(mhs);
    d["MHS 5s"] = round2(mhs);
    d["MHS av"] = round2(mhs);
    d["Name"] = "SM";
    d["PCB SN"] = sn;
    d["Rejected"] = 0;
    d["Slot"] = i;
    d["Status"] = "Alive";
    d["Temperature"] = round2(chip - 20.0);
    d["Total MH"] = std::round(mhs * static_cast<double>(f.elapsed));
    d["Upfreq Complete"] = 1;
    d["Utility"] = 4.7;
    list.push_back(std::move(d));
  }
  return envelope(BTMINER, 9, std::to_string(n) + " ASC(s)", "DEVS", list);
}

// "WhatsMiner M30S+" -> "M30S+_VE40": the board model text btminer reports.
std::string whatsminer_board_model(const std::string& model) {
  std::string code = model;
  if (auto sp = code.rfind(' '); sp != std::string::npos) code.erase(0, sp + 1);
  return code + "_VE40";
}

Json whatsminer_devdetails(const SimMachine& m, const Figures& f) {
  Json list = Json::array();
  for (std::size_t i = 0; i < f.chip.size(); ++i) {
    Json d = Json::object();
    d["Chips"] = 105;
    d["DEVDETAILS"] = i;
    d["Device Path"] = "";
    d["Driver"] = "bitmicro";
    d["Frequency"] = 650;
    d["ID"] = i;
    d["Kernel"] = "";
    d["Model"] = whatsminer_board_model(m.model);
    d["Name"] = "SM";
    list.push_back(std::move(d));
  }
  return envelope(BTMINER, 69, "Device Details", "DEVDETAILS", list);
}

Json whatsminer_version(const SimMachine& m) {
  Json v{{"API", "3.7"}, {"CGMiner", "4.9.2"}, {"Firmware Version", "'20210322.22.REL'"}, {"Type", m.model}};
  return envelope(BTMINER, 22, "CGMiner versions", "VERSION", Json::array({v}));
}

Json whatsminer_pools(const SimMachine& m, const Figures& f) {
  Json list = Json::array();
  const std::size_t active = active_pool(m);
  for (std::size_t i = 0; i < m.pools.size(); ++i) {
    const SimPool& pool = m.pools[i];
    const bool on = i == active;
    const std::int64_t acc = on ? f.accepted : 0, rej = on ? f.rejected : 0;
    Json p = Json::object();
    p["Accepted"] = acc;
    p["Bad Work"] = on ? 19 : 0;
    p["Best Share"] = on ? 41127493 : 0;
    p["Current Block Height"] = on ? 920127 : 0;
    p["Current Block Version"] = on ? 536870912 : 0;
    p["Diff1 Shares"] = acc * 267;
    p["Difficulty Accepted"] = static_cast<double>(acc) * 65536.0;
    p["Difficulty Rejected"] = static_cast<double>(rej) * 65536.0;
    p["Difficulty Stale"] = 0.0;
    p["Discarded"] = acc * 262;
    p["Get Failures"] = 0;
    p["Getworks"] = on ? f.elapsed / 11 : 0;
    p["Has GBT"] = false;
    p["Has Stratum"] = true;
    p["Last Share Difficulty"] = on ? 65536.0 : 0.0;
    p["Last Share Time"] = on ? Json(WHEN) : Json(0);
    p["Long Poll"] = "N";
    p["POOL"] = i + 1;
    p["Pool Rejected%"] = on ? percent(static_cast<double>(rej), static_cast<double>(acc)) : 0.0;
    p["Pool Stale%"] = 0.0;
    p["Priority"] = i;
    p["Proxy"] = "";
    p["Proxy Type"] = "";
    p["Quota"] = 1;
    p["Rejected"] = rej;
    p["Remote Failures"] = 0;
    p["Stale"] = 0;
    p["Status"] = pool.status;
    p["Stratum Active"] = on;
    p["Stratum Difficulty"] = on ? 65536.0 : 0.0;
    p["Stratum URL"] = stratum_host(pool.url);
    p["URL"] = pool.url;
    p["User"] = pool.user;
    p["Work Difficulty"] = 0.0;
    p["Works"] = acc * 34600;
    list.push_back(std::move(p));
  }
  return envelope(BTMINER, 7, std::to_string(m.pools.size()) + " Pool(s)", "POOLS", list);
}

// ---- Avalon (cgminer 4.11 with packed module texts) ---------------------------------

constexpr const char* AVALON_CGMINER = "cgminer 4.11.1";
constexpr const char* AVALON_FIRMWARE = "21111704_4ec6bb0_211fc83";

// "AvalonMiner 1246" -> "1246-83"; "Avalon 1566-15" -> "1566-15".
std::string avalon_model_code(const std::string& model) {
  std::string code = model;
  for (const char* prefix : {"avalonminer", "avalon"}) {
    const std::size_t len = std::char_traits<char>::length(prefix);
    if (code.size() >= len &&
        std::equal(code.begin(), code.begin() + static_cast<long>(len), prefix,
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      code.erase(0, len);
      break;
    }
  }
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  if (code.empty()) code = "1246";
  if (code.find('-') == std::string::npos) code += "-83";
  return code;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Per-slot chip arrays as the estats module text carries them: PVT_T<n> temperatures,
// PVT_V<n> voltages (mV), ASICCRC<n> CRC error counts; AVALON_CHIPS chips per slot.
constexpr int AVALON_CHIPS = 12;

std::string avalon_chip_arrays(const Figures& f) {
  std::string t;
  for (std::size_t slot = 0; slot < f.chip.size() && slot < 4; ++slot) {
    std::vector<std::string> temps, volts, crcs;
    const auto base = as_int(f.chip[slot]);
    for (int k = 0; k < AVALON_CHIPS; ++k) {
      temps.push_back(std::to_string(base - 8 + (k * 5) % 9));
      volts.push_back(std::to_string(290 + (k * 7 + static_cast<int>(slot)) % 13));
      crcs.push_back(std::to_string((k * 3 + static_cast<int>(slot)) % 5 == 0 ? 1 : 0));
    }
    const auto n = std::to_string(slot);
    t += " PVT_T" + n + "[" + joined(temps) + "] PVT_V" + n + "[" + joined(volts) + "] ASICCRC" + n + "[" +
         joined(crcs) + "]";
  }
  return t;
}

std::string avalon_module_text(const SimMachine& m, const Figures& f) {
  const double ghs = f.ths * 1000.0;
  std::vector<std::string> mghs, mtmax, mtavg, zeros;
  for (std::size_t i = 0; i < f.chip.size(); ++i) {
    mghs.push_back(fixed2(f.board_ths[i] * 1000.0));
    mtmax.push_back(std::to_string(as_int(f.chip[i])));
    mtavg.push_back(std::to_string(as_int(f.chip[i]) - 11));
    zeros.push_back("0");
  }
  std::string fans;
  for (std::size_t i = 0; i < m.fans.size() && i < 4; ++i)
    fans += "Fan" + std::to_string(i + 1) + "[" + std::to_string(m.fans[i]) + "] ";
  std::string t;
  t += "Ver[" + avalon_model_code(m.model) + "-" + AVALON_FIRMWARE + "] ";
  t += "DNA[020100008b3c9a1e] MEMFREE[1201472.0] NETFAIL[0 0 0 0 0 0 0 0] ";
  t += "SYSTEMSTATU[Work: In Work, Hash Board: " + std::to_string(f.chip.size()) + " ] ";
  t += "Elapsed[" + std::string(ELAPSED_TOKEN) + "] BOOTBY[0x08.00000000] ";
  t += "LW[" + std::to_string(f.accepted * 27600) + "] MH[" + joined(zeros) + "] HW[" + std::to_string(f.hw) + "] ";
  t += "DH[1.732%] Temp[" + std::to_string(as_int(m.env_temp_c)) + "] TMax[" + std::to_string(as_int(f.chip_max)) +
       "] TAvg[" + std::to_string(as_int(f.chip_avg) - 11) + "] ";
  t += fans;
  t += "FanR[72%] Vo[329] PS[0 1214 1316 242 3189 1320 3504] ";
  t += "GHSspd[" + fixed2(ghs) + "] DHspd[1.732%] GHSmm[" + fixed2(ghs * 1.035) + "] GHSavg[" + fixed2(ghs) + "] ";
  t += "WU[" + fixed2(ghs * 13.73) + "] Freq[502.41] Led[0] ";
  t += "MGHS[" + joined(mghs) + "] MTmax[" + joined(mtmax) + "] MTavg[" + joined(mtavg) + "] ";
  t += "TA[360] Core[A3201] PING[443] POWS[0] HASHS[" + joined(zeros) + "] POOLS[0] SoftOFF[0] ";
  t += "ECHU[" + joined(zeros) + "] ECMM[0] POW_I2C[OK] ADJ[1] COP[" + joined(zeros) + "] MPO[3200] MVL[87] WORKMODE[1]";
  t += avalon_chip_arrays(f);
  return t;
}

Json avalon_summary(const SimMachine& m, const Figures& f) {
  const double mhs = f.ths * 1e6;
  Json s = Json::object();
  s["Elapsed"] = ELAPSED;
  s["MHS av"] = round2(mhs);
  s["MHS 5s"] = round2(mhs);
  s["MHS 1m"] = round2(mhs);
  s["MHS 5m"] = round2(mhs);
  s["MHS 15m"] = round2(mhs);
  s["Found Blocks"] = 0;
  s["Getworks"] = f.elapsed / 56;
  s["Accepted"] = f.accepted;
  s["Rejected"] = f.rejected;
  s["Hardware Errors"] = 0;
  s["Utility"] = round2(60.0 * static_cast<double>(f.accepted) / static_cast<double>(f.elapsed));
  s["Discarded"] = 0;
  s["Stale"] = 0;
  s["Get Failures"] = 0;
  s["Local Work"] = f.accepted * 215;
  s["Remote Failures"] = 0;
  s["Network Blocks"] = f.elapsed / 600;
  s["Total MH"] = std::round(mhs * static_cast<double>(f.elapsed));
  s["Work Utility"] = round2(f.ths * 13730.0);
  s["Difficulty Accepted"] = static_cast<double>(f.accepted) * f.diff;
  s["Difficulty Rejected"] = static_cast<double>(f.rejected) * f.diff;
  s["Difficulty Stale"] = 0.0;
  s["Best Share"] = 354914572;
  s["Device Hardware%"] = 0.0;
  s["Device Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Stale%"] = 0.0;
  s["Last getwork"] = 0;
  return envelope(AVALON_CGMINER, 11, "Summary", "SUMMARY", Json::array({s}));
}

Json avalon_stats(const SimMachine& m, const Figures& f) {
  Json module = Json::object();
  module["STATS"] = 0;
  module["ID"] = "AVA100";
  module["Elapsed"] = ELAPSED;
  module["Calls"] = 0;
  module["Wait"] = 0.0;
  module["Max"] = 0.0;
  module["Min"] = 99999999.0;
  module["MM ID0"] = avalon_module_text(m, f);
  module["MM Count"] = 1;
  module["Nonce Mask"] = 25;
  module["Smart Speed"] = 1;
  module["Voltage Level Offset"] = 0;
  Json list = Json::array({module});
  for (std::size_t i = 0; i < m.pools.size(); ++i) {
    Json p = Json::object();
    p["STATS"] = i + 1;
    p["ID"] = "POOL" + std::to_string(i);
    p["Elapsed"] = ELAPSED;
    p["Calls"] = 0;
    p["Wait"] = 0.0;
    p["Max"] = 0.0;
    p["Min"] = 99999999.0;
    p["Pool Calls"] = 0;
    p["Pool Attempts"] = 0;
    p["Pool Wait"] = 0.0;
    p["Pool Max"] = 0.0;
    p["Pool Min"] = 99999999.0;
    p["Pool Av"] = 0.0;
    p["Work Had Roll Time"] = false;
    p["Work Can Roll"] = false;
    p["Work Had Expire"] = false;
    p["Work Roll Time"] = 0;
    p["Work Diff"] = i == 0 ? f.diff : 0.0;
    list.push_back(std::move(p));
  }
  return envelope(AVALON_CGMINER, 70, "CGMiner stats", "STATS", list);
}

Json avalon_version(const SimMachine& m) {
  const std::string code = avalon_model_code(m.model);
  std::string mac = m.mac;
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  Json v = Json::object();
  v["CGMiner"] = "4.11.1";
  v["API"] = "3.7";
  v["STM8"] = "20.08.01";
  v["PROD"] = "AvalonMiner " + code;
  v["MODEL"] = code;
  v["HWTYPE"] = "MM3v2_X3";
  v["SWTYPE"] = "MM314";
  v["VERSION"] = AVALON_FIRMWARE;
  v["LOADER"] = "d0d779de.00";
  v["DNA"] = "020100008b3c9a1e";
  v["MAC"] = mac;
  v["UPAPI"] = "2";
  return envelope(AVALON_CGMINER, 22, "CGMiner versions", "VERSION", Json::array({v}));
}

Json avalon_devs(const SimMachine& m, const Figures& f) {
  const double mhs = f.ths * 1e6;
  Json d = Json::object();
  d["ASC"] = 0;
  d["Name"] = "AVA10";
  d["ID"] = 0;
  d["Enabled"] = "Y";
  d["Status"] = "Alive";
  d["Temperature"] = round2(m.env_temp_c);
  d["MHS av"] = round2(mhs);
  d["MHS 30s"] = round2(mhs);
  d["MHS 1m"] = round2(mhs);
  d["MHS 5m"] = round2(mhs);
  d["MHS 15m"] = round2(mhs);
  d["Accepted"] = f.accepted;
  d["Rejected"] = f.rejected;
  d["Hardware Errors"] = 0;
  d["Utility"] = round2(60.0 * static_cast<double>(f.accepted) / static_cast<double>(f.elapsed));
  d["Last Share Pool"] = 0;
  d["Last Share Time"] = WHEN;
  d["Total MH"] = std::round(mhs * static_cast<double>(f.elapsed));
  d["Diff1 Work"] = f.accepted * 440000;
  d["Difficulty Accepted"] = static_cast<double>(f.accepted) * f.diff;
  d["Difficulty Rejected"] = static_cast<double>(f.rejected) * f.diff;
  d["Last Share Difficulty"] = f.diff;
  d["Last Valid Work"] = WHEN;
  d["Device Hardware%"] = 0.0;
  d["Device Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  d["Device Elapsed"] = ELAPSED;
  return envelope(AVALON_CGMINER, 9, "1 ASC(s)", "DEVS", Json::array({d}));
}

// ---- stock Antminer and Braiins OS device details -----------------------------------

Json chain_devdetails(const SimMachine& m, const Figures& f, const std::string& description) {
  Json list = Json::array();
  for (std::size_t i = 0; i < f.chip.size(); ++i) {
    Json d = Json::object();
    d["Chips"] = 126;
    d["Cores"] = 126 * 728;
    d["DEVDETAILS"] = i;
    d["Device Path"] = "";
    d["Driver"] = "";
    d["Frequency"] = 525;
    d["ID"] = i + 1;
    d["Kernel"] = "";
    d["Model"] = m.model;
    d["Name"] = "HashchainManager " + std::to_string(i + 1);
    d["Voltage"] = 13.6;
    list.push_back(std::move(d));
  }
  return envelope(description, 69, "Device Details", "DEVDETAILS", list);
}

// ---- Braiins OS (BOSer: cgminer-compatible socket API) ------------------------------

constexpr const char* BOSER = "BOSer boser-buildroot 0.1.0-75912fc7";

Json braiins_summary(const SimMachine& m, const Figures& f) {
  const double mhs = f.ths * 1e6;
  Json s = Json::object();
  s["Elapsed"] = ELAPSED;
  s["MHS av"] = round2(mhs);
  s["MHS 5s"] = round2(mhs);
  s["MHS 1m"] = round2(mhs);
  s["MHS 5m"] = round2(mhs);
  s["MHS 15m"] = round2(mhs);
  s["Found Blocks"] = 0;
  s["Getworks"] = f.elapsed / 13;
  s["Accepted"] = f.accepted;
  s["Rejected"] = f.rejected;
  s["Hardware Errors"] = f.hw;
  s["Utility"] = round2(60.0 * static_cast<double>(f.accepted) / static_cast<double>(f.elapsed));
  s["Discarded"] = 0;
  s["Stale"] = 0;
  s["Get Failures"] = 0;
  s["Local Work"] = f.accepted * 1117;
  s["Remote Failures"] = 0;
  s["Network Blocks"] = f.elapsed / 600;
  s["Total MH"] = std::round(mhs * static_cast<double>(f.elapsed));
  s["Work Utility"] = round2(f.ths * 13900.0);
  s["Difficulty Accepted"] = static_cast<double>(f.accepted) * f.diff;
  s["Difficulty Rejected"] = static_cast<double>(f.rejected) * f.diff;
  s["Difficulty Stale"] = 0.0;
  s["Best Share"] = 12904207043LL;
  s["Device Hardware%"] = 0.0;
  s["Device Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Rejected%"] = percent(static_cast<double>(f.rejected), static_cast<double>(f.accepted));
  s["Pool Stale%"] = 0.0;
  s["Last getwork"] = WHEN;
  return envelope(BOSER, 11, "Summary", "SUMMARY", Json::array({s}));
}

Json braiins_temps(const Figures& f) {
  Json list = Json::array();
  for (std::size_t i = 0; i < f.chip.size(); ++i) {
    Json t = Json::object();
    t["Board"] = f.chip[i] - 15.0;
    t["Chip"] = f.chip[i];
    t["ID"] = i + 1;
    t["TEMP"] = i;
    list.push_back(std::move(t));
  }
  return envelope(BOSER, 201, std::to_string(f.chip.size()) + " Temp(s)", "TEMPS", list);
}

Json braiins_fans(const SimMachine& m) {
  Json list = Json::array();
  for (std::size_t i = 0; i < m.fans.size(); ++i)
    list.push_back(Json{{"FAN", i}, {"ID", i}, {"RPM", m.fans[i]}, {"Speed", 100}});
  return envelope(BOSER, 202, std::to_string(m.fans.size()) + " Fan(s)", "FANS", list);
}

// ---- shared -------------------------------------------------------------------------

// Whatsminer firmware sends its members in byte order of the keys.
std::string dump_reply(const Json& reply, bool sorted_keys) {
  if (!sorted_keys) return dump_json(reply);
  return nlohmann::json(reply).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json status_only(const std::string& description, const char* status, int code, const std::string& msg,
                 Json when) {
  Json block{{"STATUS", status}, {"When", std::move(when)}, {"Code", code}, {"Msg", msg}, {"Description", description}};
  return Json{{"STATUS", Json::array({block})}, {"id", 1}};
}

std::string control_message(std::string_view name, std::string_view param) {
  if (name == "restart") return "Restarting cgminer";
  if (name == "ascdisable") return "ASC " + std::string(param) + " set disable flag";
  if (name == "ascenable") return "ASC " + std::string(param) + " set enable flag";
  return std::string(name) + " accepted";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// A JSON string starting at s[pos] == '"', decoded; pos ends after the closing quote.
std::optional<std::string> read_string(std::string_view s, std::size_t& pos) {
  std::string out;
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= s.size()) return std::nullopt;
    const char e = s[pos++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = hex4(s, pos);
        if (!cp) return std::nullopt;
        pos += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && pos + 6 <= s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
          if (auto lo = hex4(s, pos + 2); lo && *lo >= 0xDC00 && *lo < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
            pos += 6;
          }
        }
        append_utf8(out, static_cast<char32_t>(*cp));
        break;
      }
      default: out += e;  // \" \\ \/ and anything else taken literally
    }
  }
  return std::nullopt;
}

// Skips one JSON value starting at s[pos]; its raw text is returned.
std::string_view skip_value(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  if (pos < s.size() && s[pos] == '"') {
    read_string(s, pos);
    return s.substr(start, pos - start);
  }
  int depth = 0;
  bool in_string = false, escape = false;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) break;
      if (--depth == 0) {
        ++pos;
        break;
      }
    } else if (depth == 0 && (c == ',' || is_space(c))) break;
  }
  return s.substr(start, pos - start);
}

void skip_space(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
}

}  // namespace

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// ---- templates ----------------------------------------------------------------------

ReplyTemplate ReplyTemplate::from_text(std::string_view text) {
  ReplyTemplate t;
  t.literals_.emplace_back();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = text.find("@@", pos);
    if (at == std::string_view::npos) break;
    std::optional<Slot> slot;
    std::size_t len = 0;
    if (text.substr(at, WHEN_TOKEN.size()) == WHEN_TOKEN) {
      slot = Slot::when;
      len = WHEN_TOKEN.size();
    } else if (text.substr(at, ELAPSED_TOKEN.size()) == ELAPSED_TOKEN) {
      slot = Slot::elapsed;
      len = ELAPSED_TOKEN.size();
    }
    if (!slot) {
      t.literals_.back().append(text.substr(pos, at + 2 - pos));
      pos = at + 2;
      continue;
    }
    const bool quoted = at > pos && text[at - 1] == '"' && at + len < text.size() && text[at + len] == '"';
    t.literals_.back().append(text.substr(pos, (quoted ? at - 1 : at) - pos));
    t.slots_.push_back(*slot);
    t.literals_.emplace_back();
    pos = at + len + (quoted ? 1 : 0);
  }
  t.literals_.back().append(text.substr(pos));
  for (const auto& l : t.literals_) t.size_ += l.size();
  return t;
}

void ReplyTemplate::render_into(std::string& out, Stamp stamp) const {
  out.reserve(out.size() + size_ + 20 * slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    out += literals_[i];
    char buf[24];
    const auto v = slots_[i] == Slot::when ? stamp.when : stamp.elapsed;
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += literals_.back();
}

std::string ReplyTemplate::render(Stamp stamp) const {
  std::string out;
  render_into(out, stamp);
  return out;
}

// ---- replies of a machine -----------------------------------------------------------

MachineReplies build_replies(const SimMachine& machine) {
  const SimMachine m = resolved(machine);
  const Figures f = figures_of(m);
  MachineReplies r;
  r.nul_terminated = m.nul_terminated;
  std::vector<std::pair<std::string, Json>> replies;
  r.refuse_control = m.refuse_control;
  if (m.type == "antminer" && m.firmware == "braiins") {
    r.description = BOSER;
    replies = {{"summary", braiins_summary(m, f)},
               {"version", envelope(BOSER, 22, "BOSer versions", "VERSION",
                                    Json::array({Json{{"API", "3.7"}, {"BOSer", "boser-buildroot 0.1.0-75912fc7"}}}))},
               {"pools", cgminer_pools(m, f, BOSER, false)},
               {"temps", braiins_temps(f)},
               {"fans", braiins_fans(m)},
               {"devdetails", chain_devdetails(m, f, BOSER)}};
  } else if (m.type == "port_only" || m.type == "web_server") {
    r.description = "none";
  } else if (m.type == "antminer") {
    r.description = BMMINER;
    replies = {{"summary", antminer_summary(m, f)},
               {"stats", antminer_stats(m, f)},
               {"version", envelope(BMMINER, 22, "BMMiner versions", "VERSION",
                                    Json::array({antminer_version_block(m, true)}))},
               {"pools", cgminer_pools(m, f, BMMINER, false)},
               {"devs", antminer_devs(m, f)},
               {"devdetails", chain_devdetails(m, f, BMMINER)}};
  } else if (m.type == "whatsminer") {
    r.description = BTMINER;
    r.sorted_keys = true;
    replies = {{"summary", whatsminer_summary(m, f)},
               {"devs", whatsminer_devs(m, f)},
               {"version", whatsminer_version(m)},
               {"pools", whatsminer_pools(m, f)},
               {"devdetails", whatsminer_devdetails(m, f)}};
  } else if (m.type == "avalon") {
    r.description = AVALON_CGMINER;
    Json stats = avalon_stats(m, f);
    replies = {{"summary", avalon_summary(m, f)},
               {"stats", stats},
               {"estats", stats},
               {"version", avalon_version(m)},
               {"pools", cgminer_pools(m, f, AVALON_CGMINER, true)},
               {"devs", avalon_devs(m, f)}};
  } else {
    throw ScenarioError("machine " + m.ip + ": unknown type \"" + m.type + "\"");
  }
  for (auto& [command, reply] : replies)
    r.commands.emplace(command, ReplyTemplate::from_text(dump_reply(reply, r.sorted_keys)));
  r.invalid = ReplyTemplate::from_text(
      dump_reply(status_only(r.description, "E", 14, "Invalid command", WHEN), r.sorted_keys));
  for (const auto& [command, value] : m.replies.items()) {
    const bool raw = value.is_object() && value.size() == 1 && value.contains("raw") && value["raw"].is_string();
    r.overrides.emplace(command, raw ? value["raw"].get<std::string>() : dump_json(value));
  }
  return r;
}

std::string reply_for(const MachineReplies& r, std::string_view command, Stamp stamp) {
  if (auto it = r.overrides.find(std::string(command)); it != r.overrides.end()) return it->second;
  const std::size_t bar = command.find('|');
  const std::string name(command.substr(0, bar));
  const std::string_view param = bar == std::string_view::npos ? std::string_view{} : command.substr(bar + 1);
  if (bar != std::string_view::npos)
    if (auto it = r.overrides.find(name); it != r.overrides.end()) return it->second;
  std::string out;
  if (auto it = r.commands.find(name); it != r.commands.end()) {
    it->second.render_into(out, stamp);
  } else if ((bar != std::string_view::npos || name == "restart") && r.refuse_control) {
    out = dump_reply(status_only(r.description, "E", 45, "Access denied to '" + name + "' command", stamp.when),
                     r.sorted_keys);
  } else if (bar != std::string_view::npos || name == "restart") {
    out = dump_reply(status_only(r.description, "S", 0, control_message(name, param), stamp.when), r.sorted_keys);
  } else {
    r.invalid.render_into(out, stamp);
  }
  if (r.nul_terminated) out += '\0';
  return out;
}

// ---- requests -----------------------------------------------------------------------

bool RequestFramer::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (complete_ || bare_) break;
    if (!started_) {
      if (is_space(c)) continue;
      started_ = true;
      if (c == '{' || c == '[') depth_ = 1;
      else if (c == '"') in_string_ = true;
      else bare_ = true;
      continue;
    }
    if (in_string_) {
      if (escape_) escape_ = false;
      else if (c == '\\') escape_ = true;
      else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) complete_ = true;
      }
      continue;
    }
    if (c == '"') in_string_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if ((c == '}' || c == ']') && --depth_ == 0) complete_ = true;
  }
  return complete_;
}

std::string request_command(std::string_view request) {
  const std::string_view s = trimmed(request);
  if (s.empty() || s.front() != '{') return std::string(s);
  std::size_t pos = 1;
  std::string command, parameter;
  bool has_parameter = false;
  while (pos < s.size()) {
    skip_space(s, pos);
    if (pos >= s.size() || s[pos] != '"') break;
    auto key = read_string(s, pos);
    if (!key) break;
    skip_space(s, pos);
    if (pos >= s.size() || s[pos] != ':') break;
    ++pos;
    skip_space(s, pos);
    if (pos >= s.size()) break;
    if (s[pos] == '"') {
      auto value = read_string(s, pos);
      if (!value) break;
      if (*key == "command") command = *value;
      if (*key == "parameter") parameter = *value, has_parameter = true;
    } else {
      const std::string_view raw = skip_value(s, pos);
      if (*key == "parameter") parameter = std::string(raw), has_parameter = true;
    }
    skip_space(s, pos);
    if (pos >= s.size() || s[pos] != ',') break;
    ++pos;
  }
  if (has_parameter && !command.empty()) command += "|" + parameter;
  return command;
}

// ---- misbehaving variants -----------------------------------------------------------

std::string with_trailing_commas(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 16);
  std::vector<char> open;  // kinds of the open containers
  bool in_string = false, escape = false;
  char last = 0;  // last significant character outside strings
  for (const char c : text) {
    if (in_string) {
      out += c;
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false, last = '"';
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') open.push_back(c);
    if ((c == '}' || c == ']') && !open.empty()) {
      const bool top_list = c == ']' && open.size() == 2;
      const bool outer = open.size() == 1;
      if ((top_list || outer) && last != '{' && last != '[') out += ',';
      open.pop_back();
    }
    out += c;
    if (!is_space(c)) last = c;
  }
  out += '\0';
  return out;
}

std::string deeply_nested_reply(std::size_t depth) {
  std::string out = "{\"STATUS\": [{\"STATUS\": \"S\"}], \"SUMMARY\": ";
  out.append(depth, '[');
  out.append(depth, ']');
  return out + "}";
}

std::string many_keys_reply(std::size_t members) {
  std::string out = "{\"STATUS\": [{\"STATUS\": \"S\"}], \"SUMMARY\": [{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  return out + "}]}";
}

std::string_view garbage_bytes() {
  static constexpr char bytes[] =
      "\x89\xff\xfe<html><body><h1>502 Bad Gateway</h1></body></html>\r\n"
      "}{\"STATUS\": [S\x80\x81 garbage ]]\r\n";
  return {bytes, sizeof bytes - 1};
}

}  // namespace korvane::minersim
