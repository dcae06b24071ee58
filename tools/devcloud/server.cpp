// The network side of the development cloud: accepts connections on a loopback address
// and serves HTTP/1.1 (keep-alive, read time-outs, body cap) by handing each parsed
// request to Cloud::handle.
#include "devcloud/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace korvane::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t LINGER_MAX_BYTES = 64u * 1024u * 1024u;
constexpr std::uint32_t HEADER_LIMIT = 64u * 1024u;
constexpr std::size_t RELAY_MESSAGE_MAX = 1024u * 1024u;

auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

asio::ip::address loopback_address(const std::string& host) {
  if (host == "localhost") return asio::ip::address_v4::loopback();
  error_code ec;
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  const auto address = asio::ip::make_address(literal, ec);
  if (ec || !address.is_loopback())
    throw std::invalid_argument("the development cloud listens on loopback addresses only, not \"" + host + "\"");
  return address;
}

std::string header_text(const http::request<http::string_body>& request, http::field field) {
  const auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

namespace detail {

// Everything a connection needs; shared by the running coroutines so it outlives DevCloud.
struct Server {
  Server(asio::io_context& io_context, DevCloudOptions opts)
      : io(io_context), options(std::move(opts)), cloud(options), acceptor(io_context) {}

  asio::io_context& io;
  DevCloudOptions options;
  Cloud cloud;
  tcp::acceptor acceptor;
  std::string host_for_url;
  unsigned short port = 0;

  // Open connections, so stop() can close them (hung ones included). Touched on the
  // io_context's thread; the mutex covers an io_context run by several threads.
  std::mutex sessions_mutex;
  std::map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> sessions;
  std::uint64_t next_session = 0;
  bool stopped = false;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  std::optional<std::uint64_t> add_session(const std::shared_ptr<beast::tcp_stream>& stream) {
    std::lock_guard lock(sessions_mutex);
    if (stopped) return std::nullopt;
    sessions.emplace(next_session, stream);
    return next_session++;
  }

  void remove_session(std::uint64_t id) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(id);
  }

  void close_all() {
    std::vector<std::shared_ptr<beast::tcp_stream>> open;
    {
      std::lock_guard lock(sessions_mutex);
      stopped = true;
      for (auto& [id, weak] : sessions)
        if (auto stream = weak.lock()) open.push_back(std::move(stream));
    }
    error_code ec;
    acceptor.close(ec);
    for (auto& stream : open) {
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
    }
  }
};

}  // namespace detail

struct DevCloud::Impl : detail::Server {
  using detail::Server::Server;
};

namespace {

using detail::Server;

asio::awaitable<void> write_response(beast::tcp_stream& stream, const HttpResponse& answer, unsigned version,
                                     bool keep_alive, error_code& ec) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(static_cast<unsigned>(answer.status));
  response.set(http::field::server, "korvane-devcloud");
  response.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.keep_alive(keep_alive);
  response.body() = answer.body;
  response.prepare_payload();
  stream.expires_after(WRITE_TIMEOUT);
  co_await http::async_write(stream, response, with(ec));
}

constexpr std::string_view METRICS_PATH = "/api/agent/metrics";

// The log line of a request refused for its size: the size when the request announced it.
std::string refusal_line(const http::request_parser<http::string_body>& parser, std::size_t max_body) {
  const auto& request = parser.get();
  const std::string target(request.target());
  std::string line = std::string(request.method_string()) + " " + target.substr(0, target.find_first_of("?#")) + " 413: ";
  // The parser may stop before it marks the header done: the declared size is read as written.
  if (const auto declared = request[http::field::content_length]; !declared.empty())
    line += std::string(declared) + " bytes, ";
  return line + "over the limit of " + std::to_string(max_body) + " bytes";
}

// Stops sending, then reads and drops what the peer still sends (within limits), so the
// peer gets to read our answer instead of a connection reset.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(LINGER_TIMEOUT);
  std::vector<char> scratch(64 * 1024);
  std::size_t drained = 0;
  while (!ec && drained < LINGER_MAX_BYTES) drained += co_await stream.async_read_some(asio::buffer(scratch), with(ec));
}

// Never answers: holds the connection until the peer closes it or the server stops.
asio::awaitable<void> hang(beast::tcp_stream& stream) {
  stream.expires_never();
  std::vector<char> scratch(4096);
  error_code ec;
  while (!ec) co_await stream.async_read_some(asio::buffer(scratch), with(ec));
}

// The relay endpoint: a loopback client presenting the farm token gets a WebSocket; the
// first frame it sends is kept as its hello, later frames are dropped. Frames are never
// logged.
asio::awaitable<void> serve_relay(Server& self, beast::tcp_stream& stream, http::request<http::string_body> request,
                                  bool from_loopback) {
  error_code ec;
  int refused = 0;
  const char* reason = "";
  if (!from_loopback) {
    refused = 403;
    reason = "the relay answers loopback clients only";
  } else if (!self.cloud.relay_authorized(header_text(request, http::field::authorization))) {
    refused = 401;
    reason = "missing or invalid farm token";
  }
  if (refused) {
    self.log("GET /relay " + std::to_string(refused));
    HttpResponse answer{refused, "application/json; charset=utf-8", dump_json(Json{{"error", reason}}), {}, false};
    co_await write_response(stream, answer, request.version(), false, ec);
    co_await linger_and_close(stream);
    co_return;
  }
  websocket::stream<beast::tcp_stream&> ws(stream);
  stream.expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(RELAY_MESSAGE_MAX);
  co_await ws.async_accept(request, with(ec));
  if (ec) co_return;
  self.log("GET /relay 101");
  self.cloud.relay_opened();
  bool first = true;
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, with(ec));
    if (ec) break;
    if (first) self.cloud.relay_hello(beast::buffers_to_string(buffer.data()));
    first = false;
  }
  self.cloud.relay_closed();
  self.log("relay connection closed");
}

