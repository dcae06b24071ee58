// The development cloud's behaviour without the network: the farm's machine list (kept in
// a JSON file, rewritten atomically on every change), the latest reading per machine,
// the command queue, the command replies, the update manifest and the failure/hang
// injection used by demos and tests. `Cloud::handle` answers one parsed HTTP request;
// the Beast server (server.hpp) only moves bytes. Every public member is thread-safe.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::devcloud {

inline constexpr unsigned short DEFAULT_PORT = 3080;
inline constexpr std::string_view DEFAULT_TOKEN = "dev-farm-token";
inline constexpr std::string_view TOKEN_ENV = "KORVANE_DEVCLOUD_TOKEN";
// A large farm's first report (a chip snapshot per machine) runs to tens of MiB: the
// development cloud must not be what refuses it.
inline constexpr std::size_t MAX_BODY = 256u * 1024u * 1024u;

struct DevCloudOptions {
  std::string host = "127.0.0.1";                 // must be a loopback address (or "localhost")
  unsigned short port = DEFAULT_PORT;              // 0: an ephemeral port
  std::string token = std::string(DEFAULT_TOKEN);  // the farm token agents must present
  std::filesystem::path farm_file;                 // empty: the machine list lives in memory only
  std::optional<std::string> farm_name;            // replaces the stored name when given
  bool seed_demo = false;                          // a new farm starts with demonstration machines
  std::filesystem::path manifest_file;             // empty: GET /api/agent/update answers 404
  // A collector build served at GET /downloads/<its file name>. With build_version set and
  // no manifest_file, GET /api/agent/update publishes it as the "windows" entry (url,
  // sha256 and size computed from the file at each request).
  std::filesystem::path build_file;
  std::string build_version;
  std::chrono::milliseconds read_timeout{30'000};  // per request, idle keep-alive included
  std::size_t max_body = MAX_BODY;                 // larger request bodies get 413
  // One line per answered request ("GET /api/agent/config 200"): method, path without
  // query and status only, never a header; a metrics report adds its size in bytes.
  std::function<void(std::string_view)> log;
};

// The token from KORVANE_DEVCLOUD_TOKEN, or "dev-farm-token" when it is unset or empty.
std::string default_token();

struct HttpRequest {
  std::string method;         // "GET", "POST", ...
  std::string target;         // path with optional query
  std::string host;           // the Host header
  std::string content_type;   // the Content-Type header
  std::string authorization;  // the Authorization header
  std::string agent_version;  // the X-Agent-Version header
  std::string body;
  bool from_loopback = true;  // the peer's address is a loopback address
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // never answer: hold the connection until the peer or the server closes it
};

class Cloud {
 public:
  // Loads the farm file, or creates it (with demonstration machines when asked).
  // Throws std::invalid_argument for an empty token and std::runtime_error for a farm file
  // that cannot be read, is not a farm object, or cannot be written.
  explicit Cloud(const DevCloudOptions& options);

  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  HttpResponse handle(const HttpRequest& request);

  // {"farm_name", "remote_access_enabled", "remote_relay_url", "miners"}
  Json farm_config() const;
  // Everything the page shows: farm fields, "machines", "readings" (ip -> latest record),
  // "reports_received", "last_observed_at", "commands" (queue), "replies",
  // "agent_version", "failures" and "hangs" (pending injections).
  Json state() const;
  // Queues a CloudCommand (an object; an "id" is assigned when it has none) and returns it
  // as queued. Throws std::invalid_argument for anything but an object.
  Json queue_command(Json command);
  // The next accepted metrics report is answered with these renames (IP text -> name), as
  // the cloud does after a user renamed machines on the web panel. Throws
  // std::invalid_argument for anything but an object.
  void rename_on_next_report(Json renames);
  // The next `count` requests of `path` (any method, any path but /dev/...) answer
  // `status` with {"error": ...}; a count of 0 or less clears the injection.
  // Throws std::invalid_argument for a status outside 200..599 or a path not starting with "/".
  void fail_next(std::string path, int status, int count = 1);
  // The next `count` requests of `path` are never answered.
  void hang_next(std::string path, int count = 1);

  // ---- the relay (remote access) ---- (relay.cpp)
  // Switches remote access for the farm; while it is on the served remote_relay_url is
  // the relay URL set by the server. Returns the farm configuration as now served.
  Json set_remote_access(bool enabled);
  void set_relay_url(std::string url);  // ws://<host>:<port>/relay, set once listening
  std::string relay_url() const;
  bool relay_authorized(std::string_view authorization) const;
  // A relay connection opened, sent its first frame (kept, at most 4 KiB, as "last_hello"
  // of the state's "relay" object), and closed.
  void relay_opened();
  void relay_hello(std::string_view frame);
  void relay_closed();

 private:
  struct Failure {
    int status = 500;
    int count = 0;
  };

  HttpResponse route_request(const HttpRequest& request, const std::string& path);
  HttpResponse agent_route(const HttpRequest& request, const std::string& path);
  HttpResponse dev_route(const HttpRequest& request, const std::string& path);
  HttpResponse config_post(const Json& body);
  HttpResponse config_delete(const Json& body);
  HttpResponse metrics_post(const Json& body);
  HttpResponse manifest_response() const;
  HttpResponse build_manifest() const;
  HttpResponse download_response(const HttpRequest& request, const std::string& path) const;
  std::optional<HttpResponse> take_injection(const std::string& path);
  bool is_authorized(std::string_view authorization) const;
  Json queue_command_locked(Json command);
  Json state_locked() const;
  void save_farm_locked(const Json& farm) const;

  mutable std::mutex mutex_;
  std::string token_;
  std::filesystem::path farm_file_;
  std::filesystem::path manifest_file_;
  std::filesystem::path build_file_;
  std::string build_version_;
  Json farm_;                       // the farm file's object, FarmConfig keys first
  Json readings_ = Json::object();  // ip -> latest MetricRecord
  long long reports_received_ = 0;
  Json last_observed_at_;           // null until the first report
  std::deque<Json> commands_;       // queue, front first
  std::vector<Json> replies_;
  Json agent_version_;              // null until an agent sends X-Agent-Version
  long long next_command_id_ = 1;
  std::map<std::string, Failure> failures_;
  Json pending_renames_ = Json::object();
  std::map<std::string, int> hangs_;

  HttpResponse remote_post(const HttpRequest& request);
  Json relay_state_locked() const;
  std::string relay_url_;
  int relay_connected_ = 0;         // relay connections open now
  long long relay_connections_ = 0;  // relay connections accepted so far
  Json relay_hello_;                 // null until a relay connection sent its first frame
};

}  // namespace korvane::devcloud
