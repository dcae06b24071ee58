#include "relay_peer.hpp"

#include "core/tls_selfsigned.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <thread>

namespace korvane::tunnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using asio::awaitable;

namespace {
auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
}  // namespace

// Coroutines refer to it by plain pointer: destroying the io_context (first member, so
// destroyed last) destroys their frames.
struct RelayPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::string cert;
  std::function<PeerBehaviour(int)> behaviour;
  mutable std::mutex mutex;
  PeerRecord rec;
  std::thread thread;

  template <class F>
  void note(F&& change) {
    std::lock_guard lock(mutex);
    change(rec);
  }
};

namespace {

using Impl = RelayPeer::Impl;

awaitable<void> hold(tcp::socket& socket) {
  std::vector<char> scratch(4096);
  error_code ec;
  while (!ec) co_await socket.async_read_some(asio::buffer(scratch), with(ec));
}

template <class Ws>
awaitable<void> serve(Impl* self, Ws& ws, PeerBehaviour b) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(ws.next_layer(), buffer, request, with(ec));
  if (ec) co_return;
  self->note([&](PeerRecord& r) {
    r.authorizations.emplace_back(request[http::field::authorization]);
    r.targets.emplace_back(request.target());
  });
  if (b.mode == PeerBehaviour::Mode::refuse) {
    http::response<http::string_body> response{static_cast<http::status>(b.refuse_status), request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"error":"refused"})";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(ws.next_layer(), response, with(ec));
    co_return;
  }
  ws.control_callback([self](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) self->note([](PeerRecord& r) { ++r.pings; });
  });
  co_await ws.async_accept(request, with(ec));
  if (ec) co_return;
  self->note([](PeerRecord& r) { ++r.open_connections; });

  bool first = true;
  for (;;) {
    beast::flat_buffer frame;
    co_await ws.async_read(frame, with(ec));
    if (ec) {
      if (ec == websocket::error::closed) self->note([&](PeerRecord& r) { r.close_codes.push_back(ws.reason().code); });
      break;
    }
    const std::string text = beast::buffers_to_string(frame.data());
    self->note([&](PeerRecord& r) {
      ++r.frames;
      if (first) r.hellos.push_back(text);
    });
    if (!first) continue;
    first = false;
    for (const auto& out : b.after_hello) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(out), with(ec));
    }
    if (b.close_after_hello) {
      co_await ws.async_close(websocket::close_code::normal, with(ec));
      break;
    }
    if (!b.answer_pings) {
      asio::steady_timer forever(ws.get_executor(), std::chrono::hours(1));
      co_await forever.async_wait(with(ec));
      break;
    }
  }
  self->note([](PeerRecord& r) { --r.open_connections; });
}

awaitable<void> session(Impl* self, tcp::socket socket, int index) {
  const PeerBehaviour b = self->behaviour(index);
  if (b.mode == PeerBehaviour::Mode::silent) {
    co_await hold(socket);
    co_return;
  }
  if (self->tls) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), *self->tls);
    error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, with(ec));
    if (ec) co_return;
    co_await serve(self, ws, b);
  } else {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await serve(self, ws, b);
  }
}

awaitable<void> accept_loop(Impl* self) {
  for (int index = 0;; ++index) {
    error_code ec;
    tcp::socket socket = co_await self->acceptor.async_accept(with(ec));
    if (ec) co_return;
    self->note([](PeerRecord& r) {
      ++r.tcp_connections;
      r.attempt_times.push_back(Clock::now());
    });
    asio::co_spawn(self->io, session(self, std::move(socket), index), asio::detached);
  }
}

}  // namespace

RelayPeer::RelayPeer(std::function<PeerBehaviour(int)> behaviour, bool tls) : impl_(std::make_shared<Impl>()) {
  impl_->behaviour = std::move(behaviour);
  if (tls) {
    const PemPair pem = make_self_signed("127.0.0.1");
    impl_->cert = pem.cert_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pem.cert_pem));
    impl_->tls->use_private_key(asio::buffer(pem.key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayPeer::~RelayPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short RelayPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RelayPeer::url(const std::string& target) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + target;
}

std::string RelayPeer::cert_pem() const { return impl_->cert; }

PeerRecord RelayPeer::record() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rec;
}

unsigned short unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace korvane::tunnel::testing
