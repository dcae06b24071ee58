// The miners' JSON socket API: request framing, one TCP connection per command with a
// time-out on every operation, the reply read until the peer closes (bounded in size),
// and the tolerant reply parser.
#include "core/net.hpp"
#include "core/net_stream.hpp"
#include "core/socket_readiness.hpp"
#include "core/values.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#if !defined(BOOST_ASIO_WINDOWS)
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#endif

namespace korvane {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t READ_CHUNK = 4096;

// Whitespace a reply may be padded with: ASCII blanks and line ends, the ASCII
// separators, and the Unicode spaces and line separators.
constexpr std::array<std::string_view, 19> UNICODE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F'); }

// Length of the whitespace character that text starts (at_end false) or ends with; 0 if none.
std::size_t space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  const char edge = at_end ? text.back() : text.front();
  if (static_cast<unsigned char>(edge) < 0x80) return is_ascii_space(edge) ? 1 : 0;  // no part of a longer one
  const auto matches = [&](std::string_view sp) { return at_end ? text.ends_with(sp) : text.starts_with(sp); };
  for (auto sp : UNICODE_SPACES)
    if (matches(sp)) return sp.size();
  return 0;
}

std::string_view trim_spaces(std::string_view text) {
  while (std::size_t n = space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Inserts the comma that some bmminer builds leave out between two objects of a list
// ("}{" or "} {"), outside strings.
std::string with_commas_between_objects(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '}') {
      std::size_t next = i + 1;
      while (next < text.size() && is_json_blank(text[next])) ++next;
      if (next < text.size() && text[next] == '{') out += ',';
    }
  }
  return out;
}

// Repairs of what some mining programs send, for a reply that is not JSON as it came: a
// comma left before a closing bracket or brace, then a comma missing between two objects.
std::optional<Json> parse_repaired(std::string_view reply, RowMemberFilter keep_row_member) {
  std::string text(reply);
  static const RE2 comma_before_bracket(R"(,\s*\])", RE2::Quiet);
  static const RE2 comma_before_brace(R"(,\s*\})", RE2::Quiet);
  RE2::GlobalReplace(&text, comma_before_bracket, "]");
  RE2::GlobalReplace(&text, comma_before_brace, "}");
  if (auto parsed = parse_json(text, keep_row_member)) return parsed;
  return parse_json(with_commas_between_objects(text), keep_row_member);
}

#if !defined(BOOST_ASIO_WINDOWS)
// The outcome of a connection attempt, once its socket is reported writable.
error_code pending_error(int handle) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error_code(error, asio::error::get_system_category());
}
#endif

#if defined(BOOST_ASIO_WINDOWS)
// Windows completes a connection through its completion port: nothing to spare there.
awaitable<error_code> connect_socket(tcp::socket& socket, tcp::endpoint peer) {
  error_code ec;
  co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}
