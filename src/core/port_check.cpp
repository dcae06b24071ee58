#include "core/port_check.hpp"

#include "core/net_stream.hpp"

#include <boost/asio/this_coro.hpp>

namespace korvane {

awaitable<bool> port_accepts_within(std::string ip, int port, double timeout_s, Deadline deadline) {
  try {
    if (port <= 0 || port > 65535) co_return false;
    boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
    const bool open = co_await connect_within(stream, ip, port, socket_wait(timeout_s), deadline);
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.close();
    co_return open;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace korvane
