// A loopback HTTP/1.1 stand-in for a machine's web API or a cloud endpoint, on its own
// thread: answers each request through a test-supplied handler (status and body, a raw
// byte string, or no answer at all) and logs what it was asked, headers included.
#pragma once

#include "core/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::string body;
  std::string raw;    // when set, sent as the whole response
  bool hang = false;  // never answer
  static StubAnswer json(const Json& v, int status = 200) { return {status, dump_json(v), "", false}; }
};

class HttpStub {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  HttpStub(const std::string& ip, Handler handler, unsigned short port = 80)
      : handler_(std::move(handler)), acceptor_(ctx_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~HttpStub() {
    ctx_.stop();
    thread_.join();
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(ctx_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      StubRequest seen{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization]), req.body()};
      {
        std::lock_guard lock(mutex_);
        log_.push_back(seen);
      }
      StubAnswer answer = handler_(seen);
      if (answer.hang) {
        asio::steady_timer forever(ctx_, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
      }
      if (!answer.raw.empty()) {
        co_await asio::async_write(socket, asio::buffer(answer.raw), asio::use_awaitable);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<StubRequest> log_;
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace korvane::testing
