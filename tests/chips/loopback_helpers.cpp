#include "loopback_helpers.hpp"

#include "core/values.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::testing {

using asio::ip::tcp;

std::string HttpExchange::header(std::string_view name) const {
  for (const auto& h : headers)
    if (lower(h.name) == lower(name)) return h.value;
  return "";
}

namespace {

// An event loop on its own thread with one listening socket.
struct Peer {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;

  int listen(const std::string& address) {
    tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor.local_endpoint().port();
  }

  void start(std::function<awaitable<void>(tcp::socket)> serve) {
    asio::co_spawn(
        ioc,
        [this, serve]() -> awaitable<void> {
          while (true) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
          }
        },
        asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  void stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// ---- HTTP ---------------------------------------------------------------------------

struct LoopbackHttpServer::State : Peer {
  std::function<HttpAnswer(const HttpExchange&)> handler;
  std::vector<HttpExchange> log;

  awaitable<void> serve(tcp::socket socket) {
    try {
      std::string data;
      char buf[8192];
      std::size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        data.append(buf, n);
      }
      HttpExchange ex;
      std::string head = data.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
      ex.method = request_line.substr(0, sp1);
      ex.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) ex.headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
        pos = end + 2;
      }
      std::size_t length = std::strtoul(ex.header("Content-Length").c_str(), nullptr, 10);
      ex.body = data.substr(head_end + 4);
      while (ex.body.size() < length) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        ex.body.append(buf, n);
      }
      HttpAnswer answer = handler(ex);
      {
        std::lock_guard lock(mutex);
        log.push_back(ex);
      }
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
      for (const auto& h : answer.headers) out += h.name + ": " + h.value + "\r\n";
      out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
      // The client went away.
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(std::string address, std::function<HttpAnswer(const HttpExchange&)> handler)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  port_ = state_->listen(address);
  auto* state = state_.get();
  state_->start([state](tcp::socket s) { return state->serve(std::move(s)); });
}

LoopbackHttpServer::~LoopbackHttpServer() { state_->stop(); }

std::vector<HttpExchange> LoopbackHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// ---- socket API ---------------------------------------------------------------------

struct LoopbackSocketServer::State : Peer {
  SocketScript script;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<tcp::socket>> held;  // connections kept open without answer

  awaitable<void> serve(tcp::socket socket) {
    try {
      std::string request;
      char buf[4096];
      while (!parse_json(request)) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        request.append(buf, n);
      }
      {
        std::lock_guard lock(mutex);
        log.push_back(request);
      }
      std::optional<std::string> reply = script(request);
      if (!reply) {
        held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        co_return;
      }
      co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
      // The client went away.
    }
  }
};

LoopbackSocketServer::LoopbackSocketServer(std::string address, SocketScript script)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  port_ = state_->listen(address);
  auto* state = state_.get();
  state_->start([state](tcp::socket s) { return state->serve(std::move(s)); });
}

LoopbackSocketServer::~LoopbackSocketServer() { state_->stop(); }

std::vector<std::string> LoopbackSocketServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

int closed_port(const std::string& address) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(address), 0));
  return acceptor.local_endpoint().port();
}

std::string fixture(const std::string& path) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace korvane::testing
