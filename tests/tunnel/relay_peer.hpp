// A scriptable relay for the tunnel tests: a loopback WebSocket server (plain or TLS) on
// its own thread that refuses upgrades, never answers, accepts and records what the
// agent sends, answers or ignores pings, sends frames and closes, per connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::tunnel::testing {

using Clock = std::chrono::steady_clock;

struct PeerBehaviour {
  enum class Mode { accept, refuse, silent };
  Mode mode = Mode::accept;
  int refuse_status = 401;
  bool answer_pings = true;                 // false: stop reading after the hello
  std::vector<std::string> after_hello;     // text frames sent once the hello arrived ("" = empty frame)
  bool close_after_hello = false;           // then close the connection normally
};

struct PeerRecord {
  int tcp_connections = 0;
  std::vector<Clock::time_point> attempt_times;  // one per TCP connection
  std::vector<std::string> authorizations;       // per upgrade request
  std::vector<std::string> targets;
  std::vector<std::string> hellos;               // first frame of every accepted connection
  int frames = 0;                                // every text/binary frame received
  int pings = 0;
  std::vector<int> close_codes;                  // close frames received from the agent
  int open_connections = 0;
};

class RelayPeer {
 public:
  // tls: serve wss with a self-signed certificate for 127.0.0.1 (cert_pem()).
  explicit RelayPeer(std::function<PeerBehaviour(int index)> behaviour, bool tls = false);
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  unsigned short port() const;
  std::string url(const std::string& target = "/relay") const;  // ws:// or wss://127.0.0.1:<port><target>
  std::string cert_pem() const;
  PeerRecord record() const;

  struct Impl;  // the serving side (relay_peer_helpers.cpp)

 private:
  std::shared_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (bound once, then closed).
unsigned short unused_port();

}  // namespace korvane::tunnel::testing