#else
// Connects as async_connect does, without the poll() with which it checks the socket's
// readiness once more before reading the outcome: one system call fewer for each of the
// farm's exchanges. A socket reported writable too early does no harm, as the write that
// follows then waits for the connection.
awaitable<error_code> connect_socket(tcp::socket& socket, tcp::endpoint peer) {
  error_code ec;
  socket.open(peer.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), peer.data(), static_cast<socklen_t>(peer.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return error_code(errno, asio::error::get_system_category());
  co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  co_return pending_error(socket.native_handle());
}
#endif

#if defined(BOOST_ASIO_WINDOWS)
// The connection of one socket exchange and its time limits (see OperationExpiry).
// Destroying the connection closes the socket and stops the timer.
class TimedConnection : public std::enable_shared_from_this<TimedConnection> {
 public:
  explicit TimedConnection(const asio::any_io_executor& executor) : socket(executor), expiry(executor) {}

  tcp::socket socket;
  OperationExpiry expiry;

  // The next operation must end within wait, and by deadline.
  void start_operation(SteadyClock::duration wait, Deadline deadline) {
    expiry.move_to(operation_expiry(wait, deadline), *this);
  }

  // Connects to an IP literal or a resolved host name (resolution has no time-out of its own).
  // Not a coroutine itself: connecting to a literal, the usual case, adds no frame of its own.
  awaitable<error_code> connect(const std::string& host, int port, SteadyClock::duration wait, Deadline deadline) {
    error_code ec;
    const auto address = ip_literal(host, ec);
    if (ec) return connect_by_name(host, port, wait, deadline);
    start_operation(wait, deadline);
    return connect_socket(socket, tcp::endpoint(address, static_cast<std::uint16_t>(port)));
  }

 private:
  awaitable<error_code> connect_by_name(std::string host, int port, SteadyClock::duration wait, Deadline deadline) {
    if (host.empty()) co_return asio::error::host_not_found;
    error_code ec;
    tcp::resolver resolver(socket.get_executor());
    const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (has_passed(deadline)) co_return asio::error::timed_out;
    start_operation(wait, deadline);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

 public:
  // What one read receives, appended to the reply. It comes last, so that the members every
  // operation touches share the first cache lines of the connection.
  std::array<char, READ_CHUNK> chunk;
};
#else
// The connection of one socket exchange, waited on through the event loop's readiness set,
// and its time limits (see OperationExpiry): the expiry closes the socket, which ends the
// wait under way. Destroying the connection closes the socket and stops the timer.
class PolledConnection : public std::enable_shared_from_this<PolledConnection> {
 public:
  explicit PolledConnection(const asio::any_io_executor& executor)
      : socket(ReadinessSet::of(executor)), expiry(executor) {}

  PolledSocket socket;
  OperationExpiry expiry;

  // The next operation must end within wait, and by deadline.
  void start_operation(SteadyClock::duration wait, Deadline deadline) {
    expiry.move_to(operation_expiry(wait, deadline), *this);
  }
};

// Starts connecting the socket to peer: whether the attempt is under way (or done). A
// refused or unreachable peer leaves its error on the socket, and the request's send then
// fails with it: nothing needs reading once the socket is reported writable.
bool start_connect(PolledSocket& socket, const tcp::endpoint& peer) {
  if (socket.open(peer.protocol().family())) return false;
  return ::connect(socket.handle(), peer.data(), static_cast<socklen_t>(peer.size())) == 0 || errno == EINPROGRESS;
}

// Connects to each address of the name in turn, until one accepts (resolution has no
// time-out of its own; the attempts share one).
awaitable<bool> connect_by_name(PolledConnection& connection, std::string host, int port, SteadyClock::duration wait,
                                Deadline deadline) {
  if (host.empty()) co_return false;
  error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || has_passed(deadline)) co_return false;
  connection.start_operation(wait, deadline);
  for (const auto& entry : endpoints) {
    if (!start_connect(connection.socket, entry.endpoint())) continue;
    if (co_await connection.socket.wait(EPOLLOUT) == 0) co_return false;  // the expiry passed
    if (!pending_error(connection.socket.handle())) co_return true;
  }
  co_return false;
}

// This thread's read buffer. Bytes are read into it only once a wait has ended, and appended to
// their reply at once, so every exchange of the thread can share it, and it stays in the
// cache from one exchange to the next. (A read that asio completes later would need a
// buffer of its connection's own.)
char* thread_read_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(READ_CHUNK);
  return buffer.get();
}

enum class Taken { all_for_now, peer_closed, too_long, failed };

// Sends what the socket takes now, without waiting: the bytes sent, or an error. A request is
// a few dozen bytes and its socket has just connected, so it nearly always goes whole.
std::size_t send_available(int handle, std::string_view bytes, error_code& ec) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t got = ::send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (got >= 0) {
      sent += static_cast<std::size_t>(got);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      ec = error_code(errno, asio::error::get_system_category());
      break;
    }
  }
  return sent;
}

// Takes what the socket holds now with non-blocking reads, appending it to reply. Never
// reads more than one byte past max_bytes: that byte is enough to refuse the reply.
Taken take_available(int handle, std::string& reply, std::size_t max_bytes) {
  char* const buffer = thread_read_buffer();
  for (;;) {
    const std::size_t room = std::min(READ_CHUNK, max_bytes - reply.size() + 1);
    const ssize_t got = ::recv(handle, buffer, room, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
      if (reply.size() > max_bytes) return Taken::too_long;
    } else if (got == 0) {
      return Taken::peer_closed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Taken::all_for_now;
    } else if (errno != EINTR) {
      return Taken::failed;
    }
  }
}
#endif

}  // namespace

