// The relay connection over a Beast WebSocket client. One connection is a Session shared
// by a few coroutines on the owner's event loop: the opener (resolve, connect, TLS,
// upgrade) watched by a guard that enforces the opening time-out and the stop flag; then a
// reader that drops incoming frames, a pinger that fails the connection when a ping goes
// unanswered, and the serving loop that re-reads the state. Boost 1.74 has no
// per-operation cancellation: a wait is ended by closing the socket or cancelling a timer.
#include "tunnel/tunnel.hpp"

#include "core/values.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace korvane::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A failure of one connection; `kind` is what the reconnecting report carries.
struct Failure {
  std::string kind;
};
// The owner stopped while a connection was being opened or served.
struct StopSeen {};

auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Clock::duration as_clock(Seconds s) {
  return std::chrono::duration_cast<Clock::duration>(std::max(s, Seconds(0)));
}

std::string kind_of(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "ConnectionRefusedError";
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return "TimeoutError";
  if (ec == websocket::error::closed) return "ConnectionClosedOK";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) return "PayloadTooBig";
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated)
    return "ConnectionClosedError";
  if (ec.category() == asio::error::get_ssl_category()) return "SSLError";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) return "InvalidHandshake";
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) return "InvalidMessage";
  return "OSError";
}

// ---- one connection -------------------------------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
Ws make_ws(asio::any_io_executor ex, ssl::context* ctx) {
  if constexpr (std::is_same_v<Ws, TlsWs>)
    return Ws(ex, *ctx);
  else
    return Ws(ex);
}

template <class Ws>
struct Session {
  Session(asio::any_io_executor ex, ssl::context* ctx)
      : ws(make_ws<Ws>(ex, ctx)), resolver(ex), guard(ex), wake(ex), ping_timer(ex) {}

  Ws ws;
  tcp::resolver resolver;
  asio::steady_timer guard;       // the opening guard's tick
  asio::steady_timer wake;        // the serving loop's wait; the reader cancels it when done
  asio::steady_timer ping_timer;  // the pinger's wait; a pong cancels it

  bool opening = true;
  bool stop_abort = false;        // opening ended by the owner's stop
  std::string abort_kind;         // opening ended by the guard (time-out)

  bool reader_done = false;
  bool empty_frame = false;
  std::string reader_error;
  bool awaiting_pong = false;
  bool pong_seen = false;
  std::string ping_failure;
  bool close_done = false;        // our close handshake finished (or failed)
  bool ended = false;

  void close_socket() {
    error_code ec;
    resolver.cancel();
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  // After an opening step: the stop or time-out that ended it, else the step's own error.
  void check_step(const error_code& ec, std::string_view failure_kind = {}) const {
    if (stop_abort) throw StopSeen{};
    if (!abort_kind.empty()) throw Failure{abort_kind};
    if (ec) throw Failure{failure_kind.empty() ? kind_of(ec) : std::string(failure_kind)};
  }
};

// Ends the opening once the owner stops or the opening time-out passes.
template <class Ws>
awaitable<void> guard_opening(std::shared_ptr<Session<Ws>> s, std::function<bool()> stopped, TunnelSettings settings) {
  const auto deadline = Clock::now() + as_clock(settings.open_timeout);
  while (s->opening) {
    const auto now = Clock::now();
    if (stopped()) {
      s->stop_abort = true;
      s->close_socket();
      co_return;
    }
    if (now >= deadline) {
      s->abort_kind = "TimeoutError";
      s->close_socket();
      co_return;
    }
    s->guard.expires_after(std::min(as_clock(settings.stop_poll), deadline - now));
    error_code ec;
    co_await s->guard.async_wait(with(ec));
  }
}

template <class Ws>
awaitable<void> open_session(std::shared_ptr<Session<Ws>> s, RelayUrl url, std::string token,
                             TunnelSettings settings) {
  error_code ec;
  const auto endpoints = co_await s->resolver.async_resolve(url.host, std::to_string(url.port), with(ec));
  s->check_step(ec, "ResolveError");
  auto& lowest = beast::get_lowest_layer(s->ws);
  co_await lowest.async_connect(endpoints, with(ec));
  s->check_step(ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = s->ws.next_layer();
    error_code literal;
    asio::ip::make_address(url.host, literal);
    if (literal) SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str());  // SNI for names only
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    co_await tls.async_handshake(ssl::stream_base::client, with(ec));
    s->check_step(ec, "SSLError");
  }

  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = as_clock(settings.open_timeout);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  const std::string authorization = authorization_value(token);
  s->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.set(http::field::authorization, authorization);
    request.set(http::field::user_agent, "korvane-agent");
  }));
  s->ws.read_message_max(settings.max_message);

  websocket::response_type response;
  co_await s->ws.async_handshake(response, url.host_for_header(), url.target, with(ec));
  s->check_step(ec, ec == websocket::error::upgrade_declined ? "InvalidStatus" : "");
  // Opened: the close handshake gets the short limit from now on.
  timeouts.handshake_timeout = as_clock(settings.close_timeout);
  s->ws.set_option(timeouts);
}

