// Answers of the simulated machines' web side: the VNish JSON API, the Braiins OS GraphQL
// endpoint, the stock Antminer's Digest-protected pages and the Whatsminer LuCI panel.
#include "minersim/web_pages.hpp"

#include "minersim/replies.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace korvane::minersim {

namespace {

constexpr std::size_t MAX_NONCES = 64;
constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* JSON_TYPE = "application/json";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

WebReply json_reply(int status, const Json& body) {
  return {status, {{"Content-Type", JSON_TYPE}}, dump_json(body), false};
}

WebReply html_reply(int status, std::string body) { return {status, {{"Content-Type", HTML}}, std::move(body), false}; }

WebReply empty_reply(int status) { return {status, {}, "", false}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string field_of(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

double round_to(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::stod(buf);
}

// The hash rate of each board, the same split the socket replies use.
std::vector<double> board_split(const SimMachine& m) {
  std::vector<double> weights;
  for (int i = 0; i < m.boards; ++i) weights.push_back(1.0 + 0.01 * (static_cast<double>(i % 3) - 1.0));
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  for (double& w : weights) w = m.hashrate_ths * w / total;
  return weights;
}

double power_of(const SimMachine& m) { return m.power_w > 0 ? m.power_w : std::round(m.hashrate_ths * 30.0); }

std::string machine_tag(const SimMachine& m) {
  std::string mac = m.mac;
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  return mac.size() >= 4 ? mac.substr(mac.size() - 4) : mac;
}

bool is_secret_key(std::string_view key) {
  const std::string k = lower(std::string(key));
  return k.find("pass") != std::string::npos || k == "pw" || k == "p" || k == "token";
}

// A JSON value with every secret-looking member replaced by "***".
Json redacted(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[k] = is_secret_key(k) && !x.is_null() ? Json("***") : redacted(x);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(redacted(x));
    return out;
  }
  return v;
}

std::string page_head(const std::string& title, const std::string& brand) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n\t<head>\n\t\t<meta charset=\"utf-8\">\n\t\t<title>" +
         html_escape(title) +
         "</title>\n\t\t<link rel=\"stylesheet\" href=\"/luci-static/bootstrap/cascade.css\">\n\t</head>\n\n"
         "\t<body class=\"lang_en\">\n\t\t<header>\n\t\t\t<div class=\"fill\">\n\t\t\t\t<div class=\"container\">\n"
         "\t\t\t\t\t<a class=\"brand\" href=\"#\">" +
         html_escape(brand) + "</a>\n\t\t\t\t</div>\n\t\t\t</div>\n\t\t</header><div id=\"maincontent\" class=\"container\">\n";
}

std::string page_foot(bool microbt) {
  return std::string("\n   <footer>\n    <a>") +
         (microbt ? "Copyright (C) 2020 Microbt.com. All Rights Reserved." : "Powered by LuCI") +
         "</a>\n   </footer>\n   </div>\n </body>\n</html>\n";
}

std::string generic_page() {
  return "<!DOCTYPE html>\n<html>\n<head><title>Welcome</title></head>\n<body>\n<h1>It works!</h1>\n"
         "<p>This is the default web page for this server.</p>\n</body>\n</html>\n";
}

}  // namespace

// ---- helpers offered to the server and the tests -------------------------------------

std::optional<std::string> WebRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string WebRequest::path() const { return target.substr(0, target.find('?')); }

std::string digest_hex(std::string_view algorithm, std::string_view text) {
  const EVP_MD* md = nullptr;
  if (iequals(algorithm, "MD5")) md = EVP_md5();
  else if (iequals(algorithm, "SHA-256") || iequals(algorithm, "SHA256")) md = EVP_sha256();
  if (!md) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return "";
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

std::vector<std::pair<std::string, std::string>> parse_digest_fields(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == ',' || s[pos] == '\t')) ++pos;
    const std::size_t eq = s.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = lower(std::string(trim(s.substr(pos, eq - pos))));
    pos = eq + 1;
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value += s[pos++];
      }
      ++pos;
    } else {
      const std::size_t end = std::min(s.find(',', pos), s.size());
      value = std::string(trim(s.substr(pos, end - pos)));
      pos = end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t end = std::min(body.find('&', pos), body.size());
    const std::string_view item = body.substr(pos, end - pos);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      out.emplace_back(url_decode(item.substr(0, eq)),
                       eq == std::string_view::npos ? "" : url_decode(item.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return out;
}

std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> parts;
  const std::size_t b = lower(std::string(content_type)).find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary(trim(content_type.substr(b + 9)));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    const std::string_view head = body.substr(pos, head_end - pos);
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos) break;
    FormPart part;
    part.data = body.substr(data_start, next - data_start);
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      const std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
      const std::string_view line = head.substr(line_start, line_end - line_start);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          // form-data; name="datafile"; filename="x": the same name="value" list, ';'-separated
          std::string params(value.substr(std::min(value.find(';'), value.size())));
          std::replace(params.begin(), params.end(), ';', ',');
          for (const auto& [k, v] : parse_digest_fields(params))
            if (k == "name") part.name = v;
            else if (k == "filename") part.filename = v;
        } else if (iequals(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    pos = next + 2;
    pos = body.find(delimiter, pos);
  }
  return parts;
}