awaitable<error_code> connect_before(tcp::socket& socket, const tcp::endpoint& peer, Deadline expiry) {
  // The timer closes the socket at the expiry, which ends the connect's wait. Its handler
  // may still run after the connect ended (and its socket went): it then finds the flag
  // down and does nothing.
  auto connecting = std::make_shared<bool>(true);
  asio::steady_timer timer(socket.get_executor(), expiry);
  timer.async_wait([&socket, connecting](const error_code& ec) {
    if (ec || !*connecting) return;
    error_code ignored;
    socket.close(ignored);
  });
  error_code ec = co_await connect_socket(socket, peer);
  *connecting = false;
  if (ec && has_passed(expiry)) ec = beast::error::timeout;
  co_return ec;
}

// A dotted IPv4 address, as nearly every machine has, is read as one at once: the general
// form would first try it as IPv6.
asio::ip::address ip_literal(const std::string& host, error_code& ec) {
  if (host.find(':') == std::string::npos) return asio::ip::make_address_v4(host, ec);
  return asio::ip::make_address(host, ec);
}

Deadline deadline_after(double seconds) {
  return SteadyClock::now() + socket_wait(seconds);
}

Deadline exchange_deadline(double timeout_s, Deadline outer) {
  return std::min(deadline_after(EXCHANGE_TIME_FACTOR * timeout_s), outer);
}

bool has_passed(Deadline deadline) { return SteadyClock::now() >= deadline; }

std::chrono::steady_clock::duration socket_wait(double seconds) {
  constexpr double one_day = 86400.0;
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, one_day)));
}

awaitable<bool> connect_within(beast::tcp_stream& stream, std::string host, int port,
                               std::chrono::steady_clock::duration wait, Deadline deadline) {
  error_code ec;
  const auto address = ip_literal(host, ec);
  if (!ec) {
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    co_return !co_await connect_before(stream.socket(), endpoint, operation_expiry(wait, deadline));
  }
  if (host.empty()) co_return false;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || has_passed(deadline)) co_return false;
  stream.expires_at(operation_expiry(wait, deadline));
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

std::optional<Json> parse_received_json(std::string_view bytes, RowMemberFilter keep_row_member) {
  if (is_valid_utf8(bytes)) return parse_json(bytes, keep_row_member);
  return parse_json(drop_invalid_utf8(bytes), keep_row_member);
}

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(std::min(valid + 1, bytes.size()));  // the byte after a valid run is not valid
  }
  return out;
}