// Receives and drops frames until an empty frame or an error.
template <class Ws>
awaitable<void> read_frames(std::shared_ptr<Session<Ws>> s) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await s->ws.async_read(buffer, with(ec));
    if (ec) {
      s->reader_error = kind_of(ec);
      break;
    }
    if (buffer.size() == 0) {
      s->empty_frame = true;
      break;
    }
  }
  s->reader_done = true;
  s->wake.cancel();
}

// A ping every interval; a ping without a pong within the answer limit fails the connection.
template <class Ws>
awaitable<void> keep_alive(std::shared_ptr<Session<Ws>> s, TunnelSettings settings) {
  error_code ec;
  while (!s->ended) {
    s->ping_timer.expires_after(as_clock(settings.ping_interval));
    co_await s->ping_timer.async_wait(with(ec));
    if (s->ended) break;
    s->pong_seen = false;
    s->awaiting_pong = true;
    const auto deadline = Clock::now() + as_clock(settings.ping_timeout);
    co_await s->ws.async_ping({}, with(ec));  // a failed send shows up in the reader
    while (!s->ended && !s->pong_seen && Clock::now() < deadline) {
      s->ping_timer.expires_at(deadline);
      co_await s->ping_timer.async_wait(with(ec));
    }
    s->awaiting_pong = false;
    if (s->ended) break;
    if (!s->pong_seen) {
      s->ping_failure = "TimeoutError";
      s->close_socket();
      break;
    }
  }
}

template <class Ws>
awaitable<void> send_close(std::shared_ptr<Session<Ws>> s) {
  error_code ec;
  co_await s->ws.async_close(websocket::close_code::normal, with(ec));
  s->close_done = true;
  s->wake.cancel();
}

// Waits for the close handshake and the reader to finish; past the limit the socket is
// closed, which ends both at once.
template <class Ws>
awaitable<void> await_closed(std::shared_ptr<Session<Ws>> s, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  error_code ec;
  while (!(s->reader_done && s->close_done) && Clock::now() < deadline) {
    s->wake.expires_at(deadline);
    co_await s->wake.async_wait(with(ec));
  }
  if (s->reader_done && s->close_done) co_return;
  s->close_socket();
  while (!(s->reader_done && s->close_done)) {
    s->wake.expires_after(std::chrono::milliseconds(50));
    co_await s->wake.async_wait(with(ec));
  }
}

