// API v3 over TCP: one connection per command, every operation bounded by the per-operation
// time-out and the whole route by its exchange budget.
#include "miners/whatsminer_v3.hpp"

#include "core/port_check.hpp"
#include "core/net_stream.hpp"
#include "core/values.hpp"
#include "miners/stages.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace korvane::miners {

namespace {

namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::size_t READ_CHUNK = 8192;

Deadline operation_end(double timeout_s, Deadline deadline) { return operation_expiry(socket_wait(timeout_s), deadline); }

void close_quietly(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Reads until one reply frame is whole; heartbeats are dropped on the way.
awaitable<std::optional<std::string>> read_reply_frame(beast::tcp_stream& stream, double timeout_s,
                                                       Deadline deadline) {
  std::string buffer;
  char chunk[READ_CHUNK];
  bool closed = false;  // the peer closed, the wait expired or the connection failed
  for (;;) {
    V3Frame frame = next_v3_frame(buffer);
    while (frame.kind == V3FrameKind::heartbeat) {
      buffer.erase(0, frame.consumed);
      frame = next_v3_frame(buffer);
    }
    if (frame.kind == V3FrameKind::oversized) co_return std::nullopt;
    if (frame.kind == V3FrameKind::frame) co_return std::string(frame.body);
    if (closed) co_return std::nullopt;  // short read or no reply in time
    error_code ec;
    stream.expires_at(operation_end(timeout_s, deadline));
    const std::size_t got =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    buffer.append(chunk, got);
    closed = static_cast<bool>(ec);
  }
}

}  // namespace

awaitable<Json> v3_call(std::string ip, int port, Json request, double timeout_s, Deadline deadline) {
  try {
    if (port <= 0 || port > 65535 || has_passed(deadline)) co_return Json(nullptr);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (!co_await connect_within(stream, ip, port, socket_wait(timeout_s), deadline)) co_return Json(nullptr);

    const std::string payload = v3_frame(request);
    error_code ec;
    stream.expires_at(operation_end(timeout_s, deadline));
    co_await asio::async_write(stream, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Json(nullptr);

    const std::optional<std::string> body = co_await read_reply_frame(stream, timeout_s, deadline);
    close_quietly(stream);
    if (!body) co_return Json(nullptr);
    co_return parse_json(drop_invalid_utf8(*body)).value_or(Json(nullptr));
  } catch (const std::exception&) {
    co_return Json(nullptr);
  }
}

awaitable<std::optional<Json>> whatsminer_v3_route(std::string name, std::string ip, double timeout_s,
                                                   Deadline machine_deadline, int port) {
  const Deadline deadline = exchange_deadline(timeout_s, machine_deadline);
  const auto call = [&](Json request) { return v3_call(ip, port, std::move(request), timeout_s, deadline); };
  const auto status = [](const char* section) { return Json{{"cmd", "get.miner.status"}, {"param", section}}; };

  Json summary = co_await call(status("summary"));
  if (is_empty(member(member(summary, "msg"), "summary"))) co_return std::nullopt;
  Json pools = co_await call(status("pools"));
  Json edevs = co_await call(status("edevs"));
  Json info = co_await call(Json{{"cmd", "get.device.info"}});
  co_return parse_whatsminer_v3(name, ip, summary, pools, edevs, info);
}

awaitable<std::optional<Json>> whatsminer_v3_stage(std::string name, std::string ip, Deadline deadline) {
  try {
    if (!co_await port_accepts_within(ip, WHATSMINER_V3_PORT, FALLBACK_PORT_CHECK, deadline)) co_return std::nullopt;
    co_return co_await whatsminer_v3_route(std::move(name), std::move(ip), SOCKET_TIMEOUT, deadline);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace korvane::miners
