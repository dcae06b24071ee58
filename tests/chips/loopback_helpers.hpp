// Loopback peers for the chip reader tests, each on its own thread and event loop: a
// minimal HTTP/1.1 server whose answers come from a handler (one request per connection,
// answered with Connection: close) and a socket API peer answering each command with a
// scripted reply. Both bind 127.0.0.x at an ephemeral port and log what they received.
#pragma once

#include "core/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

// The bytes of tests/fixtures/<path>; a missing file fails the test and gives "".
std::string fixture(const std::string& path);

struct HttpExchange {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

struct HttpAnswer {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer(std::string address, std::function<HttpAnswer(const HttpExchange&)> handler);
  ~LoopbackHttpServer();
  int port() const { return port_; }
  std::vector<HttpExchange> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// What the socket peer does with one request: send these bytes and close, or (nullopt)
// keep the connection open without answering.
using SocketScript = std::function<std::optional<std::string>(const std::string& request)>;

class LoopbackSocketServer {
 public:
  LoopbackSocketServer(std::string address, SocketScript script);
  ~LoopbackSocketServer();
  int port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// A port on the address where nothing listens (bound once, then released).
int closed_port(const std::string& address);

// Runs a coroutine on a fresh event loop until it ends and returns its value.
template <class T>
T run_on_loop(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(ioc, std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) promise.set_exception(e);
    else promise.set_value(std::move(value));
  });
  ioc.run();
  return future.get();
}

}  // namespace korvane::testing
