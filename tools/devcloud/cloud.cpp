#include "devcloud/cloud.hpp"

#include "devcloud/page.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::devcloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_FARM_NAME = "Dev farm";
constexpr std::size_t MAX_REPLIES_KEPT = 1000;
constexpr std::size_t MAX_AGENT_VERSION = 200;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string path_of(std::string_view target) {
  const auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

HttpResponse json_response(int status, const Json& body) {
  HttpResponse response;
  response.status = status;
  response.body = dump_json(body);
  return response;
}

HttpResponse error_response(int status, std::string_view message) {
  return json_response(status, Json{{"error", message}});
}

HttpResponse method_not_allowed(std::string_view allowed) {
  HttpResponse response = error_response(405, "method not allowed");
  response.headers.emplace_back("Allow", std::string(allowed));
  return response;
}

// The identity of a machine or command as text: numbers print as JSON does, null is empty.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_null()) return {};
  return dump_json(id);
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() ? *it : Json();
}

bool constant_time_equal(std::string_view presented, std::string_view expected) {
  // Runs over the expected token's length whatever is presented, so the time taken says
  // nothing about how much of the presented token was right.
  volatile unsigned char diff = presented.size() != expected.size() ? 1 : 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | (p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// "127.0.0.1:3080", "localhost", "[::1]:3080" and the like; empty (HTTP/1.0) counts too.
// Refusing other names keeps pages of other sites (DNS rebinding) off the admin endpoints.
bool is_loopback_host_header(std::string_view host) {
  if (host.empty()) return true;
  std::string name;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = std::string(host.substr(1, close - 1));
    return name == "::1";
  }
  name = lower(host.substr(0, host.find(':')));
  if (name == "localhost") return true;
  int parts = 0;
  int first = -1;
  std::stringstream in(name);
  std::string part;
  while (std::getline(in, part, '.')) {
    if (part.size() > 3 || !all_digits(part)) return false;
    if (std::stoi(part) > 255) return false;
    if (first < 0) first = std::stoi(part);
    ++parts;
  }
  return parts == 4 && !name.ends_with(".") && first == 127;
}

bool is_json_content_type(std::string_view content_type) {
  return starts_with(lower(content_type), "application/json");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

// Writes beside the target and renames over it, so a reader (or a crash) never sees half a file.
void write_file_atomically(const fs::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const auto fail = [&](const char* what) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw std::runtime_error(std::string("cannot ") + what + " " + path.string() + ": " + reason);
  };
  // Owner-only: machine entries added by clients may carry login fields.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("create a temporary file for");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    fail("flush");
  }
  if (::close(fd) != 0) fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("replace");
}

Json demo_machines() {
  // The machines of tools/demo/farm-scenario.json (one of each family on 127.1.0.1-.5 and
  // one that refuses on .6): loopback addresses only, where the simulated fleet listens.
  auto machine = [](int id, const char* name, const char* ip, const char* type) {
    const std::string last = std::string(ip).substr(std::string(ip).rfind('.') + 1);
    return Json{{"id", id},       {"name", name}, {"ip", ip},
                {"port", 4028},   {"type", type}, {"mac", "02:4b:7f:01:00:0" + last},
                {"web_port", 80}, {"enabled", true}};
  };
  return Json::array({
      machine(1, "S19j Pro stock 01", "127.1.0.1", "antminer"),
      machine(2, "S19j Pro VNish 01", "127.1.0.2", "antminer"),
      machine(3, "S19j Pro Braiins 01", "127.1.0.3", "antminer"),
      machine(4, "M30S+ 01", "127.1.0.4", "whatsminer"),
      machine(5, "Avalon 1246 01", "127.1.0.5", "avalon"),
      machine(6, "S19j Pro offline 01", "127.1.0.6", "antminer"),
  });
}

