// The window-side collector: the collection cycle on a thread of its own, reporting every
// outcome as a UiEvent on the window's queue instead of printing it. It merges the cloud's
// machine list into its own (names by id, MAC, IP; new machines by IP; demonstration
// entries dropped), applies the renames the metrics response returns, restarts itself 5 s
// after an unexpected failure, and looks at its stop flag every second.
//
// No window toolkit here: the window drains the queue on its own timer.
#pragma once

#include "core/json.hpp"
#include "service/cycle.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::service {

// A message from the collector thread to the window: {"type": ..., fields by type}.
//   miners_updated {miners, farm_name, server_online: true}
//   metrics        {metrics, message, server_online: true}
//   server_error   {error, server_online: false, message}
//   status         {message}
//   tunnel         {state, message}
using UiEvent = Json;

// Unbounded thread-safe FIFO of UiEvents.
class EventQueue {
 public:
  void push(UiEvent event);
  // Every waiting event, in arrival order, without blocking.
  std::vector<UiEvent> take_all();
  std::optional<UiEvent> try_pop();
  // Waits up to `timeout` for an event (tests).
  std::optional<UiEvent> pop_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<UiEvent> events_;
};

// ---- merge rules (pure) ------------------------------------------------------------
// The entries whose `is_mock` is not true (a missing or non-array list gives []).
Json drop_mock_entries(const Json& miners);
// Names of `local` entries taken from `remote` (lookup by id text, then lower-cased MAC,
// then IP text; a later remote entry wins a shared key; an empty name is no name), then
// every remote entry with an IP that no local entry had before the appends is appended.
Json merge_remote_miners(Json local, const Json& remote);
// Each entry whose IP text is a key of `renames` with a non-empty text takes that name.
Json apply_renames(Json local, const Json& renames);
// A failure as its kind and quoted message: CommandStepError('...').
std::string describe_failure(const std::exception& failure);

// Waits of the collector; tests shorten them.
struct CollectorTimings {
  std::chrono::milliseconds tick{1000};           // one sleep of the pause, between stop checks
  std::chrono::milliseconds restart_wait{5000};   // after a failed loop instance
};

class Collector {
 public:
  // `config`: api_url, agent_token, poll_interval_seconds (30 when missing). The list is
  // copied; the thread is created on start().
  Collector(std::shared_ptr<EventQueue> ui_events, Json config, Json miners, CollectorTimings timings = {});
  // Signals the thread (as stop()) and lets it end by itself.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void start();
  // Sets the stop flag and returns at once.
  void stop();
  // Replaces the machine list from the next step that reads it (null counts as empty).
  void set_miners(Json miners);
  // The relay's view of the collector right now.
  TunnelState tunnel_state() const;
  // True once the thread has ended (tests).
  bool finished() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

// Collector threads that have not ended yet (a stopped collector's thread ends within about
// a second); a program or test may wait for none before it exits.
std::size_t running_collectors();

}  // namespace korvane::service
