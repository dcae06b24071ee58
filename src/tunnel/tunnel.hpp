// The remote-access relay connection: an outgoing WebSocket to the cloud's relay,
// authenticated with the farm token, kept open while the farm's TunnelState says remote
// access is on. `Tunnel::run` reads the state on every turn, reports its own state
// (off, connecting, connected, reconnecting) through a callback, announces itself with a
// hello frame, keeps the connection alive with pings and reconnects with a growing wait.
// Frames the relay sends are received and dropped. A wss:// relay is trusted as every cloud
// connection is (core/cloud_tls.hpp). Also here: the target resolution helpers for serving
// relay requests (`find_miner`, `validate_miner`, `url_origin`).
//
// Beast and Asio details stay in tunnel.cpp.
#pragma once

#include "core/cloud_tls.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "core/net.hpp"
#include "service/cycle.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::tunnel {

using service::TunnelState;
using Seconds = std::chrono::duration<double>;

inline constexpr double RECONNECT_MIN = 3.0;
inline constexpr double RECONNECT_MAX = 30.0;
inline constexpr std::size_t WS_MAX_SIZE = 16u * 1024u * 1024u;
inline constexpr double UPSTREAM_TIMEOUT = 25.0;
// The first frame on every new connection, exactly this text.
inline constexpr std::string_view HELLO_FRAME = R"({"t": "hello", "version": "1", "features": ["ws", "stream"]})";

// Time-outs and waits of the connection; the defaults are the production values, tests
// shorten them.
struct TunnelSettings {
  Seconds reconnect_min{RECONNECT_MIN};  // first wait, and the wait after a good opening
  double reconnect_growth = 1.8;         // the wait grows by this factor after each failure
  Seconds reconnect_max{RECONNECT_MAX};  // longest wait
  Seconds idle_recheck{5.0};             // re-check while remote access is off
  std::size_t max_message = WS_MAX_SIZE;
  Seconds open_timeout{15.0};            // TCP connect, TLS and WebSocket handshake together
  Seconds ping_interval{20.0};
  Seconds ping_timeout{25.0};            // a ping not answered by then fails the connection
  Seconds frame_wait{5.0};               // the state is read again at least this often while connected
  Seconds close_timeout{2.0};            // wait for the relay's answer to our close
  Seconds stop_poll{1.0};                // the stop flag is looked at least this often
  // Extra authorities for wss:// relays; nullopt: the bundle shipped with the program.
  std::optional<std::filesystem::path> ca_bundle;
};

// The states a tunnel reports, with the translation key of the message of each.
inline constexpr std::string_view STATE_OFF = "off";
inline constexpr std::string_view STATE_CONNECTING = "connecting";
inline constexpr std::string_view STATE_CONNECTED = "connected";
inline constexpr std::string_view STATE_RECONNECTING = "reconnecting";

// A failure meant for people: a short code and a ready-to-show message.
class TunnelError : public std::runtime_error {
 public:
  TunnelError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The parts of a ws:// or wss:// URL (the scheme compared as written), read as the http(s)
// URL of the opening handshake; nullopt for anything else, or for what parse_http_url refuses.
using RelayUrl = HttpUrl;
std::optional<RelayUrl> parse_relay_url(std::string_view url);

// The Authorization header's value: "Bearer " followed by the token.
std::string authorization_value(std::string_view token);

// The translated message that goes with a reported state (`err` is the failure's kind).
std::string state_message(std::string_view state, std::string_view err = {});

// The next reconnect wait after a failure: growth times the wait, at most the longest.
Seconds next_wait(Seconds wait, const TunnelSettings& settings);

// Target resolution for serving relay requests. The target is always taken from the
// farm's registered list, never from a frame.
// The first entry whose `id` as text equals id and that is enabled (true when missing).
std::optional<Json> find_miner(const Json& miners, std::string_view id);
// The entry's IP (trimmed `ip`, a valid IP address) and web port (`web_port`, 80 when
// missing, empty or 0; from 1 to 65535). Throws TunnelError "forbidden" otherwise.
std::pair<std::string, int> validate_miner(const Json& entry);
// "http://<ip>" with ":<port>" unless the port is 80 (IPv6 addresses in brackets).
std::string url_origin(std::string_view ip, int port);

class Tunnel {
 public:
  using StateSource = std::function<TunnelState()>;
  // Whether the state says stopped, asked every stop_poll: a cheap read of that one flag
  // spares a copy of the whole state (machine list included). Without one, the state is
  // read.
  using StopSource = std::function<bool()>;
  // State name and the message that goes with it.
  using StatusCallback = std::function<void(const std::string& state, const std::string& message)>;

  Tunnel(StateSource source, StatusCallback status, TunnelSettings settings = {}, StopSource stopped = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Runs on the caller's event loop until the state says stopped; never throws. The
  // Tunnel must outlive the coroutine.
  awaitable<void> run();

  // The kind of the latest failure ("" before any); for diagnostics and tests.
  const std::string& last_failure() const { return last_failure_; }
  // Streams open towards machines (serving relay requests); 0 in this version.
  int open_streams() const { return open_streams_; }

 private:
  // One connection: open, announce, serve. Returns when serving ends normally; throws
  // the internal failure or stop signals of tunnel.cpp otherwise.
  awaitable<void> serve_one_connection(TunnelState state);
  awaitable<bool> sleep_unless_stopped(Seconds duration);
  bool is_stopped() const;
  void report_state(std::string_view state, std::string_view err = {});
  void on_opened();

  StateSource source_;
  StopSource stopped_;
  StatusCallback status_;
  TunnelSettings settings_;
  std::unique_ptr<HttpClient> upstream_;
  std::string last_failure_;
  Seconds wait_{RECONNECT_MIN};
  int open_streams_ = 0;
};

// The relay task beside the collection cycle: a Tunnel reading the shared record on every
// turn and passing each state's message to status. Ends within settings.stop_poll of the
// record's `stopped` becoming true. (service::relay_task is this with the default settings.)
awaitable<void> run_relay(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)> status,
                          TunnelSettings settings = {});

}  // namespace korvane::tunnel
