// The Braiins OS public API replies as a record: pure functions, no networking.
#include "braiins/public_api.hpp"

#include "core/values.hpp"
#include "miners/record.hpp"

#include <algorithm>

namespace korvane::braiins {

namespace {

using miners::base_record;
using miners::estimate_power;
using miners::finalize_record;
using miners::normalize_hashrate;

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

// {"gigahash_per_second": x} (or tera-, mega-) in TH/s.
double rate_ths(const Json& rate) {
  if (const double th = number_or(member(rate, "terahash_per_second")); th > 0) return normalize_hashrate(th);
  if (const double gh = number_or(member(rate, "gigahash_per_second")); gh > 0) return normalize_hashrate(gh / 1e3);
  if (const double mh = number_or(member(rate, "megahash_per_second")); mh > 0) return normalize_hashrate(mh / 1e6);
  return 0.0;
}

double degrees(const Json& temperature) { return number_or(member(temperature, "degree_c")); }

Json read_boards(const Json& hashboards, double& hottest_chip, double& hottest_pcb) {
  Json boards = Json::array();
  std::size_t position = 0;
  for (const Json& hb : list_or_empty(member(hashboards, "hashboards"))) {
    const std::size_t i = position++;
    if (!hb.is_object()) continue;
    const double chip = degrees(member(member(hb, "highest_chip_temp"), "temperature"));
    const double pcb = degrees(member(hb, "board_temp"));
    hottest_chip = std::max(hottest_chip, chip);
    hottest_pcb = std::max(hottest_pcb, pcb);
    constexpr std::size_t BOARD_MEMBERS = 6;
    Json board = object_with_room(BOARD_MEMBERS);
    board["id"] = trunc_int(number_or(member(hb, "id"), static_cast<double>(i)));
    board["name"] = "Placa " + std::to_string(i + 1);
    board["hashrate"] = round_to(rate_ths(member(member(member(hb, "stats"), "real_hashrate"), "last_5s")), 2);
    board["temp_chip"] = round_to(chip, 1);
    board["temp_pcb"] = round_to(pcb, 1);
    board["chips_ok"] = 0;
    boards.push_back(std::move(board));
  }
  return boards;
}

// Every pool of every group, in order (the reply is the list of groups, or an object
// holding it under "pool_groups").
std::vector<Json> pools_of(const Json& reply) {
  const Json& groups = reply.is_object() ? member(reply, "pool_groups") : reply;
  std::vector<Json> out;
  for (const Json& group : list_or_empty(groups))
    for (const Json& pool : list_or_empty(member(group, "pools")))
      if (pool.is_object()) out.push_back(pool);
  return out;
}

void apply_active_pool(Json& record, const Json& reply) {
  const std::vector<Json> pools = pools_of(reply);
  if (pools.empty()) return;
  auto chosen = std::find_if(pools.begin(), pools.end(), [](const Json& p) { return member(p, "active") == true; });
  if (chosen == pools.end())
    chosen = std::find_if(pools.begin(), pools.end(), [](const Json& p) { return member(p, "alive") == true; });
  if (chosen == pools.end()) chosen = pools.begin();
  record["pool_url"] = text_of(member(*chosen, "url"));
  record["pool_user"] = text_of(member(*chosen, "user"));
  record["pool_status"] = member(*chosen, "alive") == false ? "Dead" : "Alive";
}

}  // namespace

Json parse_braiins_public_api(const std::string& name, const std::string& ip, const Json& stats,
                              const Json& details, const Json& hashboards, const Json& pools, const Json& cooling) {
  Json r = base_record(name, ip, PUBLIC_API_PORT, "antminer");
  const Json& identity = member(details, "miner_identity");
  const std::string model = text_of(else_(member(identity, "miner_model"),
                                          else_(member(identity, "name"), Json("Antminer (Braiins OS)"))));
  r["model"] = model;

  const Json& real = member(member(stats, "miner_stats"), "real_hashrate");
  const double live = rate_ths(member(real, "last_5s"));
  const double average = rate_ths(else_(member(real, "last_15m"), member(real, "since_restart")));
  r["hashrate_rt"] = live > 0 ? live : average;
  r["hashrate_avg"] = average > 0 ? average : live;
  r["uptime"] = trunc_int(number_or(member(details, "bosminer_uptime_s")));
  const Json& shares = member(stats, "pool_stats");
  r["accepted"] = trunc_int(number_or(member(shares, "accepted_shares")));
  r["rejected"] = trunc_int(number_or(member(shares, "rejected_shares")));

  const double watts = number_or(member(member(member(stats, "power_stats"), "approximated_consumption"), "watt"));
  if (watts > 0) r["power_w"] = trunc_int(watts);

  Json fans = Json::array();
  for (const Json& fan : list_or_empty(member(cooling, "fans")))
    if (number_or(member(fan, "rpm")) > 0) fans.push_back(trunc_int(number_or(member(fan, "rpm"))));
  if (!fans.empty()) r["fans"] = std::move(fans);

  double hottest_chip = 0.0;
  double hottest_pcb = 0.0;
  Json boards = read_boards(hashboards, hottest_chip, hottest_pcb);
  if (hottest_chip <= 0) hottest_chip = degrees(member(member(cooling, "highest_temperature"), "temperature"));
  r["temp_chip"] = round_to(hottest_chip, 1);
  r["temp_pcb"] = round_to(hottest_pcb, 1);
  if (!boards.empty()) r["boards"] = std::move(boards);

  apply_active_pool(r, pools);
  if (number_or(r["power_w"]) <= 0) {
    r["power_w"] = estimate_power(model, number_or(r["hashrate_rt"]));
    r["power_estimated"] = true;
  }
  finalize_record(r);
  const std::string mac = normalize_mac(member(details, "mac_address"));
  if (!mac.empty()) r["mac"] = mac;
  r["source"] = SOURCE_PUBLIC_API;
  return r;
}

}  // namespace korvane::braiins