asio::awaitable<void> serve_requests(Server& self, beast::tcp_stream& stream, bool from_loopback) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(self.options.max_body);
    parser.header_limit(HEADER_LIMIT);
    stream.expires_after(self.options.read_timeout);
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser, with(ec));
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream, go_on, with(ec));
    }
    if (!ec && !parser.is_done()) co_await http::async_read(stream, buffer, parser, with(ec));

    if (ec == http::error::body_limit) {
      self.log(refusal_line(parser, self.options.max_body));
      HttpResponse too_large{413, "application/json; charset=utf-8", R"({"error":"request body too large"})", {}, false};
      co_await write_response(stream, too_large, parser.get().version(), false, ec);
      co_await linger_and_close(stream);
      co_return;
    }
    if (ec && is_parse_error(ec)) {
      HttpResponse bad{400, "application/json; charset=utf-8", R"({"error":"malformed HTTP request"})", {}, false};
      co_await write_response(stream, bad, 11, false, ec);
      co_await linger_and_close(stream);
      co_return;
    }
    if (ec) co_return;  // closed, timed out or reset

    if (websocket::is_upgrade(parser.get()) &&
        std::string_view(parser.get().target()).substr(0, parser.get().target().find('?')) == "/relay") {
      co_await serve_relay(self, stream, parser.release(), from_loopback);
      co_return;
    }
    const auto& request = parser.get();
    HttpRequest plain;
    plain.method = std::string(request.method_string());
    plain.target = std::string(request.target());
    plain.host = header_text(request, http::field::host);
    plain.content_type = header_text(request, http::field::content_type);
    plain.authorization = header_text(request, http::field::authorization);
    plain.agent_version = std::string(request["X-Agent-Version"]);
    plain.body = request.body();
    plain.from_loopback = from_loopback;
    const HttpResponse answer = self.cloud.handle(plain);

    const std::string path = plain.target.substr(0, plain.target.find_first_of("?#"));
    if (answer.hang) {
      self.log(plain.method + " " + path + " (held without answer)");
      co_await hang(stream);
      co_return;
    }
    std::string line = plain.method + " " + path + " " + std::to_string(answer.status);
    if (path == METRICS_PATH) line += " (" + std::to_string(plain.body.size()) + " bytes)";
    self.log(line);
    const bool keep_alive = request.keep_alive();
    co_await write_response(stream, answer, request.version(), keep_alive, ec);
    if (ec) co_return;
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> self, tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  error_code ec;
  const auto peer = stream->socket().remote_endpoint(ec);
  const bool from_loopback = !ec && peer.address().is_loopback();
  const auto id = self->add_session(stream);
  if (id) {
    try {
      co_await serve_requests(*self, *stream, from_loopback);
    } catch (const std::exception& e) {
      self->log(std::string("connection dropped: ") + e.what());
    }
    self->remove_session(*id);
  }
  stream->socket().close(ec);
}

asio::awaitable<void> accept_connections(std::shared_ptr<Server> self) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await self->acceptor.async_accept(with(ec));
    if (ec) {
      if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(self->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(with(ec));
      continue;
    }
    asio::co_spawn(self->acceptor.get_executor(), serve_connection(self, std::move(socket)), asio::detached);
  }
}

}  // namespace

DevCloud::DevCloud(asio::io_context& io, DevCloudOptions options) {
  const auto address = loopback_address(options.host);  // before the farm file is touched
  impl_ = std::make_shared<Impl>(io, std::move(options));
  const tcp::endpoint endpoint(address, impl_->options.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = acceptor.local_endpoint().port();
  impl_->host_for_url = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  impl_->cloud.set_relay_url("ws://" + impl_->host_for_url + ":" + std::to_string(impl_->port) + "/relay");
  asio::co_spawn(io, accept_connections(std::shared_ptr<Server>(impl_)), asio::detached);
}

DevCloud::~DevCloud() { stop(); }

void DevCloud::stop() {
  asio::dispatch(impl_->io, [self = impl_] { self->close_all(); });
}

unsigned short DevCloud::port() const { return impl_->port; }
std::string DevCloud::base_url() const { return "http://" + impl_->host_for_url + ":" + std::to_string(impl_->port); }
std::string DevCloud::metrics_url() const { return base_url() + "/api/agent/metrics"; }
Json DevCloud::farm_config() const { return impl_->cloud.farm_config(); }
Json DevCloud::state() const { return impl_->cloud.state(); }
Json DevCloud::queue_command(Json command) { return impl_->cloud.queue_command(std::move(command)); }
void DevCloud::fail_next(std::string path, int status, int count) { impl_->cloud.fail_next(std::move(path), status, count); }
void DevCloud::hang_next(std::string path, int count) { impl_->cloud.hang_next(std::move(path), count); }
void DevCloud::rename_on_next_report(Json renames) { impl_->cloud.rename_on_next_report(std::move(renames)); }
Json DevCloud::set_remote_access(bool enabled) { return impl_->cloud.set_remote_access(enabled); }
std::string DevCloud::relay_url() const { return impl_->cloud.relay_url(); }

}  // namespace korvane::devcloud
