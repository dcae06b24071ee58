#include "miners/record.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace korvane::miners {

const std::vector<std::pair<std::string, double>>& EFFICIENCY_WTH() {
  static const std::vector<std::pair<std::string, double>> kTable = {
      {"S21 XP", 13.5},   {"S21 PRO", 15.0},  {"S21", 17.5},       {"T21", 19.0},      {"S19K PRO", 23.0},
      {"S19 XP", 21.5},   {"S19J PRO+", 27.5}, {"S19J PRO", 29.5}, {"S19 PRO", 29.5},  {"S19", 34.5},
      {"T19", 37.5},      {"S17", 45.0},      {"T17", 50.0},       {"L9", 210.0},      {"L7", 360.0},
      {"M60S", 18.5},     {"M60", 19.9},      {"M50S++", 21.0},    {"M50S", 26.0},     {"M50", 29.0},
      {"M30S++", 31.0},   {"M30S+", 34.0},    {"M30S", 38.0},      {"M20S", 48.0},     {"A1566", 18.5},
      {"A1466", 21.5},    {"A1366", 25.0},    {"A1346", 30.0},     {"A1246", 38.0},    {"A1166", 42.0},
  };
  return kTable;
}

const std::vector<std::pair<std::string, double>>& NOMINAL_CATALOG() {
  static const std::vector<std::pair<std::string, double>> kTable = {
      {"S21 XP HYDRO", 473.0}, {"S21 HYDRO", 335.0},  {"S21 XP", 270.0},     {"S21 PRO", 234.0},
      {"S21", 200.0},          {"T21", 190.0},        {"S19 PRO+ HYD", 198.0}, {"S19 XP HYD", 255.0},
      {"S19 XP", 140.0},       {"S19K PRO", 120.0},   {"S19J PRO+", 120.0},  {"S19 PRO", 110.0},
      {"S19J PRO", 104.0},     {"S19J", 90.0},        {"S19", 95.0},         {"T19", 84.0},
      {"S17", 56.0},           {"T17", 42.0},         {"M63S", 390.0},       {"M63", 334.0},
      {"M66S", 298.0},         {"M66", 276.0},        {"M60S", 186.0},       {"M60", 172.0},
      {"M53S++", 320.0},       {"M50S++", 150.0},     {"M50S", 126.0},       {"M50", 118.0},
      {"M30S++", 112.0},       {"M30S+", 100.0},      {"M30S", 88.0},        {"M31S+", 80.0},
      {"M31S", 74.0},          {"M32", 68.0},         {"M20S", 68.0},        {"A1566", 185.0},
      {"A1466", 150.0},        {"A1366", 130.0},      {"A1346", 110.0},      {"A1246", 90.0},
  };
  return kTable;
}

namespace {

// The nominal catalog in the order its keys are tried: longest first, ties in table order.
const std::vector<std::pair<std::string, double>>& nominal_trial_order() {
  static const std::vector<std::pair<std::string, double>> kOrder = [] {
    const auto& table = NOMINAL_CATALOG();
    std::vector<std::size_t> idx(table.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&table](std::size_t a, std::size_t b) {
      if (table[a].first.size() != table[b].first.size()) return table[a].first.size() > table[b].first.size();
      return a < b;
    });
    std::vector<std::pair<std::string, double>> order;
    for (std::size_t i : idx) order.push_back(table[i]);
    return order;
  }();
  return kOrder;
}

// The texts a catalog key is looked for in: the upper-cased model and, for an Avalon
// ("Avalon 1246"), the catalog's own form of its number ("A1246").
std::vector<std::string> catalog_texts(const std::string& model) {
  static const RE2 kAvalonNumber("AVALON\\s*(\\d+)", RE2::Quiet);
  std::vector<std::string> texts = {upper(model)};
  std::string digits;
  if (RE2::PartialMatch(texts.front(), kAvalonNumber, &digits)) texts.push_back("A" + digits);
  return texts;
}

bool mentions(const std::vector<std::string>& texts, const std::string& key) {
  return std::any_of(texts.begin(), texts.end(),
                     [&key](const std::string& text) { return text.find(key) != std::string::npos; });
}

std::string model_text(const Json& model) { return is_empty(model) ? std::string() : text_of(model); }