// ---- MachineWeb -------------------------------------------------------------------------

MachineWeb::MachineWeb(SimMachine resolved_machine)
    : m_(std::move(resolved_machine)), started_(std::chrono::steady_clock::now()) {
  behaviour_ = m_.http_behaviour;
  for (const SimPool& p : m_.pools) pools_.push_back({std::to_string(next_pool_id_++), p, true});
}

WebReply MachineWeb::handle(const WebRequest& r) {
  ReceivedHttp rec;
  rec.at = std::chrono::system_clock::now();
  rec.scheme = r.scheme;
  rec.method = r.method;
  rec.path = r.path();
  rec.body_bytes = r.body.size();
  Outcome outcome;
  std::vector<SimPool> changed;
  {
    std::lock_guard lock(mutex_);
    outcome = route(r, rec.fields);
    rec.status = outcome.reply.silent ? 0 : outcome.reply.status;
    log_.push_back(std::move(rec));
    if (log_.size() > Fleet::MAX_RECORDED) log_.pop_front();
    if (outcome.pools_changed) changed = plain_pools();
  }
  if (outcome.pools_changed && on_pools_changed) on_pools_changed(changed);
  return std::move(outcome.reply);
}

std::vector<ReceivedHttp> MachineWeb::received() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

void MachineWeb::clear_received() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<SimPool> MachineWeb::pools() const {
  std::lock_guard lock(mutex_);
  return plain_pools();
}

std::vector<SimPool> MachineWeb::plain_pools() const {
  std::vector<SimPool> out;
  for (const WebPool& p : pools_) out.push_back(p.pool);
  return out;
}

std::int64_t MachineWeb::uptime_s() const {
  return m_.elapsed_s +
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
}

std::string MachineWeb::new_secret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {  // never expected; still unique per machine
    const std::uint64_t c = ++secret_counter_;
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(c >> ((i % 8) * 8));
  }
  std::string hex;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

std::optional<WebReply> MachineWeb::action_gate(WebReply refusal) const {
  switch (behaviour_.load()) {
    case HttpBehaviour::answer:
    case HttpBehaviour::stall_login: return std::nullopt;
    case HttpBehaviour::refuse: return refusal;
    case HttpBehaviour::ignore: {
      WebReply silent;
      silent.silent = true;
      return silent;
    }
  }
  return std::nullopt;
}

MachineWeb::Outcome MachineWeb::route(const WebRequest& r, Json& fields) {
  if (m_.type == "web_server") return {html_reply(200, generic_page())};
  if (m_.type == "whatsminer") return luci(r, fields);
  if (m_.firmware == "vnish") return vnish(r, fields);
  if (m_.firmware == "braiins") return braiins(r, fields);
  if (m_.firmware == "stock") return stock(r, fields);
  return {html_reply(200, generic_page())};
}

// ---- VNish ---------------------------------------------------------------------------------

bool MachineWeb::bearer_ok(const WebRequest& r) const {
  const std::string auth = r.header("Authorization").value_or("");
  if (auth.size() <= 7 || !iequals(std::string_view(auth).substr(0, 7), "Bearer ")) return false;
  return tokens_.contains(std::string(trim(std::string_view(auth).substr(7))));
}

