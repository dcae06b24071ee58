// The collection cycle: fetch the farm's configuration, handle the pending command, read
// every machine at once, post the readings; then sleep for the interval and repeat. A
// failed metrics POST is printed (once per cycle); with `verbose`, every cycle prints one
// line of figures.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <boost/asio/detail/concurrency_hint.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::service {

// The farm's machine list as the relay holds it: shared and never changed in place, so
// that the relay reading its state every turn copies no list.
using MinerList = std::shared_ptr<const Json>;
// The list as a MinerList; anything but an array is an empty list.
MinerList share_miners(Json miners);

// What the relay task reads on every turn; written by the cycle on the same event loop.
struct TunnelState {
  bool enabled = false;
  std::string relay_url;
  std::string token;
  MinerList miners = share_miners(Json::array());
  bool stopped = false;
  std::string version;
};

// Called after every cycle with the machine list, the cycle's records and the metrics
// POST's failure text (nullopt when the report was accepted or not sent).
using CycleObserver =
    std::function<void(const Json& miners, const Json& records, const std::optional<std::string>& send_error)>;

// What a cycle's metrics POST came to.
struct PostOutcome {
  std::size_t bytes = 0;             // the body's size
  int status = 0;                    // the cloud's status; 0 when no answer came
  std::optional<std::string> error;  // failure text (token removed); nullopt when accepted
};

// One cycle in figures: the --verbose line and measurements read it.
struct CycleSummary {
  std::string time;                 // local time of the cycle's end, HH:MM:SS
  std::size_t machines_read = 0;
  std::size_t machines_online = 0;
  std::optional<PostOutcome> post;  // nullopt when nothing was posted (empty list)
};

struct RunOptions {
  int max_cycles = 0;                               // 0 runs until cancelled
  std::optional<std::chrono::milliseconds> pause;  // replaces the config's interval (tests)
  bool verbose = false;                             // prints one summary line per cycle
  std::function<void(const CycleSummary&)> on_summary;  // called after every cycle
};

// How the event loop that runs the cycle is made: one thread runs it, and only that thread
// uses its sockets and timers, so their operations take no locks. Other threads may still
// post work to the loop.
inline constexpr int ONE_THREAD_LOOP = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;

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

// A report as the text posted. Room for the usual size of its records is made at the start,
// so that a large farm's report is not copied again and again as it is written.
std::string report_text(const Json& report);

// Posts a report's body (a dumped make_metrics_report): its size, the status and, unless
// accepted, the failure text ("HTTP 413", or the transport error), secret removed.
awaitable<PostOutcome> post_metrics(HttpClient& client, std::string api_url, HttpHeaders headers, std::string body,
                                    std::string secret = {});

// The --verbose line of a cycle, in the current language.
// The local time of day as HH:MM:SS, as the cycle's lines and the window show it.
std::string local_clock_text();
std::string summary_line(const CycleSummary& summary);
// The printed line of a failed metrics POST, in the current language.
std::string send_failure_line(std::string_view error);

// Reads every machine of the list at the same time; records keep the list's order. The
// list is read where it lies: await the reading at once.
awaitable<Json> poll_all(const Json& miners);

}  // namespace korvane::service