std::string socket_request_bytes(std::string_view command) {
  const bool plain = std::all_of(command.begin(), command.end(),
                                 [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
  if (plain) {
    constexpr std::string_view OPENING = "{\"command\": \"", CLOSING = "\"}";
    std::string bytes;
    bytes.reserve(OPENING.size() + command.size() + CLOSING.size());
    bytes.append(OPENING).append(command).append(CLOSING);
    return bytes;
  }
  const std::string value = Json(std::string(command)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                            Json::error_handler_t::replace);
  return "{\"command\": " + value + "}";
}

Json parse_socket_reply(std::string_view raw, RowMemberFilter keep_row_member) {
  // The usual reply is valid JSON ended by a NUL: it is parsed where it lies. The parser
  // refuses invalid UTF-8 and stops at a NUL, so only a reply it refuses, or one with a NUL
  // inside, is looked at for bytes to drop (which copies it) and then for repairs.
  while (raw.ends_with('\0')) raw.remove_suffix(1);
  const bool has_nul = raw.find('\0') != std::string_view::npos;
  std::string_view text = trim_spaces(raw);
  if (text.empty()) return nullptr;
  if (!has_nul) {
    if (auto parsed = parse_json(text, keep_row_member)) return std::move(*parsed);
  }
  std::string cleaned;
  if (has_nul || !is_valid_utf8(raw)) {
    cleaned = drop_invalid_utf8(raw);
    std::erase(cleaned, '\0');
    text = trim_spaces(cleaned);
    if (text.empty()) return nullptr;
    if (auto parsed = parse_json(text, keep_row_member)) return std::move(*parsed);
  }
  auto repaired = parse_repaired(text, keep_row_member);
  return repaired ? std::move(*repaired) : Json(nullptr);
}

awaitable<std::optional<std::string>> socket_exchange(std::string ip, int port, std::string payload,
                                                      double timeout_s, std::size_t max_bytes, Deadline outer) {
  if (port <= 0 || port > 65535) co_return std::nullopt;
  const auto wait = socket_wait(timeout_s);
  const Deadline deadline = exchange_deadline(timeout_s, outer);
#if defined(BOOST_ASIO_WINDOWS)
  auto connection = std::make_shared<TimedConnection>(co_await asio::this_coro::executor);
  if (const error_code failure = co_await connection->connect(ip, port, wait, deadline)) co_return std::nullopt;

  error_code ec;
  connection->start_operation(wait, deadline);
  co_await asio::async_write(connection->socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;

  // Read until the peer closes; a time-out, the deadline or a reset discards what came before.
  // Windows fills a read's buffer later, through its completion port: each connection reads
  // into a chunk of its own, and never more than one byte past the cap.
  std::string reply;
  for (;;) {
    const std::size_t left = max_bytes - reply.size();  // the loop leaves once size passes the cap
    const std::size_t room = std::min(connection->chunk.size(), left + 1);
    connection->start_operation(wait, deadline);
    const std::size_t got = co_await connection->socket.async_read_some(
        asio::buffer(connection->chunk.data(), room), asio::redirect_error(asio::use_awaitable, ec));
    reply.append(connection->chunk.data(), got);
    if (reply.size() > max_bytes) co_return std::nullopt;
    if (ec == asio::error::eof) co_return reply;
    if (ec) co_return std::nullopt;
  }
#else
  // A wait that ends with no events ends the exchange: the expiry closed the socket.
  auto connection = std::make_shared<PolledConnection>(co_await asio::this_coro::executor);
  PolledSocket& socket = connection->socket;
  error_code not_literal;
  const auto address = ip_literal(ip, not_literal);
  if (!not_literal) {
    connection->start_operation(wait, deadline);
    if (!start_connect(socket, tcp::endpoint(address, static_cast<std::uint16_t>(port))) ||
        co_await socket.wait(EPOLLOUT) == 0)
      co_return std::nullopt;
  } else if (!co_await connect_by_name(*connection, ip, port, wait, deadline)) {
    co_return std::nullopt;
  }

  // What the socket does not take at once is sent as room comes.
  connection->start_operation(wait, deadline);
  for (std::size_t sent = 0;;) {
    error_code ec;
    sent += send_available(socket.handle(), std::string_view(payload).substr(sent), ec);
    if (ec) co_return std::nullopt;
    if (sent == payload.size()) break;
    if (co_await socket.wait(EPOLLOUT) == 0) co_return std::nullopt;
  }

  // Read until the peer closes; a time-out, the deadline or a reset discards what came before.
  // The exchange waits, then takes all the socket holds: no reply is there before the
  // request has travelled, so reading first would only fail.
  std::string reply;
  for (;;) {
    connection->start_operation(wait, deadline);
    if (co_await socket.wait(EPOLLIN | EPOLLRDHUP) == 0) co_return std::nullopt;
    switch (take_available(socket.handle(), reply, max_bytes)) {
      case Taken::peer_closed: co_return reply;
      case Taken::too_long:
      case Taken::failed: co_return std::nullopt;
      case Taken::all_for_now: break;
    }
  }
#endif
}

awaitable<Json> api_call(std::string ip, int port, std::string command, double timeout_s, Deadline outer,
                         RowMemberFilter keep_row_member) {
  try {
    std::string payload = socket_request_bytes(command);
    auto exchange = socket_exchange(std::move(ip), port, std::move(payload), timeout_s, MAX_SOCKET_REPLY, outer);
    const std::optional<std::string> raw = co_await std::move(exchange);
    if (!raw) co_return Json(nullptr);
    co_return parse_socket_reply(*raw, keep_row_member);
  } catch (const std::exception&) {
    co_return Json(nullptr);
  }
}

}  // namespace korvane