// Fills `to` from `from` when `to` is empty and `from` is not.
void mirror(Json& record, const char* to, const char* from) {
  if (is_empty(member(record, to)) && !is_empty(member(record, from))) {
    Json copy = member(record, from);  // copied first: inserting `to` may move the members
    record[to] = std::move(copy);
  }
}

void mirror_number(Json& record, const char* to, const char* from) {
  if (is_empty(member(record, to)) && !is_empty(member(record, from))) record[to] = number_or(member(record, from));
}

void mirror_integer(Json& record, const char* to, const char* from) {
  if (is_empty(member(record, to)) && !is_empty(member(record, from))) {
    record[to] = trunc_int(number_or(member(record, from)));
  }
}

bool all_fans_stopped(const Json& fans) {
  if (!fans.is_array()) return true;
  return std::all_of(fans.begin(), fans.end(), [](const Json& f) { return trunc_int(number_or(f)) == 0; });
}

}  // namespace

Json base_record(const std::string& name, const std::string& ip, int port, const std::string& mtype) {
  // Room for every key set here and what the readers usually add, so that the record does
  // not grow (a growing ordered object copies each member it holds).
  constexpr std::size_t RECORD_MEMBERS = 48;
  Json r = object_with_room(RECORD_MEMBERS);
  auto& members = r.get_ref<Json::object_t&>();
  // Every key is new: each is appended without being looked for first.
  const auto add = [&members](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  add("name", name);
  add("ip", ip);
  add("port", port);
  add("type", mtype);
  add("online", true);
  add("error", nullptr);
  add("last_update", now_iso());
  add("model", "");
  add("hashrate_ths", 0.0);
  add("hashrate_avg_ths", 0.0);
  add("hashrate_rt", 0.0);
  add("hashrate_avg", 0.0);
  add("hashrate_unit", "TH/s");
  add("power_w", 0);
  add("power_estimated", false);
  add("efficiency_jth", nullptr);
  add("voltage_v", nullptr);
  add("current_a", nullptr);
  add("volt_source", nullptr);
  add("temp_c", 0.0);
  add("temp_chip", 0.0);
  add("temp_pcb", 0.0);
  add("env_temp_c", 0.0);
  add("fans_rpm", Json::array());
  add("fans", Json::array());
  add("boards", Json::array());
  add("cooling_mode", "air");
  add("cooling_inferred", false);
  add("uptime_s", 0);
  add("uptime", 0);
  add("accepted", 0);
  add("rejected", 0);
  add("hw_errors", 0);
  add("pool", "");
  add("worker", "");
  add("pool_url", "");
  add("pool_user", "");
  add("pool_status", "Alive");
  return r;
}

Json offline_record(const std::string& name, const std::string& ip, int port, const std::string& mtype,
                     const std::string& error) {
  Json r = base_record(name, ip, port, mtype);
  r["online"] = false;
  r["error"] = error;
  return r;
}

Json& finalize_record(Json& record) {
  if (!record.is_object()) record = Json::object();
  Json& r = record;

  // 1. Current hashrate.
  const double hr =
      number_of_first_nonzero(member(r, "hashrate_ths"), member(r, "hashrate_rt"), member(r, "hashrate_avg_ths"));
  r["hashrate_ths"] = hr;
  r["hashrate_rt"] = hr;

  // 2. Average hashrate.
  if (is_empty(member(r, "hashrate_avg_ths"))) {
    const double avg = number_or(member(r, "hashrate_avg"));
    r["hashrate_avg_ths"] = avg != 0.0 ? avg : hr;
  }
  Json avg_copy = member(r, "hashrate_avg_ths");
  r["hashrate_avg"] = std::move(avg_copy);

  // 3. Mirror pairs.
  mirror_number(r, "temp_c", "temp_chip");
  mirror_number(r, "temp_chip", "temp_c");
  mirror(r, "fans_rpm", "fans");
  mirror(r, "fans", "fans_rpm");
  mirror_integer(r, "uptime_s", "uptime");
  mirror_integer(r, "uptime", "uptime_s");
  mirror(r, "pool", "pool_url");
  mirror(r, "pool_url", "pool");
  mirror(r, "worker", "pool_user");
  mirror(r, "pool_user", "worker");

  // 4. Electrical values derived from the power draw.
  const double pw = number_or(member(r, "power_w"));
  if (pw > 0.0) {
    if (is_empty(member(r, "voltage_v"))) {
      r["voltage_v"] = GRID_VOLTAGE;
      r["volt_source"] = "230V nominal";
    }
    double volts = number_or(member(r, "voltage_v"), GRID_VOLTAGE);
    if (!(volts > 0.0)) volts = GRID_VOLTAGE;  // a zero or negative supply cannot divide the power
    r["current_a"] = round_to(pw / volts, 1);
    if (hr > 0.0) r["efficiency_jth"] = round_to(pw / hr, 2);
  }

  // 5. Cooling: an online machine with no turning fan is immersed.
  const Json& fans = member(r, "fans_rpm");
  const bool online = !is_empty(member(r, "online"));
  if (online && (is_empty(fans) || all_fans_stopped(fans))) {
    r["cooling_mode"] = "immersion";
  } else if (is_empty(member(r, "cooling_mode"))) {
    r["cooling_mode"] = "air";
  }

  // 6. Nameplate hashrate.
  r["nominal_ths"] = determine_nominal(model_text(member(r, "model")), hr);
  return record;
}

Json make_board(long long id, const std::string& number, double hashrate_ths, double chip_temp_c,
                double pcb_temp_c) {
  constexpr std::size_t BOARD_MEMBERS = 8;
  Json b = object_with_room(BOARD_MEMBERS);
  auto& members = b.get_ref<Json::object_t&>();
  members.emplace_back("id", id);
  members.emplace_back("name", "Placa " + number);
  members.emplace_back("hashrate_ths", hashrate_ths);
  members.emplace_back("hashrate", hashrate_ths);
  members.emplace_back("chip_temp_c", chip_temp_c);
  members.emplace_back("pcb_temp_c", pcb_temp_c);
  members.emplace_back("temp_chip", chip_temp_c);
  members.emplace_back("temp_pcb", pcb_temp_c);
  return b;
}

double normalize_hashrate(const Json& value) {
  double v = number_or(value, 0.0);
  if (!(v > 0.0)) return 0.0;
  if (v > 1'000'000.0) {
    v /= 1'000'000.0;
  } else if (v > 1'000.0) {
    v /= 1'000.0;
  }
  return round_to(v, 3);
}

double pick_hashrate(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const double v = normalize_hashrate(member(obj, key));
    if (v > 0.0) return v;
  }
  return 0.0;
}

