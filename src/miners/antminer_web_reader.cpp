// The stock Antminer web pages as a record: pure functions, no networking.
#include "miners/antminer_web.hpp"

#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"

#include <algorithm>

namespace korvane::miners {

namespace {

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

const Json& first_object(const Json& list) {
  static const Json none = Json::object();
  return list.is_array() && !list.empty() && list.front().is_object() ? list.front() : none;
}

// A rate in TH/s from the page's unit ("GH/s" on this generation); a value without a known
// unit is normalised by magnitude like every other reading.
double rate_ths(const Json& value, const Json& unit) {
  const double v = number_or(value);
  if (!(v > 0)) return 0.0;
  const std::string u = lower(trim(text_of(unit)));
  if (u.starts_with("th")) return normalize_hashrate(v);
  if (u.starts_with("gh")) return normalize_hashrate(v / 1e3);
  if (u.starts_with("mh")) return normalize_hashrate(v / 1e6);
  return normalize_hashrate(v);
}

double highest_positive(const Json& values) {
  double best = 0.0;
  for (const Json& v : list_or_empty(values)) best = std::max(best, number_or(v));
  return best;
}

Json read_boards(const Json& stats, double& hottest_chip, double& hottest_pcb) {
  Json boards = Json::array();
  std::size_t position = 0;
  for (const Json& chain : list_or_empty(member(stats, "chain"))) {
    const std::size_t i = position++;
    if (!chain.is_object()) continue;
    const long long number = trunc_int(number_or(member(chain, "index"), static_cast<double>(i))) + 1;
    const double chip = highest_positive(member(chain, "temp_chip"));
    const double pcb = highest_positive(member(chain, "temp_pcb"));
    hottest_chip = std::max(hottest_chip, chip);
    hottest_pcb = std::max(hottest_pcb, pcb);
    const double hashrate = rate_ths(member(chain, "rate_real"), member(stats, "rate_unit"));
    boards.push_back(make_board(number, std::to_string(number), round_to(hashrate, 3), chip, pcb));
  }
  return boards;
}

// A pools.cgi row in the shape of a socket "POOLS" row, so the pools read the same way.
Json as_socket_pool(const Json& pool) {
  Json row = Json::object();
  row["URL"] = member(pool, "url");
  row["User"] = member(pool, "user");
  row["Status"] = member(pool, "status");
  row["Accepted"] = member(pool, "accepted");
  row["Rejected"] = member(pool, "rejected");
  row["Difficulty Accepted"] = member(pool, "diffa");
  return row;
}

void apply_pools(Json& record, const Json& pools_page) {
  apply_pools_with_totals(record, list_or_empty(member(pools_page, "POOLS")), as_socket_pool);
}

}  // namespace

Json parse_antminer_web(const std::string& name, const std::string& ip, const Json& summary_page,
                        const Json& stats_page, const Json& pools_page, const Json& system_info) {
  const Json& s = first_object(member(summary_page, "SUMMARY"));
  const Json& stats = first_object(member(stats_page, "STATS"));
  Json r = base_record(name, ip, ANTMINER_WEB_PORT, "antminer");

  const std::string model =
      text_of(else_(member(member(summary_page, "INFO"), "type"),
                    else_(member(member(stats_page, "INFO"), "type"),
                          else_(member(system_info, "minertype"), Json("Antminer")))));
  r["model"] = model;

  const double live = rate_ths(member(s, "rate_5s"), member(s, "rate_unit"));
  const double average = rate_ths(else_(member(s, "rate_avg"), member(s, "rate_30m")), member(s, "rate_unit"));
  r["hashrate_ths"] = live > 0 ? live : average;
  r["hashrate_avg_ths"] = average > 0 ? average : live;
  r["uptime_s"] = trunc_int(number_or(else_(member(s, "elapsed"), member(stats, "elapsed"))));
  r["hw_errors"] = trunc_int(number_or(member(s, "hw_all")));

  double hottest_chip = 0.0;
  double hottest_pcb = 0.0;
  r["boards"] = read_boards(stats, hottest_chip, hottest_pcb);
  r["temp_c"] = hottest_chip;
  r["temp_chip"] = hottest_chip;
  r["temp_pcb"] = hottest_pcb;

  Json fans = Json::array();
  for (const Json& rpm : list_or_empty(member(stats, "fan")))
    if (number_or(rpm) > 0) fans.push_back(trunc_int(number_or(rpm)));
  r["fans_rpm"] = std::move(fans);

  const double watt = number_or(member(stats, "watt"));
  if (watt > 0) {
    r["power_w"] = round_int(watt);
  } else {
    r["power_w"] = estimate_power(model, number_or(r["hashrate_ths"]));
    r["power_estimated"] = true;
  }

  apply_pools(r, pools_page);
  finalize_record(r);
  const std::string mac = normalize_mac(member(system_info, "macaddr"));
  if (!mac.empty()) r["mac"] = mac;
  r["source"] = SOURCE_ANTMINER_WEB;
  return r;
}

}  // namespace korvane::miners
