// The exchanges' epoll set: the ways a wait ends without its socket becoming ready (what
// becomes ready is covered by the socket exchange's tests, which wait through it).
#include "core/socket_readiness.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Opens the socket listening on a loopback port: it stays unready until a peer connects.
bool open_listening(PolledSocket& socket) {
  if (socket.open(AF_INET)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(socket.handle(), 1) == 0;
}

// Runs the loop until the wait ends, or for two seconds.
std::optional<std::uint32_t> events_ending_wait(asio::io_context& loop, PolledSocket& socket, std::uint32_t events) {
  std::optional<std::uint32_t> ended;
  asio::co_spawn(
      loop, [&]() -> awaitable<void> { ended = co_await socket.wait(events); }, asio::detached);
  loop.run_for(2s);
  return ended;
}

TEST(ReadinessSet, AWaitEndsWithNoEventsWhenItsSocketCannotBeWatchedOrIsClosed) {
  asio::io_context loop;
  ReadinessSet& set = ReadinessSet::of(loop.get_executor());

  PolledSocket never_opened(set);
  EXPECT_EQ(events_ending_wait(loop, never_opened, EPOLLIN), 0u) << "a socket the set refuses";

  // Nobody connects to the listening socket: only closing it ends the wait.
  PolledSocket closed_meanwhile(set);
  ASSERT_TRUE(open_listening(closed_meanwhile));
  asio::steady_timer closer(loop, 50ms);
  closer.async_wait([&](const boost::system::error_code&) { closed_meanwhile.close(); });
  loop.restart();
  EXPECT_EQ(events_ending_wait(loop, closed_meanwhile, EPOLLIN), 0u) << "a socket closed during the wait";
  EXPECT_FALSE(closed_meanwhile.is_open());
}

TEST(ReadinessSet, ClosingTheLoopAbandonsTheWaitsUnderWay) {
  // The waiting coroutine owns its socket; the sanitizers check that both go with the loop.
  auto loop = std::make_unique<asio::io_context>();
  bool resumed = false;
  asio::co_spawn(
      *loop,
      [&resumed]() -> awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        PolledSocket listener(ReadinessSet::of(executor));
        if (!open_listening(listener)) co_return;
        co_await listener.wait(EPOLLIN);
        resumed = true;
      },
      asio::detached);
  loop->run_for(20ms);
  loop.reset();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace korvane
