// Replies of current firmware's interfaces, in the shapes of the real captures.
#include "minersim/current_firmware.hpp"

#include "minersim/web_pages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace korvane::minersim {

namespace {

double rounded(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double hottest(const SimMachine& m) { return *std::max_element(m.temps.begin(), m.temps.end()); }

// ---- Whatsminer API v3 -------------------------------------------------------------------

Json v3_summary(const SimMachine& m) {
  Json boards = Json::array();
  for (double t : m.temps) boards.push_back(rounded(t - 22.0, 1));
  return Json{{"elapsed", m.elapsed_s},
              {"bootup-time", m.elapsed_s + 90},
              {"freq-avg", 612},
              {"factory-hash", rounded(m.hashrate_ths * 1.02, 3)},
              {"hash-average", rounded(m.hashrate_ths * 0.995, 3)},
              {"hash-1min", rounded(m.hashrate_ths * 1.001, 3)},
              {"hash-15min", rounded(m.hashrate_ths * 0.998, 3)},
              {"hash-realtime", rounded(m.hashrate_ths, 3)},
              {"power-rate", m.hashrate_ths > 0 ? rounded(power_of(m) / m.hashrate_ths, 1) : 0.0},
              {"power-5min", power_of(m)},
              {"power-realtime", power_of(m)},
              {"environment-temperature", m.env_temp_c},
              {"board-temperature", boards},
              {"chip-temp-min", rounded(hottest(m) - 14.0, 1)},
              {"chip-temp-avg", rounded(hottest(m) - 6.0, 1)},
              {"chip-temp-max", hottest(m)},
              {"power-limit", std::llround(power_of(m)) + 200},
              {"up-freq-finish", 1},
              {"fan-speed-in", m.fans.empty() ? 0 : m.fans.front()},
              {"fan-speed-out", m.fans.size() > 1 ? m.fans[1] : 0}};
}

Json v3_pools(const SimMachine& m) {
  Json pools = Json::array();
  for (std::size_t i = 0; i < m.pools.size(); ++i) {
    const SimPool& p = m.pools[i];
    const bool alive = p.status == "Alive";
    pools.push_back(Json{{"id", i + 1},
                         {"url", p.url},
                         {"status", alive ? "alive" : "dead"},
                         {"account", p.user},
                         {"stratum-active", i == 0 && alive},
                         {"accepted", i == 0 ? m.accepted : 0},
                         {"rejected", i == 0 ? m.rejected : 0}});
  }
  return pools;
}

Json v3_edevs(const SimMachine& m) {
  const auto rates = board_split(m);
  Json edevs = Json::array();
  for (std::size_t i = 0; i < rates.size(); ++i)
    edevs.push_back(Json{{"id", i},
                         {"slot", i},
                         {"hash-average", rounded(rates[i], 3)},
                         {"factory-hash", rounded(rates[i] * 1.02, 3)},
                         {"chip-temp-min", rounded(m.temps[i] - 14.0, 1)},
                         {"chip-temp-avg", rounded(m.temps[i] - 6.0, 1)},
                         {"chip-temp-max", m.temps[i]},
                         {"freq", 612}});
  return edevs;
}

Json v3_device_info(const SimMachine& m) {
  std::string mac = m.mac;
  std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return Json{{"miner", Json{{"board-num", std::to_string(m.boards)}, {"type", m.model}, {"working", "true"}}},
              {"network", Json{{"hostname", "WhatsMiner"}, {"ip", m.ip}, {"mac", mac}, {"proto", "dhcp"}}},
              {"system", Json{{"api", "3.0.2"}, {"fwversion", "20251209.16.Rel2"}, {"platform", "H616"}}}};
}

// ---- stock Antminer readings pages --------------------------------------------------------

Json stock_info(const SimMachine& m) {
  return Json{{"CompileTime", "Thu Jan 8 15:44:15 CST 2026"}, {"miner_version", "71.0.1.3"}, {"type", m.model}};
}

Json stock_status(const char* msg) {
  return Json{{"Msg", msg}, {"STATUS", "S"}, {"api_version", "1.0.0"}, {"when", now_unix()}};
}

Json stock_summary_page(const SimMachine& m) {
  const double gh = m.hashrate_ths * 1000.0;
  Json status = Json::array();
  for (const char* type : {"rate", "network", "fans", "temp"})
    status.push_back(Json{{"code", 0}, {"msg", ""}, {"status", "s"}, {"type", type}});
  return Json{{"INFO", stock_info(m)},
              {"STATUS", stock_status("summary")},
              {"SUMMARY", Json::array({Json{{"bestshare", 101071456685},
                                            {"elapsed", m.elapsed_s},
                                            {"hw_all", m.hw_errors},
                                            {"rate_30m", rounded(gh * 1.004, 2)},
                                            {"rate_5s", rounded(gh, 2)},
                                            {"rate_avg", rounded(gh * 1.003, 2)},
                                            {"rate_ideal", rounded(gh, 1)},
                                            {"rate_unit", "GH/s"},
                                            {"status", status}}})}};
}

Json stock_stats_page(const SimMachine& m) {
  const auto rates = board_split(m);
  Json chains = Json::array();
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const auto chip = static_cast<long long>(std::llround(m.temps[i]));
    chains.push_back(Json{{"asic_num", 160},
                          {"freq_avg", 495},
                          {"index", i},
                          {"rate_ideal", rounded(rates[i] * 1000.0, 1)},
                          {"rate_real", rounded(rates[i] * 1000.0, 2)},
                          {"sn", "SIM-SERIAL"},
                          {"temp_chip", Json::array({chip, chip - 4, chip - 7, chip - 2})},
                          {"temp_pcb", Json::array({chip - 25, chip - 15, chip - 16, chip - 11})},
                          {"temp_pic", Json::array({chip - 9, chip - 16, chip - 10, chip - 14})}});
  }
  Json fans = Json::array();
  for (int rpm : m.fans) fans.push_back(rpm);
  return Json{{"INFO", stock_info(m)},
              {"STATS", Json::array({Json{{"chain", chains},
                                          {"chain_num", rates.size()},
                                          {"elapsed", m.elapsed_s},
                                          {"fan", fans},
                                          {"fan_num", m.fans.size()},
                                          {"rate_5s", rounded(m.hashrate_ths * 1000.0, 2)},
                                          {"rate_avg", rounded(m.hashrate_ths * 1003.0, 2)},
                                          {"rate_ideal", rounded(m.hashrate_ths * 1000.0, 1)},
                                          {"rate_unit", "GH/s"},
                                          {"watt", m.power_w > 0 ? std::llround(m.power_w) : 0}}})},
              {"STATUS", stock_status("stats")}};
}

Json stock_pools_page(const SimMachine& m) {
  Json pools = Json::array();
  for (std::size_t i = 0; i < m.pools.size(); ++i) {
    const SimPool& p = m.pools[i];
    pools.push_back(Json{{"index", i},
                         {"url", p.url},
                         {"user", p.user},
                         {"status", p.status},
                         {"priority", i},
                         {"getworks", 1000 + i},
                         {"accepted", i == 0 ? m.accepted : 0},
                         {"rejected", i == 0 ? m.rejected : 0},
                         {"discarded", 0},
                         {"stale", 0},
                         {"diff", "65.5K"},
                         {"diff1", 0},
                         {"diffa", i == 0 ? m.accepted * 65536 : 0},
                         {"diffr", 0},
                         {"diffs", 0},
                         {"lsdiff", 65536},
                         {"lstime", "0:00:04"}});
  }
  return Json{{"STATUS", stock_status("pools")}, {"INFO", stock_info(m)}, {"POOLS", pools}};
}

// ---- Braiins OS public REST API --------------------------------------------------------------

Json gigahash(double ths) { return Json{{"gigahash_per_second", ths * 1000.0}}; }

Json rates(double ths) {
  return Json{{"last_5s", gigahash(ths)},     {"last_15s", gigahash(ths)}, {"last_1m", gigahash(ths)},
              {"last_15m", gigahash(ths)},    {"last_1h", gigahash(ths)},  {"last_24h", gigahash(ths)},
              {"since_restart", gigahash(ths)}};
}

Json rest_stats(const SimMachine& m) {
  return Json{{"miner_stats", Json{{"nominal_hashrate", gigahash(m.hashrate_ths)}, {"real_hashrate", rates(m.hashrate_ths)}}},
              {"pool_stats", Json{{"accepted_shares", m.accepted}, {"rejected_shares", m.rejected}, {"stale_shares", 0}}},
              {"power_stats", Json{{"approximated_consumption", Json{{"watt", std::llround(power_of(m))}}}}}};
}

Json rest_details(const SimMachine& m) {
  return Json{{"bos_version", Json{{"current", "2025-08-06-0-3881c51d-25.07-plus"}}},
              {"bosminer_uptime_s", m.elapsed_s},
              {"hostname", "Antminer"},
              {"mac_address", m.mac},
              {"miner_identity", Json{{"brand", 1}, {"miner_model", m.model}, {"name", m.model}}},
              {"status", 2},
              {"system_uptime_s", m.elapsed_s + 40}};
}

Json rest_hashboards(const SimMachine& m) {
  const auto split = board_split(m);
  Json boards = Json::array();
  for (std::size_t i = 0; i < split.size(); ++i)
    boards.push_back(Json{{"board_temp", Json{{"degree_c", m.temps[i] - 15.0}}},
                          {"chips_count", 110},
                          {"enabled", true},
                          {"highest_chip_temp", Json{{"location", 1}, {"temperature", Json{{"degree_c", m.temps[i]}}}}},
                          {"id", std::to_string(i + 1)},
                          {"stats", Json{{"real_hashrate", rates(split[i])}}}});
  return Json{{"hashboards", boards}};
}

Json rest_pools(const SimMachine& m) {
  Json pools = Json::array();
  for (std::size_t i = 0; i < m.pools.size(); ++i)
    pools.push_back(Json{{"active", i == 0},
                         {"alive", m.pools[i].status == "Alive"},
                         {"enabled", true},
                         {"uid", "pool" + std::to_string(i)},
                         {"url", m.pools[i].url},
                         {"user", m.pools[i].user}});
  return Json::array({Json{{"name", "Default"}, {"pools", pools}}});
}

Json rest_cooling(const SimMachine& m) {
  Json fans = Json::array();
  for (std::size_t i = 0; i < m.fans.size(); ++i)
    fans.push_back(Json{{"position", i}, {"rpm", m.fans[i]}, {"target_speed_ratio", 1.0}});
  return Json{{"fans", fans}, {"highest_temperature", Json{{"location", 1}, {"temperature", Json{{"degree_c", hottest(m)}}}}}};
}

}  // namespace

