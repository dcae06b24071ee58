// Fleet descriptions: scenario files, identical fleets on consecutive addresses and the
// family defaults of a machine.
#include "minersim/fleet.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace korvane::minersim {

namespace {

constexpr std::array<std::pair<Behaviour, std::string_view>, 13> BEHAVIOURS{{
    {Behaviour::answer, "answer"},
    {Behaviour::refuse, "refuse"},
    {Behaviour::hang, "hang"},
    {Behaviour::close, "close"},
    {Behaviour::slow, "slow"},
    {Behaviour::trickle, "trickle"},
    {Behaviour::garbage, "garbage"},
    {Behaviour::nul, "nul"},
    {Behaviour::trailing_comma, "trailing_comma"},
    {Behaviour::huge, "huge"},
    {Behaviour::hang_after_summary, "hang_after_summary"},
    {Behaviour::deep, "deep"},
    {Behaviour::many_keys, "many_keys"},
}};

const std::set<std::string, std::less<>> MACHINE_KEYS{
    "ip",        "count",    "port",      "type",       "model",       "hashrate_ths", "boards",
    "temps",     "fans",     "power_w",   "env_temp_c", "pools",       "mac",          "elapsed_s",
    "accepted",  "rejected", "hw_errors", "jitter",     "behaviour",   "delay_ms",     "chunk_bytes",
    "huge_bytes", "nul_terminated", "replies", "refuse_control", "firmware", "web_panel", "socket_api",
    "web_port", "https_port", "web_user", "web_password", "digest_realm", "platform", "luci_user",
    "luci_password", "luci_mark", "http_behaviour"};

constexpr std::array<std::pair<HttpBehaviour, std::string_view>, 4> HTTP_BEHAVIOURS{{
    {HttpBehaviour::answer, "answer"},
    {HttpBehaviour::refuse, "refuse"},
    {HttpBehaviour::ignore, "ignore"},
    {HttpBehaviour::stall_login, "stall_login"},
}};

const std::set<std::string, std::less<>> TYPES{"antminer", "whatsminer", "avalon", "port_only", "web_server"};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v > 255 || ptr == s.data()) return std::nullopt;
    out = (out << 8) | v;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    if (part < 3) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

bool absent(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

double number_at(const Json& obj, const char* key, const std::string& where) {
  if (absent(obj, key)) return 0.0;
  const Json& v = obj.at(key);
  if (!v.is_number()) fail(where, std::string("\"") + key + "\" must be a number");
  return v.get<double>();
}

std::int64_t integer_at(const Json& obj, const char* key, const std::string& where) {
  if (absent(obj, key)) return 0;
  const Json& v = obj.at(key);
  const bool whole = v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
  if (!whole || std::fabs(v.get<double>()) > 1e15) fail(where, std::string("\"") + key + "\" must be an integer");
  return v.get<std::int64_t>();
}

std::optional<bool> flag_at(const Json& obj, const char* key, const std::string& where) {
  if (absent(obj, key)) return std::nullopt;
  const Json& v = obj.at(key);
  if (!v.is_boolean()) fail(where, std::string("\"") + key + "\" must be true or false");
  return v.get<bool>();
}

int port_at(const Json& obj, const char* key, const std::string& where, int fallback) {
  const auto port = integer_at(obj, key, where);
  if (port == 0) return fallback;
  if (port < 1 || port > 65535) fail(where, std::string("\"") + key + "\" must be 1..65535");
  return static_cast<int>(port);
}

std::string text_at(const Json& obj, const char* key, const std::string& where) {
  if (absent(obj, key)) return "";
  const Json& v = obj.at(key);
  if (!v.is_string()) fail(where, std::string("\"") + key + "\" must be a text");
  return v.get<std::string>();
}

// Deterministic value in [-1, 1] from an address (FNV-1a).
double address_unit(const std::string& ip) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : ip) h = (h ^ c) * 16777619u;
  return (static_cast<double>(h % 20001) - 10000.0) / 10000.0;
}