Json MachineWeb::vnish_summary() const {
  const auto boards = board_split(m_);
  const double chip_max = *std::max_element(m_.temps.begin(), m_.temps.end());
  const double chip_min = *std::min_element(m_.temps.begin(), m_.temps.end());
  Json chains = Json::array();
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const auto t = static_cast<long long>(std::llround(m_.temps[i]));
    Json c = Json::object();
    c["id"] = i + 1;
    c["frequency"] = 525.0;
    c["voltage"] = 13600;
    c["power_consumption"] = std::llround(power_of(m_) / static_cast<double>(boards.size()));
    c["hashrate_ideal"] = round_to(boards[i] * 1000.0, 2);
    c["hashrate_rt"] = round_to(boards[i] * 1000.0, 2);
    c["hashrate_percentage"] = 100.0;
    c["hr_error"] = 0.0;
    c["hw_errors"] = m_.hw_errors / static_cast<std::int64_t>(boards.size());
    c["pcb_temp"] = Json{{"min", t - 20}, {"max", t - 12}};
    c["chip_temp"] = Json{{"min", t - 8}, {"max", t}};
    c["chip_statuses"] = Json{{"red", 0}, {"orange", 0}, {"grey", 126}};
    c["status"] = Json{{"state", mining_ ? "mining" : "stopped"}};
    chains.push_back(std::move(c));
  }
  Json fans = Json::array();
  for (std::size_t i = 0; i < m_.fans.size(); ++i)
    fans.push_back(Json{{"id", i}, {"rpm", m_.fans[i]}, {"status", "ok"}, {"max_rpm", 6000}});
  Json pools = Json::array();
  bool active_taken = false;
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    const SimPool& p = pools_[i].pool;
    const bool alive = p.status == "Alive";
    const bool active = alive && !active_taken;
    active_taken = active_taken || active;
    pools.push_back(Json{{"id", i},
                         {"url", p.url},
                         {"pool_type", "UserDefined"},
                         {"user", p.user},
                         {"status", active ? "active" : alive ? "working" : "offline"},
                         {"asic_boost", false},
                         {"diff", "524K"},
                         {"accepted", active ? m_.accepted : 0},
                         {"rejected", active ? m_.rejected : 0},
                         {"stale", 0},
                         {"ls_diff", active ? 524288.0 : 0.0},
                         {"ls_time", "0:00:03"},
                         {"diffa", active ? static_cast<double>(m_.accepted) * 524288.0 : 0.0},
                         {"ping", 24}});
  }
  const double ghs = mining_ ? m_.hashrate_ths * 1000.0 : 0.0;
  Json miner = Json::object();
  miner["miner_status"] = Json{{"miner_state", mining_ ? "mining" : "stopped"}, {"miner_state_time", uptime_s()}};
  miner["miner_type"] = m_.model;
  miner["hr_stock"] = round_to(m_.hashrate_ths * 1000.0, 2);
  miner["average_hashrate"] = round_to(ghs, 2);
  miner["instant_hashrate"] = round_to(ghs, 2);
  miner["hr_realtime"] = round_to(ghs, 2);
  miner["hr_nominal"] = round_to(m_.hashrate_ths * 1000.0, 2);
  miner["hr_average"] = round_to(ghs, 2);
  miner["pcb_temp"] = Json{{"min", std::llround(chip_min) - 20}, {"max", std::llround(chip_max) - 12}};
  miner["chip_temp"] = Json{{"min", std::llround(chip_min) - 8}, {"max", std::llround(chip_max)}};
  miner["power_consumption"] = std::llround(power_of(m_));
  miner["power_usage"] = std::llround(power_of(m_));
  miner["power_efficiency"] = m_.hashrate_ths > 0 ? round_to(power_of(m_) / m_.hashrate_ths, 1) : 0.0;
  miner["hw_errors_percent"] = 0.0;
  miner["hr_error"] = 0.0;
  miner["hw_errors"] = m_.hw_errors;
  miner["devfee_percent"] = 2.8;
  miner["devfee"] = round_to(ghs * 0.028, 2);
  miner["pools"] = pools;
  miner["cooling"] = Json{{"fan_num", m_.fans.size()},
                          {"fans", fans},
                          {"settings", Json{{"mode", Json{{"name", "auto"}}}}},
                          {"fan_duty", 70}};
  miner["chains"] = chains;
  miner["found_blocks"] = 0;
  miner["best_share"] = 12904207043LL;
  return Json{{"miner", miner}};
}

Json MachineWeb::vnish_chains() const {
  const auto boards = board_split(m_);
  constexpr int CHIPS = 8;  // a short board keeps the page small
  Json chains = Json::array();
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const double t = m_.temps[i];
    Json chips = Json::array();
    for (int k = 0; k < CHIPS; ++k) {
      chips.push_back(Json{{"id", k},
                           {"hr", round_to(boards[i] * 1000.0 / CHIPS, 2)},
                           {"freq", 525 + (k % 3) * 5},
                           {"volt", 320 + k % 4},
                           {"temp", round_to(t - 6.0 + static_cast<double>(k % 7), 1)},
                           {"errs", k % 5 == 0 ? 1 : 0},
                           {"grade", "grey"},
                           {"throttled", false}});
    }
    Json sensors = Json::array();
    for (int s = 0; s < 4; ++s)
      sensors.push_back(Json{{"state", "measure"},
                             {"board", std::llround(t) - 14 + s},
                             {"chip", std::llround(t) - 2 + s},
                             {"loc", s * (CHIPS / 4)}});
    chains.push_back(Json{{"id", i + 1},
                          {"status", Json{{"state", mining_ ? "mining" : "stopped"}}},
                          {"hr_realtime", round_to(boards[i] * 1000.0, 2)},
                          {"hr_nominal", round_to(boards[i] * 1000.0, 2)},
                          {"freq", 525.0},
                          {"sensors", sensors},
                          {"chips", chips}});
  }
  return Json{{"chains", chains}};
}