std::optional<Json> captured(const SimMachine& m, std::string_view key) {
  const auto it = m.captures.find(std::string(key));
  if (it == m.captures.end()) return std::nullopt;
  return *it;
}

std::string v3_command_key(const Json& request) {
  const Json cmd = request.is_object() ? request.value("cmd", Json()) : Json();
  const Json param = request.is_object() ? request.value("param", Json()) : Json();
  std::string key = cmd.is_string() ? cmd.get<std::string>() : "";
  if (param.is_string() && !param.get<std::string>().empty()) key += " " + param.get<std::string>();
  return key;
}

Json v3_reply(const SimMachine& m, const Json& request) {
  const std::string key = v3_command_key(request);
  const std::string cmd = key.substr(0, key.find(' '));
  if (auto reply = captured(m, key)) return *reply;
  if (auto reply = captured(m, cmd)) return *reply;
  const std::string param = key.size() > cmd.size() ? key.substr(cmd.size() + 1) : "";
  Json msg = Json::object();
  if (cmd == "get.miner.status") {
    if (param.find("summary") != std::string::npos) msg["summary"] = v3_summary(m);
    if (param.find("pools") != std::string::npos) msg["pools"] = v3_pools(m);
    if (param.find("edevs") != std::string::npos) msg["edevs"] = v3_edevs(m);
  } else if (cmd == "get.device.info") {
    msg = v3_device_info(m);
  } else {
    return Json{{"code", -2}, {"when", now_unix()}, {"msg", "invalid command"}, {"desc", cmd}};
  }
  return Json{{"code", 0}, {"when", now_unix()}, {"msg", msg}, {"desc", cmd}};
}

std::optional<Json> stock_readings_page(const SimMachine& m, std::string_view path) {
  if (path != "/cgi-bin/summary.cgi" && path != "/cgi-bin/stats.cgi" && path != "/cgi-bin/pools.cgi") return std::nullopt;
  if (auto reply = captured(m, path)) return reply;
  if (path == "/cgi-bin/summary.cgi") return stock_summary_page(m);
  if (path == "/cgi-bin/stats.cgi") return stock_stats_page(m);
  return stock_pools_page(m);
}

std::optional<Json> braiins_rest_reading(const SimMachine& m, std::string_view path) {
  if (auto reply = captured(m, path)) return reply;
  if (path == "/api/v1/miner/stats") return rest_stats(m);
  if (path == "/api/v1/miner/details") return rest_details(m);
  if (path == "/api/v1/miner/hw/hashboards") return rest_hashboards(m);
  if (path == "/api/v1/pools") return rest_pools(m);
  if (path == "/api/v1/cooling/state") return rest_cooling(m);
  return std::nullopt;
}

}  // namespace korvane::minersim
