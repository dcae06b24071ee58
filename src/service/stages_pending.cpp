// Placeholder until the relay connection lands: the cycle runs without that stage.
#include "service/stages.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::service {
awaitable<void> relay_task(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)>) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->stopped) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
}  // namespace korvane::service
