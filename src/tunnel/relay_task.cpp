// The collection cycle's relay stage: the relay connection with its production settings.
#include "service/stages.hpp"
#include "tunnel/tunnel.hpp"

namespace korvane::service {
awaitable<void> relay_task(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)> status) {
  co_await tunnel::run_relay(std::move(state), std::move(status));
}
}  // namespace korvane::service
