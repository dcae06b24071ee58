#include "miners/readers.hpp"

#include "core/key_set.hpp"
#include "core/values.hpp"
#include "miners/record.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvane::miners {

namespace {

const Json kZero = 0;

// A counter of a summary: first present value, as a number truncated to an integer.
long long counter(const Json& summary, std::string_view key) { return trunc_int(number_or(first_present(summary, {key}, kZero))); }

long long counter(const Json& summary, std::initializer_list<std::string_view> keys) {
  return trunc_int(number_or(first_present(summary, keys, kZero)));
}

double highest(const std::vector<double>& values, double none) {
  return values.empty() ? none : *std::max_element(values.begin(), values.end());
}

Json int_list(const std::vector<long long>& values) {
  Json out = Json::array();
  for (long long v : values) out.push_back(v);
  return out;
}

// Decimal digits without their leading zeros, as the chain number; nothing when the
// number is too long to be a board index.
std::optional<long long> chain_number(const std::string& digits) {
  std::size_t start = digits.find_first_not_of('0');
  if (start == std::string::npos) return 0;
  if (digits.size() - start > 18) return std::nullopt;
  return std::stoll(digits.substr(start));
}

// Blank-separated numbers of an Avalon item; an unreadable token counts as 0.
std::vector<double> numbers_of(std::string_view text) {
  std::vector<double> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    if (j > i) out.push_back(number_or(Json(std::string(text.substr(i, j - i)))));
    i = j;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Socket reply sections and pools

const Json& reply_section(const Json& reply, std::string_view section) {
  static const Json no_rows = Json::array();
  if (!reply.is_object()) return no_rows;
  const Json& direct = member(reply, section);
  if (direct.is_array()) return direct;
  const Json& msg = member(reply, "Msg");
  const Json& wrapped = member(msg, section);
  if (wrapped.is_array()) return wrapped;
  if (section == "STATS" && msg.is_array()) return msg;
  return no_rows;
}

const Json& first_summary(const Json& reply) {
  static const Json no_summary = Json::object();
  const Json& list = reply_section(reply, "SUMMARY");
  if (!list.empty() && list.front().is_object()) return list.front();
  return no_summary;
}

void apply_pools_with_totals(Json& record, const Json& pools, Json (*as_socket_pool)(const Json&)) {
  Json rows = Json::array();
  long long accepted = 0;
  long long rejected = 0;
  for (const Json& pool : pools.is_array() ? pools : Json::array()) {
    if (!pool.is_object()) continue;
    rows.push_back(as_socket_pool(pool));
    accepted += trunc_int(number_or(member(pool, "accepted")));
    rejected += trunc_int(number_or(member(pool, "rejected")));
  }
  record["accepted"] = accepted;
  record["rejected"] = rejected;
  apply_socket_pools(record, Json{{"POOLS", std::move(rows)}});
}

void apply_socket_pools(Json& record, const Json& pools_reply) {
  const Json& rows = reply_section(pools_reply, "POOLS");
  if (rows.empty()) return;
  static const Json kAlive = "Alive";
  Json pools = list_with_room(rows.size());
  for (const Json& p : rows) {
    if (!p.is_object()) continue;
    const std::string status = text_of(else_(else_(member(p, "Status"), member(p, "status")), kAlive));
    const std::string stratum_active = lower(text_of(member(p, "Stratum Active")));
    const Json& difficulty = member(p, "Difficulty Accepted");
    constexpr std::size_t POOL_MEMBERS = 7;
    Json pool = object_with_room(POOL_MEMBERS);
    auto& members = pool.get_ref<Json::object_t&>();
    // Every key is new: each is appended without being looked for first.
    members.emplace_back("url", text_of(else_(member(p, "URL"), member(p, "url"))));
    members.emplace_back("user", text_of(else_(member(p, "User"), member(p, "user"))));
    members.emplace_back("status", status);
    members.emplace_back("active", stratum_active == "true" || stratum_active == "1" || lower(status) == "alive");
    members.emplace_back("accepted", trunc_int(number_or(member(p, "Accepted"))));
    members.emplace_back("rejected", trunc_int(number_or(member(p, "Rejected"))));
    members.emplace_back("diff", is_empty(difficulty) ? std::string() : text_of(difficulty));
    pools.push_back(std::move(pool));
  }
  if (!pools.empty()) {
    auto chosen = std::find_if(pools.begin(), pools.end(), [](const Json& p) { return member(p, "active") == true; });
    if (chosen == pools.end()) chosen = pools.begin();
    const std::string url = text_of(member(*chosen, "url"));
    const std::string user = text_of(member(*chosen, "user"));
    record["pool"] = url;
    record["pool_url"] = url;
    record["worker"] = user;
    record["pool_user"] = user;
  }
  record["pools"] = std::move(pools);
}

bool is_read_pools_member(std::string_view key) {
  static constexpr KeySet<10> READ({"URL", "url", "User", "user", "Status", "status", "Stratum Active",
                                    "Difficulty Accepted", "Accepted", "Rejected"});
  return READ.contains(key);
}

// ---------------------------------------------------------------------------------------
// Stock Antminer

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == ascii_lower(t); });
}