template <class Ws>
void end_session(Session<Ws>& s) {
  s.opening = false;  // the guard stops without reading the state again
  s.ended = true;
  s.ping_timer.cancel();
  s.guard.cancel();
  s.close_socket();
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------

std::optional<RelayUrl> parse_relay_url(std::string_view url) {
  for (const auto& [ws, http] : {std::pair{"wss://", "https://"}, std::pair{"ws://", "http://"}}) {
    if (url.starts_with(ws)) return parse_http_url(http + std::string(url.substr(std::string_view(ws).size())));
  }
  return std::nullopt;
}

std::string authorization_value(std::string_view token) { return "Bearer " + std::string(token); }

std::string state_message(std::string_view state, std::string_view err) {
  const std::string key = "tunnel." + std::string(state);
  if (err.empty()) return i18n::t(key);
  return i18n::t(key, {{"err", std::string(err)}});
}

Seconds next_wait(Seconds wait, const TunnelSettings& settings) {
  return std::min(settings.reconnect_max, wait * settings.reconnect_growth);
}

std::optional<Json> find_miner(const Json& miners, std::string_view id) {
  if (!miners.is_array()) return std::nullopt;
  for (const auto& entry : miners) {
    if (!entry.is_object()) continue;
    if (text_of(member(entry, "id")) != id) continue;
    const Json& enabled = member(entry, "enabled");
    const bool on = !entry.contains("enabled") || (enabled.is_boolean() ? enabled.get<bool>() : !is_empty(enabled));
    if (on) return entry;
  }
  return std::nullopt;
}

namespace {
// The whole-number value of web_port: numbers with the fraction dropped, texts holding
// a whole number; nullopt for anything else.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return trunc_int(d);
  }
  if (v.is_string()) {
    const std::string text = trim(v.get<std::string>());
    long long value = 0;
    const char* first = text.data();
    if (!text.empty() && text.front() == '+') ++first;
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || first == text.data() + text.size())
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}
}  // namespace

std::pair<std::string, int> validate_miner(const Json& entry) {
  const Json& ip_value = member(entry, "ip");
  const std::string ip = ip_value.is_string() ? trim(ip_value.get<std::string>()) : std::string();
  error_code ec;
  asio::ip::make_address(ip, ec);
  if (ip.empty() || ec) throw TunnelError("forbidden", "Máquina sem IP válido.");
  const Json& port_value = member(entry, "web_port");
  std::optional<long long> port = is_empty(port_value) ? std::optional<long long>(80) : whole_number(port_value);
  if (port && *port == 0) port = 80;
  if (!port || *port < 1 || *port > 65535) throw TunnelError("forbidden", "Porta inválida.");
  return {ip, static_cast<int>(*port)};
}

std::string url_origin(std::string_view ip, int port) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::string origin = "http://" + (v6 ? "[" + std::string(ip) + "]" : std::string(ip));
  if (port != 80) origin += ":" + std::to_string(port);
  return origin;
}

// ---- Tunnel -------------------------------------------------------------------------------

Tunnel::Tunnel(StateSource source, StatusCallback status, TunnelSettings settings, StopSource stopped)
    : source_(std::move(source)),
      stopped_(stopped ? std::move(stopped) : StopSource([this] { return source_().stopped; })),
      status_(std::move(status)),
      settings_(settings),
      wait_(settings.reconnect_min) {}

Tunnel::~Tunnel() = default;

bool Tunnel::is_stopped() const { return stopped_(); }

void Tunnel::report_state(std::string_view state, std::string_view err) {
  if (!status_) return;
  try {
    status_(std::string(state), state_message(state, err));
  } catch (...) {
    // A failing observer does not stop the relay.
  }
}

void Tunnel::on_opened() {
  wait_ = settings_.reconnect_min;
  report_state(STATE_CONNECTED);
}

awaitable<bool> Tunnel::sleep_unless_stopped(Seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + as_clock(duration);
  for (;;) {
    if (is_stopped()) co_return false;
    const auto now = Clock::now();
    if (now >= deadline) co_return true;
    timer.expires_after(std::min(as_clock(settings_.stop_poll), deadline - now));
    error_code ec;
    co_await timer.async_wait(with(ec));
  }
}

