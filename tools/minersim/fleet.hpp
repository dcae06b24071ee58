// A simulated fleet of mining machines for tests, benchmarks and demos. Every machine
// listens on its own loopback address and answers the cgminer-style JSON socket API
// (one request per connection, reply, close) the way stock Antminer, Whatsminer and
// Avalon firmware do, or misbehaves on purpose (refuses, hangs, trickles, sends garbage).
// One io_context on one thread serves thousands of machines: reply texts are built once
// at start and only the timestamps are filled in per request.
//
// Scenario file (JSON):
//   {
//     "defaults": { ...any machine key... },          optional, applied to every machine
//     "machines": [ { ...machine keys... }, ... ]
//   }
// Machine keys (a missing, null, empty or zero value takes the default):
//   ip             "127.x.y.z" (required; loopback only)
//   count          N machines on consecutive addresses from ip (.0 and .255 skipped); 1
//   port           TCP port; 4028
//   type           "antminer" | "whatsminer" | "avalon"; "antminer"
//   model          "Antminer S19j Pro" | "WhatsMiner M30S+" | "AvalonMiner 1246" by type
//   hashrate_ths   total hash rate; 104.0 | 100.0 | 90.0 by type
//   boards         number of hash boards; 3
//   temps          chip temperature per board in °C, e.g. [70, 72, 71] (cycled to boards)
//   fans           fan speeds in RPM (Antminer fan1..4, Whatsminer [in, out], Avalon Fan1..4)
//   power_w        reported draw (Whatsminer "Power"); 3400.0
//   env_temp_c     inlet/environment temperature; 25.0
//   pools          [{"url": "...", "user": "...", "status": "Alive"}]; two example pools
//   mac            "aa:bb:cc:dd:ee:ff" reported by Whatsminer/Avalon; derived from ip
//   elapsed_s      uptime at start (grows with the wall clock); 86400
//   accepted, rejected, hw_errors   share counters; derived from elapsed_s
//   jitter         fraction (e.g. 0.02): deterministic per-address hashrate offset; 0
//   behaviour      "answer" | "refuse" | "hang" | "close" | "slow" | "trickle" | "garbage"
//                  | "nul" | "trailing_comma" | "huge" | "hang_after_summary" (answers
//                  "summary", hangs on every other command) | "deep" (a reply nested
//                  600,000 lists deep) | "many_keys" (a reply whose SUMMARY entry has
//                  100,000 members); "answer"
//   delay_ms       slow: wait before answering; trickle: pause between chunks; 0
//   chunk_bytes    trickle: bytes per chunk; 8
//   huge_bytes     huge: approximate reply size; 4194304
//   nul_terminated true: every JSON reply ends with a NUL byte, as cgminer sends; false
//   replies        per-command overrides {"summary": <JSON value> | {"raw": "text"}, ...};
//                  a key is matched against the whole command ("ascdisable|0") first, then
//                  its name before "|"
//   refuse_control true: control commands (with "|", "restart") get a STATUS "E" reply; false
//
// Web side (HTTP on web_port, HTTPS on https_port; see web_pages.hpp for every endpoint):
//   firmware       antminer only: "stock" | "vnish" | "braiins"; "stock"
//                  vnish: /api/v1/... JSON API (unlock -> Bearer token); braiins: the socket
//                  "version" names BOSer, "temps" answers, GraphQL on /graphql with a
//                  cookie session; stock: the Digest-protected /cgi-bin/upgrade.cgi
//   web_panel      serve the web side; true for vnish, braiins, whatsminer, port_only and
//                  web_server, false for stock Antminers and Avalons (only a missing key
//                  takes the default)
//   socket_api     listen on `port` for the socket API; false for web_server, else true
//   web_port       plain HTTP port; 80
//   https_port     HTTPS port of the Whatsminer LuCI panel (self-signed certificate); 443
//   web_user, web_password   the machine's web login: braiins root / "" (GraphQL login),
//                  vnish "" / "admin" (unlock password), stock root / root (Digest)
//   digest_realm   realm of the stock Antminer's Digest challenge; "antMiner Configuration"
//   platform       vnish /api/v1/info "platform"; "xil"
//   luci_user, luci_password   Whatsminer LuCI login form pair; admin / admin
//   luci_mark      false: the LuCI panel carries no WhatsMiner mark (a plain router); true
//   http_behaviour "answer" | "refuse" | "ignore" for action requests (every POST that
//                  changes the machine: VNish settings/reboot/mining/firmware, Braiins
//                  mutations other than login, upgrade.cgi): refuse = the firmware's error
//                  answer, ignore = the request is read and never answered;
//                  "stall_login": the LuCI login answer trickles out a few bytes every
//                  `delay_ms` (2000 when 0); "answer"
// Types besides the three families: "port_only" (accepts on `port` and, with web_panel, on
// web_port, and closes at once) and "web_server" (a plain HTTP server on web_port answering
// one generic HTML page to everything).
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace korvane::minersim {

enum class Behaviour {
  answer, refuse, hang, close, slow, trickle, garbage, nul, trailing_comma, huge, hang_after_summary, deep, many_keys
};

std::optional<Behaviour> parse_behaviour(std::string_view name);
std::string_view behaviour_name(Behaviour b);

// How a machine's web side treats action requests (see the header comment).
enum class HttpBehaviour { answer, refuse, ignore, stall_login };

std::optional<HttpBehaviour> parse_http_behaviour(std::string_view name);
std::string_view http_behaviour_name(HttpBehaviour b);

struct SimPool {
  std::string url;
  std::string user;
  std::string status = "Alive";
};

struct SimMachine {
  std::string ip;
  int port = 4028;
  std::string type = "antminer";
  std::string model;
  double hashrate_ths = 0.0;
  int boards = 3;
  std::vector<double> temps;
  std::vector<int> fans;
  double power_w = 0.0;
  double env_temp_c = 0.0;
  std::vector<SimPool> pools;
  std::string mac;
  std::int64_t elapsed_s = 0;
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  std::int64_t hw_errors = 0;
  double jitter = 0.0;
  Behaviour behaviour = Behaviour::answer;
  int delay_ms = 0;
  int chunk_bytes = 8;
  std::size_t huge_bytes = 4u * 1024 * 1024;
  bool nul_terminated = false;
  Json replies = Json::object();
  bool refuse_control = false;
  // web side
  std::string firmware;                 // resolved: "stock" | "vnish" | "braiins" ("" off Antminers)
  std::optional<bool> web_panel;        // resolved by type and firmware
  std::optional<bool> socket_api;       // resolved: false only for web_server
  int web_port = 80;
  int https_port = 443;
  std::string web_user;
  std::string web_password;
  std::string digest_realm;
  std::string platform;
  std::string luci_user;
  std::string luci_password;
  bool luci_mark = true;
  HttpBehaviour http_behaviour = HttpBehaviour::answer;

  bool serves_web() const { return web_panel.value_or(false); }
  bool serves_socket() const { return socket_api.value_or(true); }
};

// Failure to read or understand a scenario, or an invalid fleet description.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One machine from its scenario object (defaults merged in first). Throws ScenarioError.
std::vector<SimMachine> machines_from_json(const Json& machine, const Json& defaults = Json::object());
std::vector<SimMachine> parse_scenario(const Json& scenario);
std::vector<SimMachine> load_scenario(const std::string& path);

// n loopback addresses from base on, skipping last octets 0 and 255. Throws ScenarioError
// when base is not a 127.x.y.z address or the range leaves 127.0.0.0/8.
std::vector<std::string> consecutive_ips(const std::string& base_ip, std::size_t n);
std::vector<SimMachine> make_identical(std::size_t n, const std::string& type, const std::string& base_ip,
                                       Behaviour behaviour = Behaviour::answer, const std::string& model = "",
                                       int port = 4028);

// The family defaults filled in (model, hashrate, temps, fans, pools, ...): what the
// machine will actually report.
SimMachine resolved(const SimMachine& m);

// Raises the soft limit of open files to the hard limit; returns the new soft limit.
std::uint64_t raise_open_file_limit();

struct ReceivedCommand {
  std::chrono::system_clock::time_point at;
  std::string command;  // "summary", "ascdisable|0", ... ("" when the request had none)
};

// One HTTP request a machine's web side read.
struct ReceivedHttp {
  std::chrono::system_clock::time_point at;
  std::string scheme;       // "http" | "https"
  std::string method;       // "GET", "POST", ...
  std::string path;         // the target without its query
  std::size_t body_bytes = 0;
  Json fields = Json::object();  // selected request fields, secrets replaced by "***"
  int status = 0;           // the answer's status; 0 when none was sent (ignore)
};

// The machines of a fleet on one io_context. Fleet itself is not thread-safe except where
// noted; the io_context may run on another thread.
class Fleet {
 public:
  // Records kept per machine (oldest dropped first).
  static constexpr std::size_t MAX_RECORDED = 1000;

  Fleet(boost::asio::io_context& io, std::vector<SimMachine> machines);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Builds the replies, binds and listens on every machine that does not refuse.
  // Throws ScenarioError naming the address when a machine cannot listen. Call before
  // running the io_context or from its thread.
  void start();
  // Closes every listener and open connection (thread-safe: runs on the io_context).
  // The io_context must be run by one thread: the web side edits the socket replies.
  void stop();

  const std::vector<SimMachine>& machines() const;  // as resolved by start()

  // Commands received by the machines on ip (any port), oldest first. Thread-safe.
  std::vector<std::string> received(const std::string& ip) const;
  std::vector<ReceivedCommand> received_log(const std::string& ip) const;
  // HTTP requests read by the web side of the machine on ip, oldest first. Thread-safe.
  std::vector<ReceivedHttp> received_http(const std::string& ip) const;
  void clear_received();  // socket commands and HTTP requests
  // Requests read by the whole fleet so far (never capped). Thread-safe.
  std::uint64_t requests_total() const;

  // Changes a machine's behaviour for the following connections (thread-safe; a change to
  // or from "refuse" opens or closes its listener on the io_context's thread).
  void set_behaviour(const std::string& ip, Behaviour b, int port = 0);
  // Changes how the machine's web side treats action requests (thread-safe).
  void set_http_behaviour(const std::string& ip, HttpBehaviour b);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A fleet with its own io_context on its own thread: starts at construction, stops and
// joins at destruction. For tests and benchmarks.
class FleetRunner {
 public:
  explicit FleetRunner(std::vector<SimMachine> machines);
  ~FleetRunner();
  FleetRunner(const FleetRunner&) = delete;
  FleetRunner& operator=(const FleetRunner&) = delete;
  Fleet& fleet();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::minersim