enum class StatsReading { none, temperature, fan, chain_rate };

constexpr std::string_view TEMPERATURE_PREFIX = "temp";
constexpr std::string_view FAN_PREFIX = "fan";
constexpr std::string_view CHAIN_RATE_PREFIX = "chain_rate";

// What a stats key may hold, told from how it starts (in any case): most keys are no
// temperature, fan or chain rate.
StatsReading stats_reading_by_prefix(std::string_view key) {
  if (starts_with_ignoring_case(key, TEMPERATURE_PREFIX)) return StatsReading::temperature;
  if (starts_with_ignoring_case(key, FAN_PREFIX)) return StatsReading::fan;
  if (starts_with_ignoring_case(key, CHAIN_RATE_PREFIX)) return StatsReading::chain_rate;
  return StatsReading::none;
}

std::size_t prefix_length(StatsReading kind) {
  switch (kind) {
    case StatsReading::temperature: return TEMPERATURE_PREFIX.size();
    case StatsReading::fan: return FAN_PREFIX.size();
    case StatsReading::chain_rate: return CHAIN_RATE_PREFIX.size();
    case StatsReading::none: break;
  }
  return 0;
}

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a stats key holds: "temp" and any digits is a temperature ("temp_pcb1" or "temp2_1"
// is not one), "fan" and digits a fan, "chain_rate" and digits a chain's rate.
StatsReading stats_reading(std::string_view key) {
  const StatsReading kind = stats_reading_by_prefix(key);
  const std::string_view number = key.substr(prefix_length(kind));
  const bool number_needed = kind != StatsReading::temperature;
  if (!is_digits(number) || (number_needed && number.empty())) return StatsReading::none;
  return kind;
}

}  // namespace

bool is_read_antminer_stats_member(std::string_view key) {
  return key == "Type" || stats_reading_by_prefix(key) != StatsReading::none;
}

Json parse_antminer_stock(const std::string& name, const std::string& ip, int port, const Json& summary,
                          const Json& stats, const Json& pools) {
  const Json& s = first_summary(summary);
  Json r = base_record(name, ip, port, "antminer");

  const double hr = pick_hashrate(s, {"GHS 5s", "MHS 5s", "GHS av", "MHS av"});
  const double avg = pick_hashrate(s, {"GHS av", "MHS av"});
  r["hashrate_ths"] = hr;
  r["hashrate_avg_ths"] = avg > 0.0 ? avg : hr;
  r["uptime_s"] = counter(s, "Elapsed");
  r["accepted"] = counter(s, "Accepted");
  r["rejected"] = counter(s, "Rejected");
  r["hw_errors"] = counter(s, "Hardware Errors");

  std::string model = "Antminer";
  std::vector<double> temps;
  std::vector<long long> fans;
  Json boards = Json::array();
  for (const Json& block : reply_section(stats, "STATS")) {
    if (!block.is_object()) continue;
    const Json& type = member(block, "Type");
    if (!is_empty(type)) model = text_of(type);
    for (auto it = block.begin(); it != block.end(); ++it) {
      const std::string& key = it.key();
      const StatsReading kind = stats_reading(key);
      if (kind == StatsReading::temperature) {
        const double v = number_or(it.value());
        if (v > 0.0) temps.push_back(v);
      } else if (kind == StatsReading::fan) {
        const double v = number_or(it.value());
        if (v > 0.0) fans.push_back(trunc_int(v));
      } else if (kind == StatsReading::chain_rate) {
        const double v = number_or(it.value());
        const auto n = chain_number(key.substr(CHAIN_RATE_PREFIX.size()));
        if (!(v > 0.0) || !n) continue;
        const std::string num = std::to_string(*n);
        const double rate = normalize_hashrate(it.value());
        // Some firmware writes temp_chipN / temp_pcbN as dash-joined sensor texts
        // ("78-50-69-70"): not a number, so the next key gives the temperature.
        const double chip = number_of_first_nonzero(member(block, "temp_chip" + num), member(block, "temp2_" + num),
                                                    member(block, "temp" + num));
        const double pcb = number_of_first_nonzero(member(block, "temp_pcb" + num), member(block, "temp" + num));
        boards.push_back(make_board(*n, num, rate, chip, pcb));
      }
    }
  }

  r["model"] = model;
  r["temp_c"] = highest(temps, 0.0);
  r["temp_chip"] = r["temp_c"].get<double>();
  r["fans_rpm"] = int_list(fans);
  r["boards"] = std::move(boards);
  r["power_w"] = estimate_power(model, hr);
  r["power_estimated"] = true;

  apply_socket_pools(r, pools);
  finalize_record(r);
  return r;
}