MachineWeb::Outcome MachineWeb::vnish(const WebRequest& r, Json& fields) {
  const std::string path = r.path();
  const bool post = r.method == "POST";
  const WebReply refused = json_reply(500, Json{{"err", "operation refused"}});
  if (path == "/" || path == "/index.html")
    return {html_reply(200, "<!DOCTYPE html>\n<html><head><title>Vnish</title></head><body><div id=\"app\"></div>"
                            "</body></html>\n")};
  if (r.method == "GET" && path == "/api/v1/summary") return {json_reply(200, vnish_summary())};
  if (r.method == "GET" && path == "/api/v1/info") {
    Json system{{"os", "GNU/Linux"},
                {"miner_name", m_.model},
                {"file_system_version", "Antminer configuration"},
                {"mem_total", 220000},
                {"mem_free", 120000},
                {"network_status", Json{{"mac", m_.mac}, {"dhcp", true}, {"ip", m_.ip}, {"netmask", "255.0.0.0"},
                                        {"gateway", "127.0.0.1"}, {"dns", Json::array({"127.0.0.1"})},
                                        {"hostname", "Antminer"}}},
                {"uptime", std::to_string(uptime_s() / 86400) + " days"}};
    return {json_reply(200, Json{{"miner", m_.model},
                                 {"model", "s19jpro"},
                                 {"fw_name", "Vnish"},
                                 {"fw_version", "1.2.6"},
                                 {"build_time", "2024-11-20 10:11:12"},
                                 {"platform", m_.platform},
                                 {"install_type", "nand"},
                                 {"build_uuid", "0c3d5a2e"},
                                 {"algorithm", "sha256d"},
                                 {"hr_measure", "GH/s"},
                                 {"serial", "JYZZB4NBCJBBA0" + machine_tag(m_)},
                                 {"system", system}})};
  }
  if (r.method == "GET" && path == "/api/v1/chains") return {json_reply(200, vnish_chains())};
  if (r.method == "GET" && path == "/api/v1/chains/factory-info") {
    Json chains = Json::array();
    const auto boards = board_split(m_);
    for (std::size_t i = 0; i < boards.size(); ++i)
      chains.push_back(Json{{"id", i + 1},
                            {"board_model", "BHB42601"},
                            {"serial", "YNAHB4" + machine_tag(m_) + std::to_string(i)},
                            {"chip_bin", 1},
                            {"freq", 525},
                            {"volt", 1360},
                            {"hashrate", round_to(boards[i] * 1000.0, 2)}});
    return {json_reply(200, Json{{"chains", chains}, {"has_pics", true}, {"hr_stock", m_.hashrate_ths * 1000.0},
                                 {"psu_model", "APW12"}, {"psu_serial", "P12" + machine_tag(m_)}})};
  }
  if (post && path == "/api/v1/unlock") {
    auto body = parse_json(r.body);
    fields["pw"] = "***";
    if (!body || !body->is_object() || !(*body)["pw"].is_string())
      return {json_reply(400, Json{{"err", "invalid request body"}})};
    if ((*body)["pw"].get<std::string>() != m_.web_password) {
      fields["unlocked"] = false;
      return {json_reply(403, Json{{"unlock_timeout", 0}})};
    }
    fields["unlocked"] = true;
    const std::string token = new_secret();
    tokens_.insert(token);
    return {json_reply(200, Json{{"token", token}})};
  }
  const bool settings = path == "/api/v1/settings";
  const bool simple_action = post && (path == "/api/v1/system/reboot" || path.rfind("/api/v1/mining/", 0) == 0 ||
                                      path == "/api/v1/firmware/remove");
  if (!(settings && (post || r.method == "GET")) && !simple_action)
    return {json_reply(404, Json{{"err", "not found"}})};
  if (!bearer_ok(r)) {
    fields["authorized"] = false;
    return {empty_reply(401)};
  }
  fields["authorized"] = true;
  if (settings && !post) {
    Json pools = Json::array();
    for (const WebPool& p : pools_) pools.push_back(Json{{"url", p.pool.url}, {"user", p.pool.user}, {"pass", "x"}});
    return {json_reply(200, Json{{"miner", Json{{"pools", pools}}}})};
  }
  if (settings) {
    auto body = parse_json(r.body);
    if (body) fields["body"] = redacted(*body);
    if (auto gate = action_gate(refused)) return {*gate};
    if (!body || !body->is_object()) return {json_reply(400, Json{{"err", "invalid request body"}})};
    const Json miner = body->value("miner", Json::object());
    if (!miner.is_object() || !miner.contains("pools"))
      return {json_reply(200, Json{{"restart_required", false}, {"reboot_required", false}})};
    if (!miner["pools"].is_array()) return {json_reply(400, Json{{"err", "pools must be a list"}})};
    pools_.clear();
    for (const Json& p : miner["pools"]) {
      if (!p.is_object() || pools_.size() >= 3) continue;
      pools_.push_back({std::to_string(next_pool_id_++), SimPool{text_of(p, "url"), text_of(p, "user"), "Alive"}, true});
    }
    return {json_reply(200, Json{{"restart_required", true}, {"reboot_required", false}}), true};
  }
  if (auto gate = action_gate(refused)) return {*gate};
  if (path == "/api/v1/mining/stop" || path == "/api/v1/mining/pause") mining_ = false;
  if (path == "/api/v1/mining/start" || path == "/api/v1/mining/resume" || path == "/api/v1/mining/restart")
    mining_ = true;
  if (path == "/api/v1/system/reboot" || path == "/api/v1/firmware/remove")
    return {json_reply(200, Json{{"after", 3}})};
  return {empty_reply(200)};
}

