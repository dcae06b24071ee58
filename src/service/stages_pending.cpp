// Placeholders until command processing and the relay connection land: the cycle runs
// without those stages.
#include "service/stages.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::service {
awaitable<void> handle_pending_command(HttpClient&, const std::string&, const HttpHeaders&, const std::string&,
                                       const std::string&) {
  co_return;
}

awaitable<void> relay_task(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)>) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->stopped) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
}  // namespace korvane::service