// The farm file's object with the FarmConfig keys first (defaults filled in), then any
// other keys the file carries.
Json normalise_farm(const Json& file, const fs::path& origin) {
  const Json miners = member_or_null(file, "miners");
  if (!miners.is_null() && !miners.is_array())
    throw std::runtime_error("farm file " + origin.string() + ": \"miners\" is not an array");
  const Json name = member_or_null(file, "farm_name");
  const Json relay = member_or_null(file, "remote_relay_url");
  const Json remote = member_or_null(file, "remote_access_enabled");
  Json farm = Json::object();
  farm["farm_name"] = name.is_string() ? name.get<std::string>() : std::string(DEFAULT_FARM_NAME);
  farm["remote_access_enabled"] = remote.is_null() ? Json(false) : remote;
  farm["remote_relay_url"] = relay.is_string() ? relay.get<std::string>() : std::string();
  farm["miners"] = miners.is_array() ? miners : Json::array();
  for (const auto& [key, value] : file.items())
    if (!farm.contains(key)) farm[key] = value;
  return farm;
}

bool has_identity(const Json& entry) { return !id_text(member_or_null(entry, "id")).empty(); }

long long next_machine_id(const Json& miners) {
  long long highest = 0;
  for (const auto& entry : miners) {
    const Json id = member_or_null(entry, "id");
    if (id.is_number_integer()) highest = std::max(highest, id.get<long long>());
    if (id.is_string()) {
      const std::string text = id.get<std::string>();
      if (text.size() < 18 && all_digits(text))
        highest = std::max(highest, std::stoll(text));
    }
  }
  return highest + 1;
}

// Whether a machine entry is the one a removal names. The ids decide when both sides
// have one; otherwise the IP stands in for the identity.
bool matches_removal(const Json& entry, const std::string& id, const std::string& ip) {
  if (!entry.is_object()) return false;
  const std::string entry_id = id_text(member_or_null(entry, "id"));
  const std::string entry_ip = text_member(entry, "ip");
  if (!id.empty()) {
    if (!entry_id.empty()) return entry_id == id;
    return !entry_ip.empty() && (entry_ip == ip || entry_ip == id);
  }
  return !entry_ip.empty() && entry_ip == ip;
}

std::optional<Json> parse_object(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

HttpResponse bad_body() { return error_response(400, "the request body is not a JSON object"); }

}  // namespace

std::string default_token() {
  const char* from_env = std::getenv(std::string(TOKEN_ENV).c_str());
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return std::string(DEFAULT_TOKEN);
}

Cloud::Cloud(const DevCloudOptions& options)
    : token_(options.token), farm_file_(options.farm_file), manifest_file_(options.manifest_file),
      build_file_(options.build_file), build_version_(options.build_version) {
  if (token_.empty()) throw std::invalid_argument("the farm token is empty");
  const bool exists = !farm_file_.empty() && fs::exists(farm_file_);
  Json file = Json::object();
  if (exists) {
    auto parsed = parse_json(read_file(farm_file_));
    if (!parsed || !parsed->is_object())
      throw std::runtime_error("farm file " + farm_file_.string() + " is not a JSON object");
    file = std::move(*parsed);
  } else {
    file["miners"] = options.seed_demo ? demo_machines() : Json::array();
  }
  farm_ = normalise_farm(file, farm_file_);
  bool changed = !exists;
  if (options.farm_name && farm_["farm_name"] != *options.farm_name) {
    farm_["farm_name"] = *options.farm_name;
    changed = true;
  }
  if (changed) save_farm_locked(farm_);
}

void Cloud::save_farm_locked(const Json& farm) const {
  if (farm_file_.empty()) return;
  write_file_atomically(farm_file_, dump_json(farm, 2) + "\n");
}

HttpResponse Cloud::handle(const HttpRequest& request) {
  const std::string path = path_of(request.target);
  std::lock_guard lock(mutex_);
  try {
    if (!starts_with(path, "/dev/")) {
      if (auto injected = take_injection(path)) return *injected;
    }
    return route_request(request, path);
  } catch (const std::exception& e) {
    return error_response(500, std::string("internal error: ") + e.what());
  }
}