// ---- Braiins OS GraphQL ----------------------------------------------------------------------

bool MachineWeb::cookie_ok(const WebRequest& r, const char* name, const std::set<std::string>& sessions) const {
  const std::string cookies = r.header("Cookie").value_or("");
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    const std::size_t end = std::min(cookies.find(';', pos), cookies.size());
    const std::string_view item = trim(std::string_view(cookies).substr(pos, end - pos));
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name && sessions.contains(std::string(item.substr(eq + 1))))
      return true;
    pos = end + 1;
  }
  return false;
}

Json MachineWeb::braiins_block() const {
  const auto boards = board_split(m_);
  auto rate = [](double ths) {
    const Json mhs{{"mhs", round_to(ths * 1e6, 2)}};
    return Json{{"mhs5S", mhs}, {"mhs1M", mhs}, {"mhs5M", mhs}, {"mhs15M", mhs}, {"mhs24H", mhs}};
  };
  Json children = Json::array();
  double board_max = 0;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    const double chip = m_.temps[i], board = m_.temps[i] - 15.0;
    board_max = std::max(board_max, board);
    children.push_back(Json{{"name", std::to_string(i + 1)},
                            {"realHashrate", rate(boards[i])},
                            {"temperatures", Json::array({Json{{"name", "MAX_CHIP"}, {"degreesC", chip}},
                                                          Json{{"name", "MAX_BOARD"}, {"degreesC", board}}})}});
  }
  const double chip_max = *std::max_element(m_.temps.begin(), m_.temps.end());
  Json fans = Json::array();
  for (std::size_t i = 0; i < m_.fans.size(); ++i)
    fans.push_back(Json{{"name", std::to_string(i)}, {"rpm", m_.fans[i]}, {"speed", 100}});
  Json summary{{"power", Json{{"approxConsumptionW", std::llround(power_of(m_))},
                              {"limitW", std::llround(power_of(m_)) + 100}}},
               {"temperature", Json::array({Json{{"name", "MAX_CHIP"}, {"degreesC", chip_max}}})},
               {"fans", fans},
               {"solver", Json{{"name", "root"},
                               {"realHashrate", rate(m_.hashrate_ths)},
                               {"temperatures", Json::array({Json{{"name", "MAX_CHIP"}, {"degreesC", chip_max}},
                                                             Json{{"name", "MAX_BOARD"}, {"degreesC", board_max}}})},
                               {"children", children}}}};
  return Json{{"info", Json{{"modelName", m_.model}, {"summary", summary}}}};
}

Json MachineWeb::braiins_groups() const {
  Json pools = Json::array();
  for (const WebPool& p : pools_)
    pools.push_back(Json{{"id", p.id}, {"enabled", p.enabled}, {"url", p.pool.url}, {"user", p.pool.user},
                         {"password", nullptr}});
  return Json{{"bosminer", Json{{"config", Json{{"groups", Json::array({Json{{"id", "0"}, {"name", "Default"},
                                                                            {"pools", pools}}})}}}}}};
}

