// Beast server side of the simulated web panels: one acceptor per machine and port, one
// coroutine per connection (keep-alive honoured), TLS on the Whatsminer's HTTPS port.
#include "minersim/http_panel.hpp"

#include "core/tls_selfsigned.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <sstream>
#include <functional>
#include <unordered_map>

namespace korvane::minersim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t MAX_BODY = 256u * 1024 * 1024;  // firmware images
constexpr auto IDLE = std::chrono::seconds(30);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

struct WebListeners::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : io(io) {}

  asio::io_context& io;
  std::unique_ptr<ssl::context> tls;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::unordered_map<const void*, std::function<void()>> closers;  // open connections
  bool stopped = false;

  ssl::context& tls_context() {
    if (!tls) {
      const PemPair pem = make_self_signed("korvane-minersim");
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(pem.cert_pem));
      tls->use_private_key(asio::buffer(pem.key_pem), ssl::context::pem);
    }
    return *tls;
  }

  std::shared_ptr<tcp::acceptor> open(const std::string& ip, int port) {
    error_code ec;
    const auto address = asio::ip::make_address_v4(ip, ec);
    if (ec || address.to_bytes()[0] != 127) throw ScenarioError("machine " + ip + ": not a loopback address");
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw ScenarioError("cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message());
    acceptors.push_back(acceptor);
    return acceptor;
  }

  enum class Mode { close_at_once, plain, tls };

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<MachineWeb> web,
                                           std::shared_ptr<tcp::acceptor> acceptor, Mode mode) {
    asio::steady_timer pause(self->io);
    while (acceptor->is_open()) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || self->stopped) co_return;
      if (ec) {
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (mode == Mode::close_at_once) {
        socket.close(ec);
        continue;
      }
      if (mode == Mode::plain) {
        auto stream = std::make_shared<PlainStream>(std::move(socket));
        asio::co_spawn(self->io, serve(self, web, stream, "http"), asio::detached);
      } else {
        auto stream = std::make_shared<TlsStream>(PlainStream(std::move(socket)), self->tls_context());
        asio::co_spawn(self->io, serve(self, web, stream, "https"), asio::detached);
      }
    }
  }

  // Writes the response TRICKLE_BYTES at a time with a pause between, for as long as the
  // client keeps the connection.
  template <class Stream>
  static asio::awaitable<void> trickle(Stream& stream, const http::response<http::string_body>& res,
                                       std::chrono::milliseconds pause) {
    constexpr std::size_t TRICKLE_BYTES = 4;
    std::ostringstream text;
    text << res;
    const std::string bytes = text.str();
    asio::steady_timer timer(stream.get_executor());
    beast::get_lowest_layer(stream).expires_never();
    error_code ec;
    for (std::size_t at = 0; at < bytes.size() && !ec; at += TRICKLE_BYTES) {
      const std::size_t n = std::min(TRICKLE_BYTES, bytes.size() - at);
      co_await asio::async_write(stream, asio::buffer(bytes.data() + at, n), asio::redirect_error(asio::use_awaitable, ec));
      timer.expires_after(pause);
      if (!ec) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<MachineWeb> web,
                                     std::shared_ptr<Stream> stream, std::string scheme) {
    self->closers.emplace(stream.get(), [stream] {
      error_code ignored;
      beast::get_lowest_layer(*stream).socket().close(ignored);
    });
    struct Untrack {
      Impl& self;
      const void* key;
      ~Untrack() { self.closers.erase(key); }
    } untrack{*self, stream.get()};

    error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
      co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY);
      beast::get_lowest_layer(*stream).expires_after(IDLE);
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->stopped) co_return;
      http::request<http::string_body> req = parser.release();
      WebRequest request;
      request.scheme = scheme;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = std::move(req.body());
      WebReply reply = web->handle(request);
      if (reply.silent) {  // never answer: wait until the client gives up (or the fleet stops)
        beast::get_lowest_layer(*stream).expires_never();
        std::array<char, 1024> sink;
        while (!ec) co_await stream->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "korvane-minersim");
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      res.prepare_payload();
      if (reply.trickle_ms > 0) {
        co_await trickle(*stream, res, std::chrono::milliseconds(reply.trickle_ms));
        break;
      }
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive() || self->stopped) break;
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(2));
      co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }
};

WebListeners::WebListeners(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

WebListeners::~WebListeners() = default;

void WebListeners::listen(std::shared_ptr<MachineWeb> web) {
  const SimMachine& m = web->machine();
  if (m.type == "port_only") {
    auto acceptor = impl_->open(m.ip, m.web_port);
    asio::co_spawn(impl_->io, Impl::accept_loop(impl_, web, acceptor, Impl::Mode::close_at_once), asio::detached);
    return;
  }
  auto plain = impl_->open(m.ip, m.web_port);
  asio::co_spawn(impl_->io, Impl::accept_loop(impl_, web, plain, Impl::Mode::plain), asio::detached);
  if (m.type == "whatsminer") {
    impl_->tls_context();
    auto secure = impl_->open(m.ip, m.https_port);
    asio::co_spawn(impl_->io, Impl::accept_loop(impl_, web, secure, Impl::Mode::tls), asio::detached);
  }
}

void WebListeners::close_all() {
  impl_->stopped = true;
  for (auto& acceptor : impl_->acceptors) {
    error_code ignored;
    acceptor->close(ignored);
  }
  impl_->acceptors.clear();
  auto closers = impl_->closers;  // a closer may end a session that erases itself
  for (auto& [key, close] : closers) close();
}

}  // namespace korvane::minersim
