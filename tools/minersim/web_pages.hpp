// The web side of a simulated machine, without any networking: one request in, one answer
// out, with the machine's session state (VNish tokens, Braiins OS sessions, LuCI sessions,
// Digest nonces), its pools as written over the web, and a record of every request.
//
// Endpoints by firmware:
//   vnish     GET  /api/v1/summary, /api/v1/info, /api/v1/chains, /api/v1/chains/factory-info
//             POST /api/v1/unlock {"pw"} -> {"token"} (403 on a wrong password)
//             with "Authorization: Bearer <token>" (else 401):
//             GET/POST /api/v1/settings (POST {"miner": {"pools": [...]}} replaces the pools),
//             POST /api/v1/system/reboot, /api/v1/mining/{stop,start,restart,pause,resume},
//             /api/v1/firmware/remove
//   braiins   POST /graphql: the model and the miner block without login; the login mutation
//             sets a "session" cookie; pool groups and updatePool/addPool/removePool need it
//             (else an "Unauthorized" error)
//   stock     every page behind HTTP Digest (MD5 and SHA-256, qop auth, the machine's realm):
//             POST /cgi-bin/upgrade.cgi multipart/form-data with the image in "datafile",
//             GET /cgi-bin/get_system_info.cgi, GET /
//   whatsminer LuCI: POST /cgi-bin/luci[/] with luci_username/luci_password sets "sysauth" and
//             redirects to the overview; /cgi-bin/luci/admin/status/overview and
//             .../btminerapi (the miner log in <textarea id="syslog">) need the session
//   web_server one generic HTML page for everything
#pragma once

#include "minersim/fleet.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::minersim {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string scheme = "http";
  std::string method = "GET";
  std::string target = "/";  // path and query
  WebHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  std::string path() const;                                         // target without query
};

struct WebReply {
  int status = 200;
  WebHeaders headers;  // Content-Type included; Set-Cookie and WWW-Authenticate may repeat
  std::string body;
  bool silent = false;  // the request is never answered (http_behaviour "ignore")
  int trickle_ms = 0;   // > 0: the answer goes out a few bytes at a time, this long apart
};

// Lower-case hex digest of text: "MD5" or "SHA-256" (also "SHA256"); "" for another name.
std::string digest_hex(std::string_view algorithm, std::string_view text);
// The members of a Digest Authorization header (after "Digest "), names lower-cased.
std::vector<std::pair<std::string, std::string>> parse_digest_fields(std::string_view header_value);
// Field name -> value of an application/x-www-form-urlencoded body.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string_view data;  // into the body
};
// The parts of a multipart body given its Content-Type (with the boundary); empty when the
// body cannot be split.
std::vector<FormPart> parse_multipart(std::string_view content_type, std::string_view body);

class MachineWeb {
 public:
  explicit MachineWeb(SimMachine resolved_machine);
  MachineWeb(const MachineWeb&) = delete;
  MachineWeb& operator=(const MachineWeb&) = delete;

  const SimMachine& machine() const { return m_; }
  // Thread-safe. Records the request, then answers it.
  WebReply handle(const WebRequest& request);
  std::vector<ReceivedHttp> received() const;
  void clear_received();
  void set_behaviour(HttpBehaviour b) { behaviour_ = b; }
  HttpBehaviour behaviour() const { return behaviour_; }
  std::vector<SimPool> pools() const;

  // Called after a web write changed the pools (outside the lock, on the handling thread).
  std::function<void(const std::vector<SimPool>&)> on_pools_changed;

 private:
  struct WebPool {
    std::string id;
    SimPool pool;
    bool enabled = true;
  };
  struct Outcome {
    WebReply reply;
    bool pools_changed = false;
  };

  Outcome route(const WebRequest& r, Json& fields);
  Outcome vnish(const WebRequest& r, Json& fields);
  Outcome braiins(const WebRequest& r, Json& fields);
  Outcome stock(const WebRequest& r, Json& fields);
  Outcome luci(const WebRequest& r, Json& fields);
  std::optional<WebReply> action_gate(WebReply refusal) const;
  bool bearer_ok(const WebRequest& r) const;
  bool cookie_ok(const WebRequest& r, const char* name, const std::set<std::string>& sessions) const;
  std::optional<std::string> digest_user(const WebRequest& r, Json& fields);
  WebReply digest_challenge();
  std::string new_secret();
  std::vector<SimPool> plain_pools() const;
  Json vnish_summary() const;
  Json vnish_chains() const;
  Json braiins_block() const;
  Json braiins_groups() const;
  std::string luci_log() const;
  std::int64_t uptime_s() const;

  SimMachine m_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<HttpBehaviour> behaviour_{HttpBehaviour::answer};
  mutable std::mutex mutex_;  // everything below
  std::vector<WebPool> pools_;
  int next_pool_id_ = 0;
  bool mining_ = true;
  std::set<std::string> tokens_, sessions_, luci_sessions_, nonces_;
  std::deque<std::string> nonce_order_;
  std::uint64_t secret_counter_ = 0;
  std::deque<ReceivedHttp> log_;
};

}  // namespace korvane::minersim
