// The collection cycle: fetch the farm's configuration, handle the pending command, read
// every machine at once, post the readings; then sleep for the interval and repeat.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane::service {

// What the relay task reads on every turn; written by the cycle on the same event loop.
struct TunnelState {
  bool enabled = false;
  std::string relay_url;
  std::string token;
  Json miners = Json::array();
  bool stopped = false;
  std::string version;
};

// Called after every cycle with the machine list, the cycle's records and the metrics
// POST's failure text (nullopt when the report was accepted or not sent).
using CycleObserver =
    std::function<void(const Json& miners, const Json& records, const std::optional<std::string>& send_error)>;

struct RunOptions {
  int max_cycles = 0;                               // 0 runs until cancelled
  std::optional<std::chrono::milliseconds> pause;  // replaces the config's interval (tests)
};

// Runs the cycle with the given AgentConfig until cancelled (or max_cycles cycles).
awaitable<void> run(Json config, CycleObserver on_cycle = {}, RunOptions options = {});

// Coroutine parameters are taken by value: a coroutine may run after its caller's
// temporaries are gone.

// One config fetch: the response's `miners` array, or nullopt (failure, or no list).
// Updates the TunnelState when one is given. Prints failures.
awaitable<std::optional<Json>> fetch_remote_miners(HttpClient& client, std::string config_url,
                                                   HttpHeaders headers, TunnelState* state = nullptr,
                                                   std::string secret = {});

// The metrics report body for the given records, stamped now.
Json make_metrics_report(Json records);

// Posts the report; nullopt when accepted, else the failure text (secret removed).
awaitable<std::optional<std::string>> post_metrics(HttpClient& client, std::string api_url,
                                                   HttpHeaders headers, Json records,
                                                   std::string secret = {});

// Reads every machine of the list at the same time; records keep the list's order.
awaitable<Json> poll_all(Json miners);

}  // namespace korvane::service
