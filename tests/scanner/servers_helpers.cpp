#include "servers_helpers.hpp"

#include "core/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::testing {

namespace {
using tcp = asio::ip::tcp;
using boost::system::error_code;
}  // namespace

std::string http_response(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

struct LoopbackServer::Impl {
  Mode mode = Mode::hold;
  HttpHandler handler;
  std::string reply;
  bool keep_open = false;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::atomic<int> accepted{0};
  std::thread thread;

  awaitable<void> serve_http(std::shared_ptr<tcp::socket> s) {
    error_code ec;
    std::string buffer;
    const std::size_t head_end = co_await asio::async_read_until(*s, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    HttpSeen seen;
    const std::string head = buffer.substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    seen.method = line.substr(0, sp1);
    seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    seen.headers = head.substr(line_end + 2);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) {
        const char* from = head.data() + at + std::char_traits<char>::length(name);
        std::from_chars(from, head.data() + head.size(), length);
      }
    }
    std::string body = buffer.substr(head_end);
    while (body.size() < length) {
      char chunk[4096];
      const std::size_t n = co_await s->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      body.append(chunk, n);
    }
    seen.body = body;
    const std::string out = handler(seen);
    co_await asio::async_write(*s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  }

  awaitable<void> serve_socket(std::shared_ptr<tcp::socket> s) {
    error_code ec;
    std::string request;
    // A request is complete once it holds a closing brace; the scanner never half-closes.
    while (request.find('}') == std::string::npos) {
      char chunk[1024];
      const std::size_t n = co_await s->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      request.append(chunk, n);
    }
    co_await asio::async_write(*s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (keep_open) {
      held.push_back(s);
      co_return;
    }
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      error_code ec;
      co_await acceptor.async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++accepted;
      if (mode == Mode::hold) held.push_back(s);
      else if (mode == Mode::http) asio::co_spawn(io, serve_http(s), asio::detached);
      else asio::co_spawn(io, serve_socket(s), asio::detached);
    }
  }

  void start(const std::string& ip, int port) {
    const tcp::endpoint endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() {
  asio::post(impl_->io, [this] {
    error_code ec;
    impl_->acceptor.close(ec);
    for (auto& s : impl_->held) s->close(ec);
    impl_->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::connections() const { return impl_->accepted.load(); }

std::unique_ptr<LoopbackServer> LoopbackServer::http(const std::string& ip, int port, HttpHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->mode = Mode::http;
  impl->handler = std::move(handler);
  impl->start(ip, port);
  return std::make_unique<LoopbackServer>(std::move(impl));
}

std::unique_ptr<LoopbackServer> LoopbackServer::socket_reply(const std::string& ip, int port, std::string reply,
                                                             bool keep_open) {
  auto impl = std::make_unique<Impl>();
  impl->mode = Mode::socket_reply;
  impl->reply = std::move(reply);
  impl->keep_open = keep_open;
  impl->start(ip, port);
  return std::make_unique<LoopbackServer>(std::move(impl));
}

std::unique_ptr<LoopbackServer> LoopbackServer::hold(const std::string& ip, int port) {
  auto impl = std::make_unique<Impl>();
  impl->mode = Mode::hold;
  impl->start(ip, port);
  return std::make_unique<LoopbackServer>(std::move(impl));
}

}  // namespace korvane::testing