std::string lower_text(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

template <class T>
std::vector<T> cycled(const std::vector<T>& values, std::size_t n) {
  std::vector<T> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(values[i % values.size()]);
  return out;
}

SimMachine machine_from_object(const Json& obj, const std::string& where) {
  for (const auto& [key, value] : obj.items())
    if (!MACHINE_KEYS.contains(key)) fail(where, "unknown key \"" + key + "\"");

  SimMachine m;
  m.ip = text_at(obj, "ip", where);
  if (m.ip.empty()) fail(where, "\"ip\" is required");
  if (auto port = integer_at(obj, "port", where)) {
    if (port < 1 || port > 65535) fail(where, "\"port\" must be 1..65535");
    m.port = static_cast<int>(port);
  }
  if (auto type = text_at(obj, "type", where); !type.empty()) m.type = lower_text(type);
  m.model = text_at(obj, "model", where);
  m.hashrate_ths = number_at(obj, "hashrate_ths", where);
  const auto boards = integer_at(obj, "boards", where);
  if (boards < 0 || boards > 64) fail(where, "\"boards\" must be 0..64");
  m.boards = static_cast<int>(boards);
  if (!absent(obj, "temps")) {
    if (!obj["temps"].is_array()) fail(where, "\"temps\" must be a list of numbers");
    for (const Json& t : obj["temps"]) {
      if (!t.is_number() || std::fabs(t.get<double>()) > 1000)
        fail(where, "\"temps\" must be a list of temperatures");
      m.temps.push_back(t.get<double>());
    }
  }
  if (!absent(obj, "fans")) {
    if (!obj["fans"].is_array()) fail(where, "\"fans\" must be a list of numbers");
    for (const Json& f : obj["fans"]) {
      if (!f.is_number() || f.get<double>() < 0 || f.get<double>() > 100000)
        fail(where, "\"fans\" must be a list of speeds 0..100000");
      m.fans.push_back(static_cast<int>(f.get<double>()));
    }
  }
  m.power_w = number_at(obj, "power_w", where);
  m.env_temp_c = number_at(obj, "env_temp_c", where);
  if (!absent(obj, "pools")) {
    if (!obj["pools"].is_array()) fail(where, "\"pools\" must be a list of objects");
    for (const Json& p : obj["pools"]) {
      if (!p.is_object()) fail(where, "\"pools\" must be a list of objects");
      SimPool pool;
      pool.url = text_at(p, "url", where + " pool");
      pool.user = text_at(p, "user", where + " pool");
      if (auto status = text_at(p, "status", where + " pool"); !status.empty()) pool.status = status;
      m.pools.push_back(std::move(pool));
    }
  }
  m.mac = text_at(obj, "mac", where);
  m.elapsed_s = integer_at(obj, "elapsed_s", where);
  m.accepted = integer_at(obj, "accepted", where);
  m.rejected = integer_at(obj, "rejected", where);
  m.hw_errors = integer_at(obj, "hw_errors", where);
  for (const auto v : {m.elapsed_s, m.accepted, m.rejected, m.hw_errors})
    if (v < 0 || v > 10'000'000'000)
      fail(where, "\"elapsed_s\", \"accepted\", \"rejected\" and \"hw_errors\" must be 0..10000000000");
  m.jitter = number_at(obj, "jitter", where);
  if (auto name = text_at(obj, "behaviour", where); !name.empty()) {
    auto b = parse_behaviour(name);
    if (!b) fail(where, "unknown behaviour \"" + name + "\"");
    m.behaviour = *b;
  }
  const auto delay = integer_at(obj, "delay_ms", where);
  if (delay < 0 || delay > 3'600'000) fail(where, "\"delay_ms\" must be 0..3600000");
  m.delay_ms = static_cast<int>(delay);
  const auto chunk = integer_at(obj, "chunk_bytes", where);
  const auto huge = integer_at(obj, "huge_bytes", where);
  if (chunk < 0 || chunk > 1'000'000 || huge < 0 || huge > (std::int64_t{1} << 30))
    fail(where, "\"chunk_bytes\" must be 0..1000000 and \"huge_bytes\" 0..1073741824");
  if (chunk) m.chunk_bytes = static_cast<int>(chunk);
  if (huge) m.huge_bytes = static_cast<std::size_t>(huge);
  if (!absent(obj, "nul_terminated")) {
    if (!obj["nul_terminated"].is_boolean()) fail(where, "\"nul_terminated\" must be true or false");
    m.nul_terminated = obj["nul_terminated"].get<bool>();
  }
  if (!absent(obj, "replies")) {
    if (!obj["replies"].is_object()) fail(where, "\"replies\" must be an object");
    m.replies = obj["replies"];
  }
  if (m.hashrate_ths < 0 || m.hashrate_ths > 1e6 || m.power_w < 0 || m.power_w > 1e6)
    fail(where, "\"hashrate_ths\" and \"power_w\" must be 0..1000000");
  if (std::fabs(m.env_temp_c) > 1000 || std::fabs(m.jitter) > 0.5)
    fail(where, "\"env_temp_c\" must be -1000..1000 and \"jitter\" -0.5..0.5");
  if (!TYPES.contains(m.type))
    fail(where, "unknown type \"" + m.type + "\" (antminer, whatsminer, avalon, port_only or web_server)");
  m.refuse_control = flag_at(obj, "refuse_control", where).value_or(false);
  m.firmware = lower_text(text_at(obj, "firmware", where));
  if (!m.firmware.empty() && m.firmware != "stock" && m.firmware != "vnish" && m.firmware != "braiins")
    fail(where, "unknown firmware \"" + m.firmware + "\" (stock, vnish or braiins)");
  if (!m.firmware.empty() && m.firmware != "stock" && m.type != "antminer")
    fail(where, "\"firmware\" " + m.firmware + " needs type antminer");
  m.web_panel = flag_at(obj, "web_panel", where);
  m.socket_api = flag_at(obj, "socket_api", where);
  m.web_port = port_at(obj, "web_port", where, 80);
  m.https_port = port_at(obj, "https_port", where, 443);
  m.web_user = text_at(obj, "web_user", where);
  m.web_password = text_at(obj, "web_password", where);
  m.digest_realm = text_at(obj, "digest_realm", where);
  m.platform = text_at(obj, "platform", where);
  m.luci_user = text_at(obj, "luci_user", where);
  m.luci_password = text_at(obj, "luci_password", where);
  m.luci_mark = flag_at(obj, "luci_mark", where).value_or(true);
  if (auto name = text_at(obj, "http_behaviour", where); !name.empty()) {
    auto b = parse_http_behaviour(name);
    if (!b) fail(where, "unknown http_behaviour \"" + name + "\" (answer, refuse or ignore)");
    m.http_behaviour = *b;
  }
  return m;
}

// Web-side defaults by type and firmware.
void resolve_web(SimMachine& m) {
  const bool antminer = m.type == "antminer";
  if (antminer && m.firmware.empty()) m.firmware = "stock";
  if (!antminer) m.firmware.clear();
  const bool stock = m.firmware == "stock", vnish = m.firmware == "vnish", braiins = m.firmware == "braiins";
  if (!m.web_panel) m.web_panel = !(stock || m.type == "avalon");
  if (!m.socket_api) m.socket_api = m.type != "web_server";
  if (m.web_port <= 0) m.web_port = 80;
  if (m.https_port <= 0) m.https_port = 443;
  if (m.web_user.empty()) m.web_user = vnish ? "" : "root";
  if (m.web_password.empty()) m.web_password = vnish ? "admin" : braiins ? "" : "root";
  if (m.digest_realm.empty()) m.digest_realm = "antMiner Configuration";
  if (m.platform.empty()) m.platform = "xil";
  if (m.luci_user.empty()) m.luci_user = "admin";
  if (m.luci_password.empty()) m.luci_password = "admin";
}

}  // namespace

std::optional<Behaviour> parse_behaviour(std::string_view name) {
  for (const auto& [b, n] : BEHAVIOURS)
    if (n == name) return b;
  return std::nullopt;
}

std::string_view behaviour_name(Behaviour b) {
  for (const auto& [value, n] : BEHAVIOURS)
    if (value == b) return n;
  return "answer";
}

std::optional<HttpBehaviour> parse_http_behaviour(std::string_view name) {
  for (const auto& [b, n] : HTTP_BEHAVIOURS)
    if (n == name) return b;
  return std::nullopt;
}

std::string_view http_behaviour_name(HttpBehaviour b) {
  for (const auto& [value, n] : HTTP_BEHAVIOURS)
    if (value == b) return n;
  return "answer";
}

std::vector<std::string> consecutive_ips(const std::string& base_ip, std::size_t n) {
  auto base = parse_ipv4(base_ip);
  if (!base || (*base >> 24) != 127) throw ScenarioError("\"" + base_ip + "\" is not a loopback address 127.x.y.z");
  std::vector<std::string> out;
  out.reserve(n);
  for (std::uint64_t a = *base; out.size() < n; ++a) {
    if ((a >> 24) != 127)
      throw ScenarioError("no room for " + std::to_string(n) + " machines from " + base_ip + " inside 127.0.0.0/8");
    const auto last = a & 255;
    if (last == 0 || last == 255) continue;
    out.push_back(format_ipv4(static_cast<std::uint32_t>(a)));
  }
  return out;
}

std::vector<SimMachine> machines_from_json(const Json& machine, const Json& defaults) {
  if (!machine.is_object()) throw ScenarioError("a machine must be an object");
  if (!defaults.is_object()) throw ScenarioError("\"defaults\" must be an object");
  Json merged = machine;
  for (const auto& [key, value] : defaults.items())
    if (absent(merged, key.c_str())) merged[key] = value;
  const std::string ip = absent(merged, "ip") ? "" : merged["ip"].is_string() ? merged["ip"].get<std::string>() : "?";
  const std::string where = "machine " + ip;
  const std::int64_t count = integer_at(merged, "count", where);
  if (count < 0 || count > 100'000) fail(where, "\"count\" must be 0..100000");
  SimMachine model = machine_from_object(merged, where);
  std::vector<SimMachine> out;
  for (const std::string& addr : consecutive_ips(model.ip, count == 0 ? 1 : static_cast<std::size_t>(count))) {
    SimMachine m = model;
    m.ip = addr;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SimMachine> parse_scenario(const Json& scenario) {
  if (!scenario.is_object()) throw ScenarioError("a scenario is an object with a \"machines\" list");
  for (const auto& [key, value] : scenario.items())
    if (key != "machines" && key != "defaults") throw ScenarioError("unknown scenario key \"" + key + "\"");
  const Json defaults = scenario.contains("defaults") ? scenario["defaults"] : Json::object();
  if (!scenario.contains("machines") || !scenario["machines"].is_array())
    throw ScenarioError("a scenario is an object with a \"machines\" list");
  std::vector<SimMachine> out;
  std::set<std::pair<std::string, int>> seen;
  for (const Json& entry : scenario["machines"]) {
    for (SimMachine& m : machines_from_json(entry, defaults)) {
      if (!seen.emplace(m.ip, m.port).second)
        throw ScenarioError("machine " + m.ip + ":" + std::to_string(m.port) + " is listed twice");
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<SimMachine> load_scenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError("cannot read scenario " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parse_json(text.str());
  if (!json) throw ScenarioError("scenario " + path + " is not JSON");
  return parse_scenario(*json);
}

std::vector<SimMachine> make_identical(std::size_t n, const std::string& type, const std::string& base_ip,
                                       Behaviour behaviour, const std::string& model, int port) {
  Json machine{{"ip", base_ip}, {"count", n}, {"port", port}, {"type", type},
               {"model", model}, {"behaviour", std::string(behaviour_name(behaviour))}};
  if (n == 0) return {};
  return machines_from_json(machine);
}

SimMachine resolved(const SimMachine& in) {
  SimMachine m = in;
  m.type = lower_text(m.type);
  const bool whatsminer = m.type == "whatsminer";
  const bool avalon = m.type == "avalon";
  if (m.model.empty()) m.model = whatsminer ? "WhatsMiner M30S+" : avalon ? "AvalonMiner 1246" : "Antminer S19j Pro";
  if (m.hashrate_ths <= 0) m.hashrate_ths = whatsminer ? 100.0 : avalon ? 90.0 : 104.0;
  if (m.jitter != 0) m.hashrate_ths *= 1.0 + m.jitter * address_unit(m.ip);
  m.jitter = 0;  // folded into the hashrate: resolving twice changes nothing
  if (m.boards <= 0) m.boards = 3;
  if (m.temps.empty())
    m.temps = whatsminer ? std::vector<double>{78, 80, 79} : avalon ? std::vector<double>{85, 84, 86}
                                                                    : std::vector<double>{70, 72, 71};
  m.temps = cycled(m.temps, static_cast<std::size_t>(m.boards));
  if (m.fans.empty())
    m.fans = whatsminer ? std::vector<int>{5400, 5430} : avalon ? std::vector<int>{3500, 3600, 3550, 3620}
                                                              : std::vector<int>{5400, 5460, 5400, 5460};
  if (m.power_w <= 0 && whatsminer) m.power_w = std::round(m.hashrate_ths * 34.0);
  if (m.env_temp_c == 0) m.env_temp_c = 25.0;
  if (m.pools.empty()) {
    const auto octets = parse_ipv4(m.ip).value_or(0);
    const std::string worker =
        "korvane.m" + std::to_string((octets >> 8) & 255) + "x" + std::to_string(octets & 255);
    m.pools = {{"stratum+tcp://btc.pool.example.com:3333", worker, "Alive"},
               {"stratum+tcp://btc-backup.pool.example.com:3333", worker, "Alive"}};
  }
  if (m.mac.empty()) {
    const auto a = parse_ipv4(m.ip).value_or(0);
    char buf[24];
    std::snprintf(buf, sizeof buf, "02:4b:%02x:%02x:%02x:%02x", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    m.mac = buf;
  }
  if (m.elapsed_s <= 0) m.elapsed_s = 86400;
  if (m.accepted <= 0) m.accepted = m.elapsed_s / 20 + 1;
  if (m.rejected <= 0) m.rejected = m.accepted / 400;
  if (m.hw_errors <= 0) m.hw_errors = m.elapsed_s / 150;
  if (m.chunk_bytes <= 0) m.chunk_bytes = 8;
  if (m.huge_bytes == 0) m.huge_bytes = 4u * 1024 * 1024;
  if (!m.replies.is_object()) m.replies = Json::object();
  resolve_web(m);
  return m;
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace korvane::minersim