std::optional<HttpResponse> Cloud::take_injection(const std::string& path) {
  if (const auto hang = hangs_.find(path); hang != hangs_.end()) {
    if (--hang->second <= 0) hangs_.erase(hang);
    HttpResponse response;
    response.hang = true;
    return response;
  }
  if (const auto failure = failures_.find(path); failure != failures_.end()) {
    const int status = failure->second.status;
    if (--failure->second.count <= 0) failures_.erase(failure);
    return error_response(status, "injected failure");
  }
  return std::nullopt;
}

bool Cloud::is_authorized(std::string_view authorization) const {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() < scheme.size() || lower(authorization.substr(0, scheme.size())) != scheme) return false;
  std::string_view presented = authorization.substr(scheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  return constant_time_equal(presented, token_);
}

HttpResponse Cloud::route_request(const HttpRequest& request, const std::string& path) {
  if (path == "/" || starts_with(path, "/dev/")) {
    if (!request.from_loopback || !is_loopback_host_header(request.host))
      return error_response(403, "the development endpoints answer loopback clients only");
    if (path != "/") return dev_route(request, path);
    if (request.method != "GET") return method_not_allowed("GET");
    HttpResponse page;
    page.content_type = "text/html; charset=utf-8";
    page.body = render_page(state_locked());
    page.headers = {{"Cache-Control", "no-store"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "connect-src 'self'; form-action 'none'; frame-ancestors 'none'"}};
    return page;
  }
  if (path == "/api/agent/update") {
    if (request.method != "GET") return method_not_allowed("GET");
    return manifest_response();
  }
  if (starts_with(path, "/downloads/")) return download_response(request, path);
  if (starts_with(path, "/api/agent/")) {
    if (!is_authorized(request.authorization)) {
      HttpResponse denied = error_response(401, "missing or invalid farm token");
      denied.headers.emplace_back("WWW-Authenticate", "Bearer");
      return denied;
    }
    if (!request.agent_version.empty()) agent_version_ = request.agent_version.substr(0, MAX_AGENT_VERSION);
    return agent_route(request, path);
  }
  return error_response(404, "not found");
}

HttpResponse Cloud::agent_route(const HttpRequest& request, const std::string& path) {
  const std::string& method = request.method;
  if (path == "/api/agent/config") {
    if (method == "GET") return json_response(200, farm_);
    if (method != "POST" && method != "DELETE") return method_not_allowed("GET, POST, DELETE");
    auto body = parse_object(request.body);
    if (!body) return bad_body();
    return method == "POST" ? config_post(*body) : config_delete(*body);
  }
  if (path == "/api/agent/metrics") {
    if (method != "POST") return method_not_allowed("POST");
    auto body = parse_object(request.body);
    if (!body) return bad_body();
    return metrics_post(*body);
  }
  if (path == "/api/agent/commands") {
    if (method == "GET") {
      if (commands_.empty()) return json_response(200, Json{{"command", nullptr}});
      Json command = std::move(commands_.front());
      commands_.pop_front();
      return json_response(200, Json{{"command", std::move(command)}});
    }
    if (method != "POST") return method_not_allowed("GET, POST");
    auto body = parse_object(request.body);
    if (!body) return bad_body();
    replies_.push_back(std::move(*body));
    if (replies_.size() > MAX_REPLIES_KEPT) replies_.erase(replies_.begin());
    return json_response(200, Json{{"ok", true}});
  }
  return error_response(404, "not found");
}

