// Loopback socket API peer and HTTP/HTTPS server for the network client tests.
#include "peers_helpers.hpp"

#include <sstream>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

namespace korvane::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

tcp::acceptor loopback_acceptor(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads until the peer closes or fails; keeps a connection open without answering.
template <class Stream>
awaitable<void> drain_until_closed(Stream& stream) {
  char sink[1024];
  error_code ec;
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- socket API peer -------------------------------------------------------------------------

struct SocketPeer::State {
  SocketScript script;
  tcp::acceptor acceptor;
  std::vector<std::string> requests;
  int connections = 0;

  State(asio::io_context& ioc, SocketScript s) : script(std::move(s)), acceptor(loopback_acceptor(ioc)) {}
};

namespace {

awaitable<void> serve_socket_client(std::shared_ptr<SocketPeer::State> state, tcp::socket socket) {
  const std::size_t index = state->requests.size();
  state->requests.emplace_back();
  error_code ec;
  std::vector<char> buf(65536);
  std::string& request = state->requests[index];
  constexpr std::size_t longest_request = 2'000'000;
  const auto complete = [&] { return request.ends_with('}') && parse_json(request); };
  while (!ec && !complete() && request.size() < longest_request) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    request.append(buf.data(), n);
  }
  if (ec) co_return;
  const SocketScript& script = state->script;
  if (!script.answer) {
    co_await drain_until_closed(socket);
    co_return;
  }
  const std::size_t piece = script.chunk > 0 ? script.chunk : std::max<std::size_t>(script.reply.size(), 1);
  for (std::size_t at = 0; at < script.reply.size() && !ec; at += piece) {
    if (script.gap.count() > 0) co_await pause(script.gap);
    const std::size_t n = std::min(piece, script.reply.size() - at);
    co_await asio::async_write(socket, asio::buffer(script.reply.data() + at, n),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!script.close) co_await drain_until_closed(socket);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

awaitable<void> accept_socket_clients(std::shared_ptr<SocketPeer::State> state) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    ++state->connections;
    asio::co_spawn(state->acceptor.get_executor(), serve_socket_client(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

SocketPeer::SocketPeer(asio::io_context& ioc, SocketScript script)
    : state_(std::make_shared<State>(ioc, std::move(script))) {
  asio::co_spawn(ioc, accept_socket_clients(state_), asio::detached);
}

SocketPeer::~SocketPeer() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

int SocketPeer::port() const { return state_->acceptor.local_endpoint().port(); }
std::vector<std::string> SocketPeer::requests() const { return state_->requests; }
int SocketPeer::connections() const { return state_->connections; }

int refused_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor = loopback_acceptor(ioc);
  return acceptor.local_endpoint().port();  // closed on return: nothing listens there
}

UnansweredPort::UnansweredPort(asio::io_context& ioc) : listener_(ioc), queued_(ioc) {
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  listener_.open(loopback.protocol());
  listener_.bind(loopback);
  listener_.listen(0);
  queued_.connect(listener_.local_endpoint());
}

int UnansweredPort::port() const { return listener_.local_endpoint().port(); }

// ---- HTTP peer ----------------------------------------------------------------------------

std::optional<std::string> HttpSeen::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequal(h.name, name)) return h.value;
  return std::nullopt;
}

struct HttpPeer::State {
  HttpHandler handler;
  bool tls;
  PemPair pem;
  ssl::context tls_context{ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::vector<HttpSeen> seen;

  State(asio::io_context& ioc, HttpHandler h, bool use_tls, const std::string& cert_name)
      : handler(std::move(h)), tls(use_tls), acceptor(loopback_acceptor(ioc)) {
    if (!tls) return;
    pem = make_self_signed(cert_name);
    tls_context.use_certificate_chain(asio::buffer(pem.cert_pem));
    tls_context.use_private_key(asio::buffer(pem.key_pem), ssl::context::pem);
  }
};

namespace {

// Answers one request; returns whether the answer asked for an abrupt close.
template <class Stream>
awaitable<bool> answer_http(std::shared_ptr<HttpPeer::State> state, Stream& stream, bool tls_resumed = false) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;

  HttpSeen seen{std::string(request.method_string()), std::string(request.target()), {}, request.body(), tls_resumed};
  for (const auto& field : request) seen.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  state->seen.push_back(seen);
  const HttpAnswer answer = state->handler(seen);

  if (answer.hang) {
    co_await drain_until_closed(stream);
    co_return false;
  }
  if (!answer.raw.empty()) {
    co_await asio::async_write(stream, asio::buffer(answer.raw), asio::redirect_error(asio::use_awaitable, ec));
    co_return answer.abrupt_close;
  }
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  for (const auto& h : answer.headers) response.insert(h.name, h.value);
  response.set(http::field::connection, "close");
  response.body() = answer.body;
  response.prepare_payload();
  if (answer.trickle.count() > 0) {
    std::ostringstream text;
    text << response;
    const std::string bytes = text.str();
    const std::size_t body_at = bytes.find("\r\n\r\n") + 4;  // the head at once, the body byte by byte
    co_await asio::async_write(stream, asio::buffer(bytes.data(), body_at), asio::redirect_error(asio::use_awaitable, ec));
    asio::steady_timer pause(stream.get_executor());
    for (std::size_t at = body_at; at < bytes.size() && !ec; ++at) {
      co_await asio::async_write(stream, asio::buffer(bytes.data() + at, 1), asio::redirect_error(asio::use_awaitable, ec));
      pause.expires_after(answer.trickle);
      if (!ec) co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return answer.abrupt_close;
  }
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return answer.abrupt_close;
}

awaitable<void> serve_http_client(std::shared_ptr<HttpPeer::State> state, tcp::socket socket) {
  error_code ec;
  if (!state->tls) {
    co_await answer_http(state, socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), state->tls_context);
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const bool abrupt = co_await answer_http(state, stream, SSL_session_reused(stream.native_handle()) == 1);
  if (abrupt) stream.next_layer().close(ec);
  else co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> accept_http_clients(std::shared_ptr<HttpPeer::State> state) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(state->acceptor.get_executor(), serve_http_client(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

HttpPeer::HttpPeer(asio::io_context& ioc, HttpHandler handler, bool tls, std::string cert_name)
    : state_(std::make_shared<State>(ioc, std::move(handler), tls, cert_name)) {
  asio::co_spawn(ioc, accept_http_clients(state_), asio::detached);
}

HttpPeer::~HttpPeer() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

int HttpPeer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpPeer::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<HttpSeen> HttpPeer::seen() const { return state_->seen; }
const PemPair& HttpPeer::certificate() const { return state_->pem; }

}  // namespace korvane::testing