MachineWeb::Outcome MachineWeb::braiins(const WebRequest& r, Json& fields) {
  const std::string path = r.path();
  if (path != "/graphql") {
    if (path == "/" || path == "/index.html")
      return {html_reply(200, "<!DOCTYPE html>\n<html><head><title>Braiins OS</title></head><body>"
                              "<div id=\"root\"></div></body></html>\n")};
    return {html_reply(404, "<html><body>Not Found</body></html>\n")};
  }
  auto graphql_error = [](const std::string& message) {
    return json_reply(200, Json{{"data", nullptr}, {"errors", Json::array({Json{{"message", message}}})}});
  };
  if (r.method != "POST") return {graphql_error("Only POST requests are supported")};
  auto body = parse_json(r.body);
  if (!body || !body->is_object() || !(*body)["query"].is_string()) return {graphql_error("Invalid request body")};
  const std::string query = (*body)["query"].get<std::string>();
  Json vars = body->value("variables", Json::object());
  if (!vars.is_object()) vars = Json::object();
  const bool mutation = trim(query).rfind("mutation", 0) == 0;
  const auto op = [&]() -> std::string {
    for (const char* name : {"login(", "updatePool(", "addPool(", "removePool(", "groups", "summary", "modelName"})
      if (query.find(name) != std::string::npos) return std::string(name).substr(0, std::string(name).find('('));
    return "unknown";
  }();
  fields["operation"] = op;
  fields["variables"] = redacted(vars);
  const bool authed = cookie_ok(r, "session", sessions_);
  fields["session"] = authed;

  if (op == "login") {
    const bool ok = text_of(vars, "u") == m_.web_user && text_of(vars, "p") == m_.web_password &&
                    vars.contains("u") && vars.contains("p");
    fields["logged_in"] = ok;
    if (!ok)
      return {json_reply(200, Json{{"data", Json{{"auth", Json{{"login", Json{{"__typename", "AuthError"},
                                                                           {"message", "Invalid username or password"}}}}}}}})};
    const std::string session = new_secret();
    sessions_.insert(session);
    WebReply reply = json_reply(200, Json{{"data", Json{{"auth", Json{{"login", Json{{"__typename", "AuthToken"}}}}}}}});
    reply.headers.emplace_back("Set-Cookie", "session=" + session + "; Path=/; HttpOnly");
    return {std::move(reply)};
  }
  if (!mutation && op == "modelName") return {json_reply(200, Json{{"data", Json{{"bosminer", Json{{"info", Json{{"modelName", m_.model}}}}}}}})};
  if (!mutation && op == "summary") return {json_reply(200, Json{{"data", Json{{"bosminer", braiins_block()}}}})};
  if (!authed) return {graphql_error("Unauthorized: login required")};
  if (!mutation && op == "groups") return {json_reply(200, Json{{"data", braiins_groups()}})};
  if (!mutation) return {graphql_error("Unknown query")};

  if (auto gate = action_gate(graphql_error("Configuration is locked by the device"))) return {*gate};
  auto result = [](const char* field, Json value) {
    return json_reply(200, Json{{"data", Json{{"bosminer", Json{{"config", Json{{field, std::move(value)}}}}}}}});
  };
  auto pool_error = [&](const char* field, const std::string& message) {
    return result(field, Json{{"__typename", "PoolError"}, {"message", message}});
  };
  const std::string group = vars.contains("g") && vars["g"].is_string() ? vars["g"].get<std::string>()
                            : vars.contains("g") ? dump_json(vars["g"]) : "";
  const char* field = op == "updatePool" ? "updatePool" : op == "addPool" ? "addPool" : "removePool";
  if (op != "updatePool" && op != "addPool" && op != "removePool") return {graphql_error("Unknown mutation")};
  if (group != "0") return {pool_error(field, "Pool group not found")};
  const std::string id = text_of(vars, "id");
  auto it = std::find_if(pools_.begin(), pools_.end(), [&](const WebPool& p) { return p.id == id; });
  if (op == "addPool") {
    if (pools_.size() >= 3) return {pool_error(field, "Too many pools in group")};
    pools_.push_back({std::to_string(next_pool_id_++), SimPool{text_of(vars, "url"), text_of(vars, "user"), "Alive"}, true});
    return {result(field, Json{{"__typename", "Pool"}, {"id", pools_.back().id}}), true};
  }
  if (it == pools_.end()) return {pool_error(field, "Pool not found")};
  if (op == "removePool") {
    pools_.erase(it);
    return {result(field, Json{{"__typename", "Pool"}, {"id", id}}), true};
  }
  it->pool.url = text_of(vars, "url");
  it->pool.user = text_of(vars, "user");
  it->pool.status = "Alive";
  it->enabled = true;
  return {result(field, Json{{"__typename", "Pool"}, {"id", id}}), true};
}

// ---- stock Antminer (HTTP Digest) -------------------------------------------------------------

WebReply MachineWeb::digest_challenge() {
  const std::string nonce = new_secret();
  nonces_.insert(nonce);
  nonce_order_.push_back(nonce);
  if (nonce_order_.size() > MAX_NONCES) {
    nonces_.erase(nonce_order_.front());
    nonce_order_.pop_front();
  }
  WebReply reply = html_reply(401, "<html><head><title>401 Unauthorized</title></head><body>"
                                   "<h1>401 Unauthorized</h1></body></html>\n");
  for (const char* algorithm : {"SHA-256", "MD5"})
    reply.headers.emplace_back("WWW-Authenticate", "Digest realm=\"" + m_.digest_realm + "\", qop=\"auth\", algorithm=" +
                                                       algorithm + ", nonce=\"" + nonce + "\", opaque=\"" +
                                                       digest_hex("MD5", m_.digest_realm) + "\"");
  return reply;
}