namespace {

template <class Ws>
awaitable<void> connect_and_serve(std::shared_ptr<Session<Ws>> s, const RelayUrl& url, const TunnelState& first,
                                  const Tunnel::StateSource& source, const Tunnel::StopSource& stop_source,
                                  const TunnelSettings& settings, const std::function<void()>& opened) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, guard_opening(s, stop_source, settings), asio::detached);
  try {
    co_await open_session(s, url, first.token, settings);
  } catch (...) {
    end_session(*s);
    throw;
  }
  s->opening = false;
  s->guard.cancel();
  opened();

  // The hello frame; a failed send shows up at the next receive.
  s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && raw->awaiting_pong) {
      raw->pong_seen = true;
      raw->ping_timer.cancel();
    }
  });
  s->ws.text(true);
  error_code ec;
  co_await s->ws.async_write(asio::buffer(HELLO_FRAME.data(), HELLO_FRAME.size()), with(ec));

  asio::co_spawn(ex, read_frames(s), asio::detached);
  asio::co_spawn(ex, keep_alive(s, settings), asio::detached);

  const auto step = as_clock(std::min(settings.frame_wait, settings.stop_poll));
  bool stopped = false;
  for (;;) {
    if (s->reader_done) {
      if (!s->ping_failure.empty() || !s->empty_frame) {
        const std::string kind = s->ping_failure.empty() ? s->reader_error : s->ping_failure;
        end_session(*s);
        throw Failure{kind};
      }
      break;  // an empty frame: close and open again at once
    }
    if (!s->ping_failure.empty()) {
      s->close_socket();
    } else {
      const TunnelState state = source();
      if (state.stopped || !state.enabled) {
        stopped = state.stopped;
        break;
      }
    }
    s->wake.expires_after(step);
    co_await s->wake.async_wait(with(ec));
  }

  // Normal close: our close frame, the relay's answer (bounded), then the socket.
  asio::co_spawn(ex, send_close(s), asio::detached);
  const auto limit = stopped ? std::min(settings.close_timeout, settings.stop_poll) : settings.close_timeout;
  co_await await_closed(s, as_clock(limit));
  end_session(*s);
  if (stopped) throw StopSeen{};
}

}  // namespace

awaitable<void> Tunnel::serve_one_connection(TunnelState state) {
  const auto url = parse_relay_url(state.relay_url);
  if (!url) throw Failure{"InvalidURI"};
  auto ex = co_await asio::this_coro::executor;
  const auto opened = [this] { on_opened(); };
  if (url->tls) {
    // Cached contexts live as long as the process, so they outlive every session.
    const auto ctx = shared_tls_context(true, settings_.ca_bundle.value_or(ca_bundle_path()));
    auto s = std::make_shared<Session<TlsWs>>(ex, ctx.get());
    co_await connect_and_serve(s, *url, state, source_, stopped_, settings_, opened);
  } else {
    auto s = std::make_shared<Session<PlainWs>>(ex, nullptr);
    co_await connect_and_serve(s, *url, state, source_, stopped_, settings_, opened);
  }
}

awaitable<void> Tunnel::run() {
  try {
    wait_ = settings_.reconnect_min;
    HttpOptions upstream_options;
    upstream_options.timeout_s = UPSTREAM_TIMEOUT;
    upstream_options.verify_tls = false;
    upstream_ = std::make_unique<HttpClient>(co_await asio::this_coro::executor, upstream_options);

    for (;;) {
      const TunnelState state = source_();
      if (state.stopped) break;
      if (!state.enabled || state.relay_url.empty()) {
        report_state(STATE_OFF);
        if (!co_await sleep_unless_stopped(settings_.idle_recheck)) break;
        continue;
      }
      report_state(STATE_CONNECTING);
      std::string failure;
      bool stop_seen = false;
      try {
        co_await serve_one_connection(state);
      } catch (const StopSeen&) {
        stop_seen = true;
      } catch (const Failure& f) {
        failure = f.kind.empty() ? "OSError" : f.kind;
      } catch (const std::exception&) {
        failure = "OSError";
      }
      if (stop_seen) break;
      if (failure.empty()) continue;  // served and closed: next turn at once
      last_failure_ = failure;
      report_state(STATE_RECONNECTING, failure);
      if (!co_await sleep_unless_stopped(wait_)) break;
      wait_ = next_wait(wait_, settings_);
    }
  } catch (...) {
    // run never fails: an unexpected error ends the relay quietly.
  }
  upstream_.reset();
}

awaitable<void> run_relay(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)> status,
                          TunnelSettings settings) {
  Tunnel tunnel([state] { return *state; },
                [status](const std::string&, const std::string& message) {
                  if (status) status(message);
                },
                settings, [state] { return state->stopped; });
  co_await tunnel.run();
}

}  // namespace korvane::tunnel
