// The pure half of the Braiins OS module: recognition, the record, temperature maps, pool
// URLs and the reading of GraphQL errors.
#include "braiins/braiins.hpp"

#include "core/key_set.hpp"
#include "core/values.hpp"
#include "miners/readers.hpp"
#include "miners/record.hpp"
#include "miners/stages.hpp"

#include <algorithm>

namespace korvane::braiins {
namespace {

using miners::estimate_power;
using miners::finalize_record;
using miners::reply_section;
using miners::pick_hashrate;
using miners::first_summary;

// id, name, hashrate, temp_chip, temp_pcb, chips_ok
constexpr std::size_t BOARD_MEMBERS = 6;

const Json& member(const Json& obj, std::string_view key) {
  static const Json absent;
  if (!obj.is_object()) return absent;
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

// "X, else an empty object" for one level of a path.
const Json& level(const Json& obj, std::string_view key) {
  static const Json empty_object = Json::object();
  const Json& v = member(obj, key);
  return is_empty(v) ? empty_object : v;
}

double temp_or_zero(const std::map<std::string, double>& t, const char* key) {
  auto it = t.find(key);
  return it == t.end() ? 0.0 : it->second;
}

// t[a], else t[b], else 0.0 ("else" skips a zero reading as well as a missing one).
double temp_of(const std::map<std::string, double>& t, const char* a, const char* b) {
  double v = temp_or_zero(t, a);
  return v != 0 ? v : temp_or_zero(t, b);
}

void apply_pool(Json& record, const Json& pools_reply) {
  const Json& rows = reply_section(pools_reply, "POOLS");
  for (const Json& row : rows) {
    if (!row.is_object()) throw std::runtime_error("Braiins OS: linha de POOLS não é um objeto");
  }
  if (rows.empty()) return;
  const Json* chosen = &rows.front();
  for (const Json& row : rows) {
    if (lower(text_of(member(row, "Stratum Active"))) == "true" || lower(text_of(member(row, "Status"))) == "alive") {
      chosen = &row;
      break;
    }
  }
  record["pool_url"] = text_of(else_(member(*chosen, "URL"), Json("")));
  record["pool_user"] = text_of(else_(member(*chosen, "User"), Json("")));
  record["pool_status"] = text_of(else_(member(*chosen, "Status"), Json("Alive")));
}

Json solver_boards(const Json& children) {
  Json boards = Json::array();
  if (!children.is_array()) return boards;
  long long i = 0;
  for (const Json& child : children) {
    const long long position = i++;
    if (!child.is_object()) continue;
    auto c = temperatures_of(child);
    double mhs = number_or(member(level(level(child, "realHashrate"), "mhs5S"), "mhs"));
    Json board = object_with_room(BOARD_MEMBERS);
    board["id"] = position;
    board["name"] = text_of(else_(member(child, "name"), Json("Placa " + std::to_string(position + 1))));
    board["hashrate"] = mhs != 0 ? round_to(mhs / 1'000'000.0, 2) : 0.0;
    board["temp_chip"] = round_to(temp_or_zero(c, "MAX_CHIP"), 1);
    board["temp_pcb"] = round_to(temp_or_zero(c, "MAX_BOARD"), 1);
    board["chips_ok"] = 0;
    boards.push_back(std::move(board));
  }
  return boards;
}

void apply_graph_summary(Json& record, const Json& graph) {
  const Json& power = level(graph, "power");
  long long watts = trunc_int(number_of_first_nonzero(member(power, "approxConsumptionW"), member(power, "limitW")));
  if (watts > 0) record["power_w"] = watts;

  const Json& fan_list = member(graph, "fans");
  Json fans = Json::array();
  if (fan_list.is_array()) {
    for (const Json& fan : fan_list) {
      if (!fan.is_object()) continue;
      long long rpm = trunc_int(number_or(member(fan, "rpm")));
      if (rpm > 0) fans.push_back(rpm);
    }
  }
  if (!fans.empty()) record["fans"] = std::move(fans);

  const Json& solver = level(graph, "solver");
  if (!solver.is_object()) return;
  auto t = temperatures_of(solver);
  record["temp_chip"] = round_to(temp_of(t, "MAX_CHIP", "CHIP"), 1);
  record["temp_pcb"] = round_to(temp_of(t, "MAX_BOARD", "BOARD"), 1);
  Json boards = solver_boards(member(solver, "children"));
  if (!boards.empty()) record["boards"] = std::move(boards);
}

// The members of a "VERSION" row that name Braiins OS's programs.
constexpr KeySet<3> BRAIINS_VERSION_KEYS({"BOSer", "BOSminer", "Braiins"});

}  // namespace

bool is_braiins(const Json& version_reply) {
  for (const Json& row : reply_section(version_reply, "VERSION")) {
    if (!row.is_object()) throw std::runtime_error("Braiins OS: linha de VERSION não é um objeto");
    for (const std::string_view key : BRAIINS_VERSION_KEYS.keys()) {
      const Json& v = member(row, key);
      if (!is_empty(v) && !trim(text_of(v)).empty()) return true;
    }
  }
  return false;
}

bool is_read_braiins_version_member(std::string_view key) {
  return BRAIINS_VERSION_KEYS.contains(key);
}

std::map<std::string, double> temperatures_of(const Json& node) {
  std::map<std::string, double> out;
  const Json& list = member(node, "temperatures");
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    const Json& name = member(item, "name");
    if (is_empty(name)) continue;
    out[text_of(name)] = number_or(member(item, "degreesC"));
  }
  return out;
}

SocketTemps socket_temperatures(const Json& temps_reply) {
  SocketTemps out;
  long long i = 0;
  for (const Json& row : reply_section(temps_reply, "TEMPS")) {
    const long long position = i++;
    if (!row.is_object()) continue;
    double chip = number_or(member(row, "Chip"));
    double board_temp = number_or(member(row, "Board"));
    if (chip > 0) out.max_chip = std::max(out.max_chip, chip);
    if (board_temp > 0) out.max_board = std::max(out.max_board, board_temp);
    Json board = object_with_room(BOARD_MEMBERS);
    board["id"] = trunc_int(number_or(member(row, "ID"), static_cast<double>(position)));
    board["name"] = "Placa " + std::to_string(position + 1);
    board["hashrate"] = 0.0;
    board["temp_chip"] = round_to(chip, 1);
    board["temp_pcb"] = round_to(board_temp, 1);
    board["chips_ok"] = 0;
    out.boards.push_back(std::move(board));
  }
  return out;
}

Json parse_braiins(const std::string& name, const std::string& ip, int port, const Json& summary,
                   const Json& pools, const Json& block, const Json& temps,
                   const std::optional<std::string>& model_name) {
  Json record = miners::base_record(name, ip, port, "antminer");
  const Json& s = first_summary(summary);
  if (is_empty(s) && is_empty(block)) return record;

  record["online"] = true;
  record["uptime"] = trunc_int(number_or(member(s, "Elapsed")));
  record["accepted"] = trunc_int(number_or(member(s, "Accepted")));
  record["rejected"] = trunc_int(number_or(member(s, "Rejected")));
  record["hw_errors"] = trunc_int(number_or(member(s, "Hardware Errors")));

  double live = number_of_first_nonzero(member(s, "MHS 5s"), member(s, "MHS av"));
  double average = number_of_first_nonzero(member(s, "MHS 15m"), member(s, "MHS av"));
  auto [rt, avg, unit] = pick_hashrate(Json(live / 1000.0), Json(average / 1000.0));
  record["hashrate_rt"] = rt;
  record["hashrate_avg"] = avg;
  record["hashrate_unit"] = unit;

  apply_pool(record, pools);

  const Json& info = member(block, "info");
  std::string model;
  if (info.is_object() && !is_empty(member(info, "modelName"))) {
    model = text_of(member(info, "modelName"));
  } else if (model_name && !model_name->empty()) {
    model = *model_name;
  } else {
    model = "Antminer (Braiins OS)";
  }
  record["model"] = model;

  if (info.is_object() && member(info, "summary").is_object()) apply_graph_summary(record, member(info, "summary"));

  if (number_or(record["temp_chip"]) <= 0 && !is_empty(temps)) {
    SocketTemps st = socket_temperatures(temps);
    record["temp_chip"] = round_to(st.max_chip, 1);
    record["temp_pcb"] = round_to(st.max_board, 1);
    if (record["boards"].empty()) record["boards"] = std::move(st.boards);
  }

  if (number_or(record["power_w"]) <= 0) {
    record["power_w"] = estimate_power(model, rt);
    record["power_estimated"] = true;
  }
  finalize_record(record);
  return record;
}

std::string braiins_pool_url(std::string_view url) {
  std::string text = trim(url);
  if (text.empty()) return "";
  std::string low = lower(text);
  for (auto scheme : SCHEMES) {
    if (low.starts_with(scheme)) return text;
  }
  auto sep = text.find("://");
  if (sep != std::string::npos) text.erase(0, sep + 3);
  return "stratum+tcp://" + text;
}

std::optional<std::string> first_graphql_error(const Json& node) {
  if (node.is_object()) {
    const Json& type = member(node, "__typename");
    const Json& message = member(node, "message");
    if (text_of(type).ends_with("Error") && !is_empty(message)) {
      return text_of(message);
    }
    for (const auto& [key, value] : node.items()) {
      if (auto found = first_graphql_error(value)) return found;
    }
  } else if (node.is_array()) {
    for (const Json& item : node) {
      if (auto found = first_graphql_error(item)) return found;
    }
  }
  return std::nullopt;
}

namespace {
std::string errors_text(const Json& errors) {
  if (is_empty(errors)) return "";
  return errors.is_string() ? errors.get<std::string>() : dump_json(errors);
}
}  // namespace

bool is_auth_problem(const Json& reply) {
  std::string text = lower(errors_text(member(reply, "errors")));
  for (const char* mark : {"unauthorized", "unauthenticated", "forbidden", "not authorized", "login"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string render_errors(const Json& errors) {
  std::string out;
  auto add = [&out](const Json& item) {
    const Json& message = member(item, "message");
    if (is_empty(message)) return;
    if (!out.empty()) out += "; ";
    out += text_of(message);
  };
  if (errors.is_array()) {
    for (const Json& item : errors) add(item);
  } else {
    add(errors);
  }
  return out.empty() ? dump_json(errors) : out;
}

}  // namespace korvane::braiins