std::optional<std::string> MachineWeb::digest_user(const WebRequest& r, Json& fields) {
  const std::string auth = r.header("Authorization").value_or("");
  if (auth.size() < 7 || !iequals(std::string_view(auth).substr(0, 7), "Digest ")) return std::nullopt;
  const auto f = parse_digest_fields(std::string_view(auth).substr(7));
  auto get = [&](const char* k) { return field_of(f, k); };
  const std::string algorithm = get("algorithm").empty() ? "MD5" : get("algorithm");
  fields["user"] = get("username");
  fields["algorithm"] = algorithm;
  if (get("realm") != m_.digest_realm || !nonces_.contains(get("nonce")) || get("username") != m_.web_user)
    return std::nullopt;
  if (get("uri") != r.target && get("uri") != r.path()) return std::nullopt;
  const std::string ha1 = digest_hex(algorithm, m_.web_user + ":" + m_.digest_realm + ":" + m_.web_password);
  const std::string ha2 = digest_hex(algorithm, r.method + ":" + get("uri"));
  if (ha1.empty()) return std::nullopt;
  const std::string expected =
      get("qop").empty() ? digest_hex(algorithm, ha1 + ":" + get("nonce") + ":" + ha2)
                         : digest_hex(algorithm, ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" +
                                                     get("qop") + ":" + ha2);
  if (!iequals(expected, get("response"))) return std::nullopt;
  return get("username");
}

MachineWeb::Outcome MachineWeb::stock(const WebRequest& r, Json& fields) {
  const auto user = digest_user(r, fields);
  fields["authorized"] = user.has_value();
  if (!user) return {digest_challenge()};
  const std::string path = r.path();
  if (r.method == "POST" && path == "/cgi-bin/upgrade.cgi") {
    const auto parts = parse_multipart(r.header("Content-Type").value_or(""), r.body);
    auto file = std::find_if(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "datafile"; });
    if (file != parts.end()) {
      fields["filename"] = file->filename;
      fields["datafile_bytes"] = file->data.size();
    }
    if (auto gate = action_gate(json_reply(500, Json{{"stats", "error"}, {"code", "U001"},
                                                     {"msg", "Upgrade refused"}})))
      return {*gate};
    if (file == parts.end() || file->data.empty())
      return {json_reply(400, Json{{"stats", "error"}, {"code", "U002"}, {"msg", "No image in field datafile"}})};
    return {json_reply(200, Json{{"stats", "success"}, {"code", "U000"}, {"msg", "Upgrade success, rebooting"}})};
  }
  if (r.method == "GET" && path == "/cgi-bin/get_system_info.cgi")
    return {json_reply(200, Json{{"minertype", m_.model},
                                 {"nettype", "DHCP"},
                                 {"netdevice", "eth0"},
                                 {"macaddr", m_.mac},
                                 {"hostname", "Antminer"},
                                 {"ipaddress", m_.ip},
                                 {"netmask", "255.0.0.0"},
                                 {"system_mode", "GNU/Linux"},
                                 {"system_kernel_version", "Linux 4.6.0-xilinx"},
                                 {"system_filesystem_version", "Tue Dec  6 16:12:30 CST 2022"},
                                 {"firmware_type", "Release"}})};
  if (r.method == "GET" && (path == "/" || path == "/index.html"))
    return {html_reply(200, "<!DOCTYPE html>\n<html><head><title>Antminer</title></head><body>"
                            "<div id=\"app\">Miner Status</div></body></html>\n")};
  return {html_reply(404, "<html><body>404 Not Found</body></html>\n")};
}

// ---- Whatsminer LuCI -----------------------------------------------------------------------------

std::string MachineWeb::luci_log() const {
  const auto boards = board_split(m_);
  constexpr int CHIPS = 10;
  std::string log;
  char line[256];
  for (std::size_t slot = 0; slot < boards.size(); ++slot) {
    const double t = m_.temps[slot];
    std::snprintf(line, sizeof line, "slot: %zu, freq: %d, temp: %.1f, step: 20\n", slot, 566, t - 8.0);
    log += line;
    log += "diff: 3, interval: 672/810/680, delay: 0.0000/0.0000%%\n";
    std::snprintf(line, sizeof line, "nonce valid: %lld(2711/s), before: 2338259, submit: 0.0, err: 8212, crc: 0, repeat: 288\n",
                  static_cast<long long>(m_.accepted * 1000));
    log += line;
    for (int k = 0; k < CHIPS; ++k) {
      std::snprintf(line, sizeof line,
                    "C%-3d freq:%d  vol:%d temp:%lld  nonce:%d  err:%d   crc:0    x:0   / 0 repeat:%d    pct: %.1f%%/ %.1f%%\n",
                    k, 560 + (k * 7) % 40, 328 + k % 6, std::llround(t) - 24 + k % 9, 3640547 + k * 1013, 40 + k * 3,
                    k % 4, 95.0 + k % 6, 94.0 + k % 5);
      log += line;
    }
  }
  return log;
}

