#include "asio_reference.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace korvane::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One machine's exchanges, one after another: connect, send the request, read until the
// peer closes.
asio::awaitable<void> exchanges(const FloorMachine& machine, FloorFigures& figures) {
  const auto executor = co_await asio::this_coro::executor;
  std::array<char, 4096> chunk;
  for (const FloorExchange& x : machine) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    const tcp::endpoint peer(asio::ip::make_address(x.ip), static_cast<unsigned short>(x.port));
    co_await socket.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ++figures.refused;
      continue;
    }
    ++figures.connected;
    co_await asio::async_write(socket, asio::buffer(x.request), asio::redirect_error(asio::use_awaitable, ec));
    bool got_bytes = false;
    while (!ec) {
      const std::size_t got =
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      got_bytes = got_bytes || got > 0;
      figures.bytes += got;
    }
    if (got_bytes) ++figures.replies;
  }
}

}  // namespace

FloorFigures run_asio_reference(const std::vector<FloorMachine>& machines) {
  FloorFigures figures;
  asio::io_context io(1);
  for (const FloorMachine& machine : machines) asio::co_spawn(io, exchanges(machine, figures), asio::detached);
  io.run();
  return figures;
}

}  // namespace korvane::bench
