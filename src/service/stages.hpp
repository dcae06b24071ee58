// Cycle stages supplied by later modules: the pending cloud command and the relay task.
#pragma once

#include "core/net.hpp"
#include "service/cycle.hpp"

#include <functional>
#include <memory>
#include <string>

namespace korvane::service {
// Fetches and handles at most one pending command (service/commands.hpp). Parameters are
// taken by value: the coroutine may outlive its caller's temporaries.
awaitable<void> handle_pending_command(HttpClient& client, std::string commands_url, HttpHeaders headers,
                                       std::string firmware_url, std::string token);
// Keeps the relay connection while the state says remote access is on; reports each
// state change through status. Returns once the state is stopped.
awaitable<void> relay_task(std::shared_ptr<TunnelState> state, std::function<void(const std::string&)> status);
}  // namespace korvane::service