HttpResponse Cloud::config_post(const Json& body) {
  const auto miners = body.find("miners");
  if (miners == body.end() || !miners->is_array())
    return error_response(400, "\"miners\" must be an array of machine objects");
  for (const auto& entry : *miners)
    if (!entry.is_object()) return error_response(400, "\"miners\" must be an array of machine objects");

  Json next = farm_;
  long long next_id = next_machine_id(next["miners"]);
  for (const auto& entry : *miners) {
    Json machine = entry;
    if (!has_identity(machine)) {
      if (machine.contains("id")) {
        machine["id"] = next_id++;
      } else {
        Json with_id = Json{{"id", next_id++}};
        for (const auto& [key, value] : machine.items()) with_id[key] = value;
        machine = std::move(with_id);
      }
    }
    next["miners"].push_back(std::move(machine));
  }
  try {
    save_farm_locked(next);
  } catch (const std::exception& e) {
    return error_response(500, e.what());
  }
  farm_ = std::move(next);
  return json_response(200, farm_);
}

HttpResponse Cloud::config_delete(const Json& body) {
  const std::string id = id_text(member_or_null(body, "id"));
  const std::string ip = text_member(body, "ip");
  if (id.empty() && ip.empty()) return error_response(400, "give the machine's \"id\" or \"ip\"");
  Json next = farm_;
  Json kept = Json::array();
  int removed = 0;
  for (const auto& entry : next["miners"]) {
    if (matches_removal(entry, id, ip))
      ++removed;
    else
      kept.push_back(entry);
  }
  if (removed == 0) return error_response(404, "no such machine");
  next["miners"] = std::move(kept);
  try {
    save_farm_locked(next);
  } catch (const std::exception& e) {
    return error_response(500, e.what());
  }
  farm_ = std::move(next);
  return json_response(200, Json{{"ok", true}, {"removed", removed}});
}

HttpResponse Cloud::metrics_post(const Json& body) {
  const auto metrics = body.find("metrics");
  if (metrics == body.end() || !metrics->is_array())
    return error_response(400, "\"metrics\" must be an array of records");
  for (const auto& record : *metrics) {
    const std::string ip = text_member(record, "ip");
    if (!ip.empty()) readings_[ip] = record;
  }
  ++reports_received_;
  last_observed_at_ = member_or_null(body, "observed_at");
  Json renames = std::move(pending_renames_);
  pending_renames_ = Json::object();
  return json_response(200, Json{{"ok", true}, {"renames", std::move(renames)}});
}

HttpResponse Cloud::manifest_response() const {
  if (manifest_file_.empty() && !build_file_.empty() && !build_version_.empty()) return build_manifest();
  if (manifest_file_.empty() || !fs::is_regular_file(manifest_file_))
    return error_response(404, "no update manifest is published");
  std::string text;
  try {
    text = read_file(manifest_file_);
  } catch (const std::exception&) {
    return error_response(404, "no update manifest is published");
  }
  auto manifest = parse_json(text);
  if (!manifest) return error_response(500, "the update manifest is not valid JSON");
  return json_response(200, *manifest);
}

