// Loopback peers for the network client tests: a socket API peer that follows a script
// (reply, trickle, silence, no close), and a small HTTP/HTTPS server whose answers come
// from a handler. Both listen on 127.0.0.1 at an ephemeral port and run on the test's own
// io_context; run_task drives that io_context until one coroutine finishes.
#pragma once

#include "core/net.hpp"
#include "core/tls_selfsigned.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::testing {

using namespace std::chrono_literals;

// Runs task on ioc until it finishes and returns its value (rethrows its exception).
// Fails with std::runtime_error when it takes longer than limit, so a hang cannot block a test.
template <class T>
T run_task(asio::io_context& ioc, awaitable<T> task, std::chrono::milliseconds limit = 10s) {
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(ioc, std::move(task), [state, &ioc](std::exception_ptr e, T v) {
    state->done = true;
    state->error = e;
    if (!e) state->value.emplace(std::move(v));
    ioc.stop();
  });
  asio::steady_timer guard(ioc, limit);
  guard.async_wait([state, &ioc](const boost::system::error_code& ec) {
    if (!ec && !state->done) ioc.stop();
  });
  ioc.restart();
  ioc.run();
  guard.cancel();
  if (!state->done) throw std::runtime_error("task did not finish in time");
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

inline void run_task(asio::io_context& ioc, awaitable<void> task, std::chrono::milliseconds limit = 10s) {
  auto wrapped = [](awaitable<void> inner) -> awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task));
  run_task(ioc, std::move(wrapped), limit);
}

// What the socket peer does on every connection.
struct SocketScript {
  std::string reply;                     // bytes sent after the request arrived
  bool answer = true;                    // false: read the request and stay silent
  std::size_t chunk = 0;                 // > 0: send the reply in pieces of this size
  std::chrono::milliseconds gap{0};      // pause before each piece
  bool close = true;                     // false: keep the connection open after the reply
};

class SocketPeer {
 public:
  SocketPeer(asio::io_context& ioc, SocketScript script);
  ~SocketPeer();
  int port() const;
  // The bytes received on each connection (a request is complete once it parses as JSON).
  std::vector<std::string> requests() const;
  int connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A loopback port that nothing listens on.
int refused_port();

// A loopback port whose connections are never answered, as a LAN address where no machine
// is: its listener's queue is kept full by one connection it never accepts, so the kernel
// drops the opening packet of every later one. (Windows refuses them instead.)
class UnansweredPort {
 public:
  explicit UnansweredPort(asio::io_context& ioc);
  int port() const;

 private:
  asio::ip::tcp::acceptor listener_;
  asio::ip::tcp::socket queued_;
};

struct HttpSeen {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
  bool tls_resumed = false;  // the connection resumed an earlier TLS session
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpAnswer {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::string raw;    // when set, these exact bytes are sent instead (framing tests)
  bool hang = false;  // read the request and never answer
  std::chrono::milliseconds trickle{0};  // > 0: the head at once, then the body a byte at a time, this long apart
  bool abrupt_close = false;  // over TLS: the connection closes without the session's close first
};

using HttpHandler = std::function<HttpAnswer(const HttpSeen&)>;

class HttpPeer {
 public:
  // With tls, serves HTTPS with a self-signed certificate for cert_name.
  HttpPeer(asio::io_context& ioc, HttpHandler handler, bool tls = false, std::string cert_name = "localhost");
  ~HttpPeer();
  int port() const;
  // scheme://127.0.0.1:port followed by path.
  std::string url(std::string_view path = "/") const;
  std::vector<HttpSeen> seen() const;
  const PemPair& certificate() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::testing
