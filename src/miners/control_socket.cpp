// Socket delivery for the control actions: like api_call, but it tells a machine that
// could not be reached from one that took the command and answered nothing.
#include "miners/control.hpp"

#include "core/net_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace korvane::miners {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t READ_CHUNK = 8192;

}  // namespace

awaitable<SocketOutcome> deliver_command(std::string ip, int port, std::string command, double timeout_s) {
  SocketOutcome out;
  if (port <= 0 || port > 65535) co_return out;
  const auto wait = socket_wait(timeout_s);
  const Deadline deadline = exchange_deadline(timeout_s);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (!co_await connect_within(stream, ip, port, wait, deadline)) co_return out;

  const std::string payload = socket_request_bytes(command);
  error_code ec;
  stream.expires_at(operation_expiry(wait, deadline));
  co_await asio::async_write(stream, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.delivery = Delivery::not_sent;
    co_return out;
  }

  std::string reply;
  bool over_cap = false;
  for (;;) {
    const std::size_t before = reply.size();
    reply.resize(before + READ_CHUNK);
    stream.expires_at(operation_expiry(wait, deadline));
    const std::size_t got = co_await stream.async_read_some(asio::buffer(reply.data() + before, READ_CHUNK),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    reply.resize(before + got);
    if (reply.size() > MAX_SOCKET_REPLY) {
      over_cap = true;
      break;
    }
    if (ec) break;  // end of stream, reset, time-out or deadline: what arrived is the reply
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();

  if (reply.empty()) {
    out.delivery = Delivery::no_reply;
    co_return out;
  }
  out.delivery = Delivery::replied;
  if (!over_cap) out.reply = parse_socket_reply(reply);
  co_return out;
}

ReplyStatus reply_status(const Json& reply) {
  ReplyStatus out;
  if (!reply.is_object()) return out;
  auto text = [](const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.is_null() ? std::string() : dump_json(v);
  };
  auto it = reply.find("STATUS");
  if (it == reply.end()) return out;
  if (it->is_array() && !it->empty() && (*it)[0].is_object()) {
    const Json& row = (*it)[0];
    out.code = row.contains("STATUS") ? text(row["STATUS"]) : "";
    out.msg = row.contains("Msg") ? text(row["Msg"]) : "";
  } else if (it->is_string()) {
    out.code = it->get<std::string>();
    out.msg = reply.contains("Msg") ? text(reply["Msg"]) : "";
  }
  return out;
}

}  // namespace korvane::miners