HttpResponse Cloud::dev_route(const HttpRequest& request, const std::string& path) {
  if (path == "/dev/state") {
    if (request.method != "GET") return method_not_allowed("GET");
    HttpResponse response = json_response(200, state_locked());
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  if (path == "/dev/remote") return remote_post(request);
  const bool known = path == "/dev/commands" || path == "/dev/fail" || path == "/dev/hang";
  if (!known) return error_response(404, "not found");
  if (request.method != "POST") return method_not_allowed("POST");
  // A JSON content type forces a CORS preflight on cross-site pages, which this server
  // never grants: other sites cannot queue commands through a visitor's browser.
  if (!is_json_content_type(request.content_type))
    return error_response(415, "send the body as Content-Type: application/json");
  auto body = parse_object(request.body);
  if (!body) return bad_body();

  if (path == "/dev/commands") {
    Json queued = queue_command_locked(std::move(*body));
    return json_response(200, Json{{"ok", true}, {"command", queued}, {"queued", commands_.size()}});
  }
  const std::string target = text_member(*body, "path");
  const Json status = body->contains("status") ? (*body)["status"] : Json(500);
  const Json count = body->contains("count") ? (*body)["count"] : Json(1);
  if (!starts_with(target, "/")) return error_response(400, "\"path\" must be a path beginning with /");
  if (!count.is_number_integer()) return error_response(400, "\"count\" must be a whole number");
  const int times = static_cast<int>(std::clamp<long long>(count.get<long long>(), -1, 1'000'000));
  if (path == "/dev/hang") {
    hangs_.erase(target);
    if (times > 0) hangs_[target] = times;
    return json_response(200, Json{{"ok", true}, {"path", target}, {"count", std::max(times, 0)}});
  }
  if (!status.is_number_integer() || status.get<long long>() < 200 || status.get<long long>() > 599)
    return error_response(400, "\"status\" must be a whole number from 200 to 599");
  failures_.erase(target);
  if (times > 0) failures_[target] = Failure{static_cast<int>(status.get<long long>()), times};
  return json_response(200, Json{{"ok", true}, {"path", target}, {"status", status}, {"count", std::max(times, 0)}});
}

Json Cloud::queue_command_locked(Json command) {
  if (!command.is_object()) throw std::invalid_argument("a command must be a JSON object");
  if (!has_identity(command)) {
    if (command.contains("id")) {
      command["id"] = next_command_id_++;
    } else {
      Json with_id = Json{{"id", next_command_id_++}};
      for (const auto& [key, value] : command.items()) with_id[key] = value;
      command = std::move(with_id);
    }
  }
  commands_.push_back(command);
  return command;
}

Json Cloud::state_locked() const {
  Json state = Json::object();
  state["farm_name"] = farm_["farm_name"];
  state["remote_access_enabled"] = farm_["remote_access_enabled"];
  state["remote_relay_url"] = farm_["remote_relay_url"];
  state["machines"] = farm_["miners"];
  state["readings"] = readings_;
  state["reports_received"] = reports_received_;
  state["last_observed_at"] = last_observed_at_;
  Json commands = Json::array();
  for (const auto& command : commands_) commands.push_back(command);
  state["commands"] = std::move(commands);
  Json replies = Json::array();
  for (const auto& reply : replies_) replies.push_back(reply);
  state["replies"] = std::move(replies);
  state["agent_version"] = agent_version_;
  Json failures = Json::object();
  for (const auto& [path, failure] : failures_) failures[path] = Json{{"status", failure.status}, {"count", failure.count}};
  state["failures"] = std::move(failures);
  Json hangs = Json::object();
  for (const auto& [path, count] : hangs_) hangs[path] = count;
  state["hangs"] = std::move(hangs);
  state["relay"] = relay_state_locked();
  return state;
}

Json Cloud::farm_config() const {
  std::lock_guard lock(mutex_);
  return farm_;
}

Json Cloud::state() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

Json Cloud::queue_command(Json command) {
  std::lock_guard lock(mutex_);
  return queue_command_locked(std::move(command));
}

void Cloud::rename_on_next_report(Json renames) {
  if (!renames.is_object()) throw std::invalid_argument("renames must be an object from IP to name");
  std::lock_guard lock(mutex_);
  for (auto& [ip, name] : renames.items()) pending_renames_[ip] = name;
}

void Cloud::fail_next(std::string path, int status, int count) {
  if (status < 200 || status > 599) throw std::invalid_argument("an injected status must be from 200 to 599");
  if (!starts_with(path, "/")) throw std::invalid_argument("a path begins with /");
  std::lock_guard lock(mutex_);
  failures_.erase(path);
  if (count > 0) failures_[std::move(path)] = Failure{status, count};
}

void Cloud::hang_next(std::string path, int count) {
  if (!starts_with(path, "/")) throw std::invalid_argument("a path begins with /");
  std::lock_guard lock(mutex_);
  hangs_.erase(path);
  if (count > 0) hangs_[std::move(path)] = count;
}

}  // namespace korvane::devcloud