// ---------------------------------------------------------------------------------------
// Whatsminer

bool is_read_devs_member(std::string_view key) {
  static constexpr KeySet<6> READ({"MHS 5s", "HS RT", "MHS av", "Chip Temp Max", "Temperature", "PCB Temp"});
  return READ.contains(key);
}

Json parse_whatsminer(const std::string& name, const std::string& ip, int port, const Json& summary,
                      const Json& pools, const Json& devs, const Json& version) {
  const Json& s = first_summary(summary);
  Json r = base_record(name, ip, port, "whatsminer");
  r["board"] = "microbt";

  const double avg = pick_hashrate(s, {"MHS av", "GHS av", "THS av", "MHS 15m", "HS RT"});
  const double live = pick_hashrate(s, {"MHS 5s", "HS RT", "MHS 1m", "GHS 5s", "THS 5s", "MHS av"});
  const double hr = live > 0.0 ? live : avg;
  r["hashrate_avg_ths"] = avg;
  r["hashrate_ths"] = hr;
  r["uptime_s"] = counter(s, {"Elapsed", "Uptime"});
  r["accepted"] = counter(s, "Accepted");
  r["rejected"] = counter(s, "Rejected");
  r["hw_errors"] = counter(s, "Hardware Errors");

  const Json& versions = reply_section(version, "VERSION");
  Json version_type;
  if (!versions.empty()) {
    if (!versions.front().is_object()) {
      throw std::runtime_error("Resposta inesperada do comando version: a entrada VERSION nao e um objeto");
    }
    version_type = member(versions.front(), "Type");
  }
  static const Json kDefaultModel = "WhatsMiner";
  const std::string model = text_of(else_(else_(version_type, member(s, "Type")), kDefaultModel));
  r["model"] = model;

  double temp_c = number_or(first_present(s, {"Chip Temp Max", "Temperature"}, 0.0));
  r["env_temp_c"] = number_or(first_present(s, {"Env Temp"}, 0.0));

  std::vector<long long> fans;
  for (const char* key : {"Fan Speed In", "Fan Speed Out"}) {
    const double v = number_or(member(s, key));
    if (v > 0.0) fans.push_back(trunc_int(v));
  }
  r["fans_rpm"] = int_list(fans);

  Json boards = Json::array();
  std::vector<double> chip_temps;
  const Json& rows = reply_section(devs, "DEVS");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    if (!row.is_object()) continue;
    const double rate = pick_hashrate(row, {"MHS 5s", "HS RT", "MHS av"});
    const double chip = number_or(first_present(row, {"Chip Temp Max", "Temperature"}, temp_c));
    const double pcb = number_or(first_present(row, {"PCB Temp", "Temperature"}, chip));
    chip_temps.push_back(chip);
    boards.push_back(make_board(static_cast<long long>(i), std::to_string(i + 1), rate, chip, pcb));
  }
  if (temp_c == 0.0 && !chip_temps.empty()) temp_c = highest(chip_temps, 0.0);
  r["boards"] = std::move(boards);
  r["temp_c"] = temp_c;
  r["temp_chip"] = temp_c;

  const double pw = number_or(first_present(s, {"Power", "Power_RT"}, kZero));
  if (pw > 0.0) {
    r["power_w"] = round_int(pw);
  } else {
    r["power_w"] = estimate_power(model, hr);
    r["power_estimated"] = true;
  }

  apply_socket_pools(r, pools);
  finalize_record(r);
  return r;
}

// ---------------------------------------------------------------------------------------
// Avalon

// The stats keys that hold a module's text ("MM ID0", ...).
constexpr std::string_view AVALON_MODULE_PREFIX = "MM ID";