MachineWeb::Outcome MachineWeb::luci(const WebRequest& r, Json& fields) {
  const std::string path = r.path();
  const bool mark = m_.luci_mark;
  const std::string host = mark ? "WhatsMiner_" + machine_tag(m_) : "OpenWrt";
  const bool authed = cookie_ok(r, "sysauth", luci_sessions_);
  fields["session"] = authed;
  auto login_page = [&](int status, bool failed) {
    std::string page = page_head(host + " - LuCI", host);
    page += "<form method=\"post\" action=\"/cgi-bin/luci\">\n<div class=\"cbi-map\">\n<h2><a id=\"content\" "
            "name=\"content\">Authorization Required</a></h2>\n";
    if (failed) page += "<div class=\"errorbox\">Invalid username and/or password! Please try again.</div>\n";
    page += "<div class=\"cbi-value\"><label class=\"cbi-value-title\">Username</label><input class=\"cbi-input-user\" "
            "type=\"text\" name=\"luci_username\" value=\"\" /></div>\n<div class=\"cbi-value\"><label "
            "class=\"cbi-value-title\">Password</label><input class=\"cbi-input-password\" type=\"password\" "
            "name=\"luci_password\" /></div>\n</div>\n<input type=\"submit\" value=\"Login\" class=\"cbi-button\" />\n"
            "</form>\n";
    page += page_foot(mark);
    return html_reply(status, std::move(page));
  };
  auto redirect = [](const std::string& to) {
    WebReply reply = html_reply(302, "");
    reply.headers.emplace_back("Location", to);
    return reply;
  };
  const std::string overview = "/cgi-bin/luci/admin/status/overview";
  if (path == "/" || path == "/index.html")
    return {html_reply(200, "<!DOCTYPE html>\n<html><head><meta http-equiv=\"refresh\" content=\"0; URL=/cgi-bin/luci\" "
                            "/></head><body><a href=\"/cgi-bin/luci\">LuCI - Lua Configuration Interface</a></body></html>\n")};
  if (path == "/cgi-bin/luci" || path == "/cgi-bin/luci/") {
    if (r.method == "POST") {
      const auto form = parse_form(r.body);
      fields["luci_username"] = field_of(form, "luci_username");
      fields["luci_password"] = "***";
      const bool ok = field_of(form, "luci_username") == m_.luci_user && field_of(form, "luci_password") == m_.luci_password;
      fields["logged_in"] = ok;
      if (!ok) return {login_page(403, true)};
      const std::string session = new_secret();
      luci_sessions_.insert(session);
      WebReply reply = redirect(overview);
      reply.headers.emplace_back("Set-Cookie", "sysauth=" + session + "; path=/cgi-bin/luci/; HttpOnly");
      if (behaviour_.load() == HttpBehaviour::stall_login) reply.trickle_ms = m_.delay_ms > 0 ? m_.delay_ms : 2000;
      return {std::move(reply)};
    }
    return {authed ? redirect(overview) : login_page(403, false)};
  }
  if (path.rfind("/cgi-bin/luci/", 0) != 0) return {html_reply(404, "<html><body>Not Found</body></html>\n")};
  if (!authed) return {login_page(403, false)};
  if (path == overview) {
    std::string page = page_head(host + " - Overview - LuCI", host);
    page += "<h2 name=\"content\">Status</h2>\n\n<fieldset class=\"cbi-section\">\n        <legend>System</legend>\n\n"
            "        <table width=\"100%\" cellspacing=\"10\">\n";
    const std::string model = mark ? m_.model : "TP-Link Archer C7 v5";
    page += "                <tr><td width=\"33%\">Model</td><td>" + html_escape(model) + "</td></tr>\n";
    if (mark)
      page += "        <tr><td width=\"33%\">Hardware Info</td><td>" + html_escape(m_.model.substr(m_.model.rfind(' ') + 1)) +
              "_VE40.H616-CB6V10.P222B</td></tr>\n";
    page += std::string("                <tr><td width=\"33%\">Firmware Version</td><td>") +
            (mark ? "20210322.22.REL" : "OpenWrt 19.07.7") + "</td></tr>\n";
    page += "                <tr><td width=\"33%\">Uptime</td><td id=\"uptime\">" + std::to_string(uptime_s()) +
            "s</td></tr>\n        </table>\n</fieldset>\n";
    page += page_foot(mark);
    return {html_reply(200, std::move(page))};
  }
  if (mark && path == "/cgi-bin/luci/admin/status/btminerapi") {
    const std::string log = luci_log();
    std::string page = page_head(host + " - Miner API Log - LuCI", host);
    page += "\n\n<h2><a id=\"content\" name=\"content\">Miner API Log</a> </h2>\n<div id=\"content_api\">\n"
            "<textarea readonly=\"readonly\" wrap=\"on\" rows=\"" +
            std::to_string(std::count(log.begin(), log.end(), '\n') + 1) + "\" id=\"syslog\">" + html_escape(log) +
            "</textarea>\n</div>\n";
    page += page_foot(mark);
    return {html_reply(200, std::move(page))};
  }
  return {html_reply(404, "<html><body>Not Found</body></html>\n")};
}

}  // namespace korvane::minersim
