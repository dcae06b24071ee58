#include "miners/vnish.hpp"

#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"
#include "miners/stages.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

namespace korvane::miners {
namespace {

const Json& member(const Json& obj, std::string_view key) {
  static const Json absent;
  if (!obj.is_object()) return absent;
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

// One shared {} and [] for the values a document leaves out.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const Json& empty_list() {
  static const Json empty = Json::array();
  return empty;
}

// The value where it lies in the document, or {} / [] when it is empty; a non-empty value
// of another kind is a shape the firmware does not send.
const Json& object_or_empty(const Json& v, const char* what) {
  if (is_empty(v)) return empty_object();
  if (!v.is_object()) throw VnishShapeError(std::string("VNish: \"") + what + "\" não é um objeto");
  return v;
}

const Json& list_or_empty(const Json& v, const char* what) {
  if (is_empty(v)) return empty_list();
  if (!v.is_array()) throw VnishShapeError(std::string("VNish: \"") + what + "\" não é uma lista");
  return v;
}

// A temperature given as a number or as an object whose "max" is the number.
double temperature(const Json& v) { return number_or(v.is_object() ? member(v, "max") : v); }

Json read_boards(const Json& chains) {
  Json boards = Json::array();
  long long i = 0;
  for (const Json& chain : chains) {
    const long long position = i++;
    if (!chain.is_object()) continue;
    double chip = temperature(member(chain, "chip_temp"));
    double pcb = temperature(member(chain, "pcb_temp"));
    double rate =
        normalize_hashrate(number_of_first_nonzero(member(chain, "hashrate_rt"), member(chain, "hr_realtime")));
    constexpr std::size_t BOARD_MEMBERS = 8;
    Json board = object_with_room(BOARD_MEMBERS);
    board["id"] = trunc_int(number_or(member(chain, "id"), static_cast<double>(position)));
    board["name"] = "Placa " + std::to_string(position + 1);
    board["chip_temp_c"] = chip;
    board["pcb_temp_c"] = pcb;
    board["temp_chip"] = chip;
    board["temp_pcb"] = pcb;
    board["hashrate_ths"] = rate;
    board["hashrate"] = rate;
    boards.push_back(std::move(board));
  }
  return boards;
}

double hottest_chip(const Json& boards) {
  double hottest = boards.front()["chip_temp_c"].get<double>();
  for (const Json& b : boards) hottest = std::max(hottest, b["chip_temp_c"].get<double>());
  return hottest;
}

Json read_fans(const Json& cooling) {
  Json fans = Json::array();
  for (const Json& fan : list_or_empty(member(cooling, "fans"), "fans")) {
    if (!fan.is_object()) continue;
    double rpm = number_or(member(fan, "rpm"));
    if (rpm > 0) fans.push_back(trunc_int(rpm));
  }
  return fans;
}

bool immersion_mode(const Json& cooling, bool no_fans, double hashrate_ths) {
  static constexpr std::array<std::string_view, 4> liquid = {"immersion", "hydro", "liquid", "water"};
  std::string mode = lower(text_of(member(cooling, "mode")));
  for (auto m : liquid) {
    if (mode == m) return true;
  }
  const Json& flag = member(cooling, "immersion");
  if (flag.is_boolean() && flag.get<bool>()) return true;
  return no_fans && hashrate_ths > 0;
}

Json read_pool(const Json& p) {
  constexpr std::size_t POOL_MEMBERS = 7;
  Json pool = object_with_room(POOL_MEMBERS);
  std::string status = text_of(else_(member(p, "status"), else_(member(p, "Status"), Json("Alive"))));
  pool["url"] = text_of(else_(member(p, "url"), else_(member(p, "URL"), Json(""))));
  pool["user"] = text_of(else_(member(p, "user"), else_(member(p, "User"), else_(member(p, "account"), Json("")))));
  pool["status"] = status;
  pool["active"] = !is_empty(member(p, "active")) || !is_empty(member(p, "alive")) || lower(status) == "alive";
  pool["accepted"] = trunc_int(number_of_first_nonzero(member(p, "accepted"), member(p, "Accepted")));
  pool["rejected"] = trunc_int(number_of_first_nonzero(member(p, "rejected"), member(p, "Rejected")));
  return pool;
}

void apply_pools(Json& record, const Json& listed) {
  Json pools = Json::array();
  for (const Json& p : list_or_empty(listed, "pools")) {
    if (p.is_object()) pools.push_back(read_pool(p));
  }
  if (!pools.empty()) {
    const Json* chosen = &pools.front();
    for (const Json& p : pools) {
      if (p["active"].get<bool>()) {
        chosen = &p;
        break;
      }
    }
    record["pool"] = (*chosen)["url"];
    record["pool_url"] = (*chosen)["url"];
    record["worker"] = (*chosen)["user"];
    record["pool_user"] = (*chosen)["user"];
  }
  record["pools"] = std::move(pools);
}

long long read_uptime(const Json& doc, const Json& miner) {
  const Json& system = object_or_empty(else_(member(doc, "system"), member(doc, "system_info")), "system");
  const Json* candidates[] = {&member(system, "uptime"),       &member(system, "system_uptime"),
                              &member(miner, "uptime"),        &member(miner, "mining_time"),
                              &member(miner, "miner_uptime"),  &member(miner, "elapsed"),
                              &member(doc, "uptime")};
  for (const Json* c : candidates) {
    double v = number_or(*c);
    if (v != 0) return trunc_int(v);
  }
  return 0;
}

// Completes uptime and pools from the socket API when the web API left them empty. A
// failure ends the completion; the record keeps what it has.
awaitable<void> complete_from_socket(Json& record, const std::string& ip, Deadline deadline) {
  try {
    if (is_empty(record["uptime_s"])) {
      Json summary = co_await api_call(ip, 4028, "summary", SOCKET_TIMEOUT, deadline);
      if (!is_empty(summary)) {
        long long up = trunc_int(number_or(first_present(first_summary(summary), {"Elapsed", "Uptime"}, 0)));
        if (up > 0) {
          record["uptime_s"] = up;
          record["uptime"] = up;
        }
      }
    }
    if (is_empty(record["pools"])) {
      Json pools = co_await api_call(ip, 4028, "pools", SOCKET_TIMEOUT, deadline);
      if (!is_empty(pools)) apply_socket_pools(record, pools);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

Json parse_antminer_vnish(const std::string& name, const std::string& ip, int port, const Json& summary_doc) {
  const Json& raw_miner = member(summary_doc, "miner");
  const Json& miner = raw_miner.is_object() ? raw_miner : empty_object();
  Json record = base_record(name, ip, port, "antminer");

  std::string model = text_of(else_(member(miner, "miner_type"), else_(member(miner, "model"), Json("Antminer (VNish)"))));
  record["model"] = model;

  const double inst = number_of_first_nonzero(member(miner, "instant_hashrate"), member(miner, "hr_realtime"));
  const double avg = number_of_first_nonzero(member(miner, "average_hashrate"), member(miner, "hr_average"), inst);
  double hashrate = normalize_hashrate(inst);
  record["hashrate_ths"] = hashrate;
  record["hashrate_avg_ths"] = normalize_hashrate(avg);

  double temp_c = temperature(member(miner, "chip_temp"));
  record["temp_pcb"] = temperature(member(miner, "pcb_temp"));

  Json boards = read_boards(list_or_empty(member(miner, "chains"), "chains"));
  if (temp_c == 0 && !boards.empty()) temp_c = hottest_chip(boards);
  record["temp_c"] = temp_c;
  record["temp_chip"] = temp_c;
  record["boards"] = std::move(boards);

  const Json& cooling = object_or_empty(member(miner, "cooling"), "cooling");
  Json fans = read_fans(cooling);
  record["cooling_mode"] = immersion_mode(cooling, fans.empty(), hashrate) ? "immersion" : "air";
  record["fans_rpm"] = std::move(fans);

  double consumption = number_of_first_nonzero(member(miner, "power_consumption"), member(miner, "power_usage"));
  if (consumption > 0) {
    record["power_w"] = round_int(consumption);
  } else {
    record["power_w"] = estimate_power(model, hashrate);
    record["power_estimated"] = true;
  }

  apply_pools(record, else_(member(miner, "pools"), member(summary_doc, "pools")));
  record["uptime_s"] = read_uptime(summary_doc, miner);
  finalize_record(record);
  return record;
}

awaitable<std::optional<Json>> vnish_stage(std::string name, std::string ip, int port, Deadline deadline) {
  // Most machines serve no VNish document: asking is a probe that usually fails, which comes
  // back as nothing rather than an exception.
  const std::optional<Json> doc = co_await try_get_json("http://" + ip + "/api/v1/summary", HTTP_TIMEOUT, deadline);
  if (!doc || !doc->is_object() || !doc->contains("miner")) co_return std::nullopt;
  Json record;
  try {
    record = parse_antminer_vnish(name, ip, port, *doc);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }

  if (const auto info = co_await try_get_json("http://" + ip + "/api/v1/info", HTTP_TIMEOUT, deadline)) {
    const Json& platform = member(*info, "platform");
    if (!is_empty(platform)) record["board"] = lower(trim(text_of(platform)));
  }

  if (is_empty(record["uptime_s"]) || is_empty(record["pools"])) co_await complete_from_socket(record, ip, deadline);
  co_return record;
}

}  // namespace korvane::miners
