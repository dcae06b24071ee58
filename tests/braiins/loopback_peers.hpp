// Loopback stand-ins for a machine, for end-to-end tests of the readers: an HTTP server
// (the machine's web API on 127.x.y.z:80) and a socket API peer (port 4028), each on its
// own thread and event loop, answering through a test-supplied handler and keeping a log
// of what they were asked. Plus run_task, which runs a coroutine to completion.
#pragma once

#include "core/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs a coroutine on a fresh event loop and returns its result (rethrowing its failure).
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

struct HttpExchange {
  std::string method;
  std::string target;
  std::string body;
  std::string cookie;  // the request's Cookie header, "" when none
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie
  static HttpAnswer json(const Json& value, int status = 200) { return {status, dump_json(value), {}}; }
};

// Runs fn on its own thread with its own event loop; stops and joins on destruction.
class PeerThread {
 public:
  PeerThread() = default;
  ~PeerThread() { stop(); }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  asio::io_context& context() { return ctx_; }
  void start() {
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void stop() {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context ctx_;
  std::thread thread_;
};

inline tcp::acceptor open_acceptor(asio::io_context& ctx, const std::string& ip, unsigned short port) {
  tcp::endpoint ep(asio::ip::make_address(ip), port);
  tcp::acceptor acceptor(ctx);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

// An HTTP/1.1 server answering every request with handler(request).
class HttpPeer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;

  HttpPeer(std::string ip, Handler handler, unsigned short port = 80)
      : handler_(std::move(handler)), acceptor_(open_acceptor(peer_.context(), ip, port)) {
    asio::co_spawn(peer_.context(), accept_loop(), asio::detached);
    peer_.start();
  }
  ~HttpPeer() { peer_.stop(); }

  std::vector<HttpExchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      HttpExchange ex{std::string(req.method_string()), std::string(req.target()), req.body(),
                      std::string(req[http::field::cookie])};
      {
        std::lock_guard lock(mutex_);
        log_.push_back(ex);
      }
      HttpAnswer answer = handler_(ex);
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<HttpExchange> log_;
  PeerThread peer_;
  tcp::acceptor acceptor_;
};

// A socket API peer: reads one JSON request, answers handler(command) and closes.
// A handler answering nullopt closes without a reply.
class SocketPeer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& command)>;

  SocketPeer(std::string ip, Handler handler, unsigned short port = 4028)
      : handler_(std::move(handler)), acceptor_(open_acceptor(peer_.context(), ip, port)) {
    asio::co_spawn(peer_.context(), accept_loop(), asio::detached);
    peer_.start();
  }
  ~SocketPeer() { peer_.stop(); }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string request;
    char chunk[512];
    std::optional<Json> parsed;
    while (!parsed) {  // the request has no terminator: read until it is a whole JSON value
      std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      request.append(chunk, n);
      parsed = parse_json(request);
    }
    std::string command = parsed->is_object() ? parsed->value("command", "") : "";
    {
      std::lock_guard lock(mutex_);
      log_.push_back(command);
    }
    if (auto reply = handler_(command)) co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  PeerThread peer_;
  tcp::acceptor acceptor_;
};

// A socket peer answering from a fixed table of command -> reply text.
inline SocketPeer::Handler socket_replies(std::vector<std::pair<std::string, std::string>> table) {
  return [table = std::move(table)](const std::string& command) -> std::optional<std::string> {
    for (const auto& [c, reply] : table) {
      if (c == command) return reply;
    }
    return std::nullopt;
  };
}

}  // namespace korvane::testing