AvalonItems parse_avalon_items(std::string_view text) {
  // A word (letters, digits, underscore) followed by a bracketed value up to the next "]".
  // The pattern finds the word and its bracket; the value is cut at the next "]" (a value
  // in the pattern would make RE2 walk it byte by byte, and the values are long lists). A
  // value that is not UTF-8 text is no item, and the search goes on after its bracket;
  // without a "]" after the bracket no later item can close either.
  static const RE2 kItemName("[\\p{L}\\p{N}_]+\\[", RE2::Quiet);
  AvalonItems items;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  std::size_t from = 0;
  while (kItemName.Match(input, from, input.size(), RE2::UNANCHORED, &found, 1)) {
    const std::string_view name(found.data(), found.size() - 1);
    const std::size_t value_start = static_cast<std::size_t>(found.data() - text.data()) + found.size();
    const std::size_t close = text.find(']', value_start);
    if (close == std::string_view::npos) break;
    const std::string_view value = text.substr(value_start, close - value_start);
    if (!is_valid_utf8(value)) {
      from = value_start;
      continue;
    }
    items.emplace_back(name, value);
    from = close + 1;
  }
  return items;
}

std::optional<std::string_view> avalon_item(const AvalonItems& items, std::string_view name) {
  const auto found = std::find_if(items.rbegin(), items.rend(), [name](const auto& item) { return item.first == name; });
  if (found == items.rend()) return std::nullopt;
  return found->second;
}

bool is_read_avalon_stats_member(std::string_view key) { return key.starts_with(AVALON_MODULE_PREFIX); }

Json parse_avalon(const std::string& name, const std::string& ip, int port, const Json& summary,
                  const Json& stats, const Json& pools) {
  const Json& s = first_summary(summary);
  Json r = base_record(name, ip, port, "avalon");
  r["board"] = "canaan";

  const double hr = pick_hashrate(s, {"GHS 5s", "MHS 5s", "GHS av", "MHS av"});
  const double avg = pick_hashrate(s, {"GHS av", "MHS av"});
  r["hashrate_ths"] = hr;
  r["hashrate_avg_ths"] = avg > 0.0 ? avg : hr;
  r["uptime_s"] = counter(s, "Elapsed");
  r["accepted"] = counter(s, "Accepted");
  r["rejected"] = counter(s, "Rejected");

  std::string model = "AvalonMiner";
  for (const Json& block : reply_section(stats, "STATS")) {
    if (!block.is_object()) continue;
    for (auto it = block.begin(); it != block.end(); ++it) {
      if (!it.key().starts_with(AVALON_MODULE_PREFIX)) continue;
      const std::string module_text = text_of(it.value());
      const auto items = parse_avalon_items(module_text);
      auto item = [&items](std::string_view name) { return avalon_item(items, name).value_or(""); };

      const std::string_view ver = item("Ver");
      if (!ver.empty()) model = "Avalon " + std::string(ver.substr(0, ver.find('-')));

      std::vector<double> mtmax;
      for (double t : numbers_of(item("MTmax"))) {
        if (t > 0.0) mtmax.push_back(t);
      }
      if (!mtmax.empty()) {
        r["temp_c"] = highest(mtmax, 0.0);
        r["temp_chip"] = highest(mtmax, 0.0);
      }

      std::vector<long long> fans;
      for (const char* fan : {"Fan1", "Fan2", "Fan3", "Fan4"}) {
        const auto fan_value = avalon_item(items, fan);
        if (!fan_value) continue;
        const double v = number_or(Json(std::string(*fan_value)));
        if (v > 0.0) fans.push_back(trunc_int(v));
      }
      if (!fans.empty()) r["fans_rpm"] = int_list(fans);

      Json boards = Json::array();
      const std::vector<double> mghs = numbers_of(item("MGHS"));
      for (std::size_t idx = 0; idx < mghs.size(); ++idx) {
        const double temp = idx < mtmax.size() ? mtmax[idx] : number_or(member(r, "temp_c"));
        boards.push_back(make_board(static_cast<long long>(idx), std::to_string(idx + 1),
                                    round_to(mghs[idx] / 1000.0, 2), temp, temp));
      }
      if (!boards.empty()) r["boards"] = std::move(boards);
    }
  }

  r["model"] = model;
  r["power_w"] = estimate_power(model, hr);
  r["power_estimated"] = true;

  apply_socket_pools(r, pools);
  finalize_record(r);
  return r;
}

}  // namespace korvane::miners