std::tuple<double, double, std::string> pick_hashrate(const Json& live, const Json& avg,
                                                       std::string_view /*unit_hint*/) {
  return {normalize_hashrate(live), normalize_hashrate(avg), "TH/s"};
}

namespace {

// What the catalogs say of a model: its efficiency, and its nameplate hashrate when they
// name one.
struct CatalogEntry {
  double efficiency_wth = GENERIC_WTH;
  std::optional<double> nominal_ths;
};

CatalogEntry look_up(const std::string& model) {
  const auto texts = catalog_texts(model);
  CatalogEntry entry;
  const auto& efficiencies = EFFICIENCY_WTH();
  const auto efficiency = std::find_if(efficiencies.begin(), efficiencies.end(),
                                       [&texts](const auto& known) { return mentions(texts, known.first); });
  if (efficiency != efficiencies.end()) entry.efficiency_wth = efficiency->second;
  const auto& nominals = nominal_trial_order();
  const auto nominal = std::find_if(nominals.begin(), nominals.end(),
                                    [&texts](const auto& known) { return mentions(texts, known.first); });
  if (nominal != nominals.end()) entry.nominal_ths = nominal->second;
  return entry;
}

// A farm has a few models and many machines of each: every thread keeps what it looked up.
const CatalogEntry& catalog_entry(const std::string& model) {
  constexpr std::size_t MAX_MODELS_KEPT = 256;  // model texts come from the machines
  thread_local std::unordered_map<std::string, CatalogEntry> known;
  if (const auto it = known.find(model); it != known.end()) return it->second;
  if (known.size() >= MAX_MODELS_KEPT) known.clear();
  return known.emplace(model, look_up(model)).first->second;
}

}  // namespace

long long estimate_power(const std::string& model, double hashrate_ths) {
  if (!(hashrate_ths > 0.0)) return 0;
  return round_int(hashrate_ths * catalog_entry(model).efficiency_wth);
}

double determine_nominal(const std::string& model, double hashrate_ths) {
  if (const auto nominal = catalog_entry(model).nominal_ths) return *nominal;
  return hashrate_ths > 0.0 ? round_to(hashrate_ths, 1) : 100.0;
}

}  // namespace korvane::miners
