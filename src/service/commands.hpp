// The cloud's pending command: fetch it from the commands URL, run its action on every
// machine it names at the same time, post one result per machine back. Firmware commands
// become background jobs that answer for themselves. The headless agent contains every
// failure of the step; the window-side collector runs the same step with its own options.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"
#include "miners/control.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::service {

struct CommandStepOptions {
  // true (headless agent): a firmware command starts a background job.
  // false (window side): firmware commands are neither run nor answered.
  bool run_firmware = true;
  // true (headless agent): every failure is printed as "Erro ao processar comando
  // remoto: {error}" and the step returns. false (window side): a transport failure or an
  // error status of the cloud is ignored silently, and any other failure (a body that is
  // not JSON, a malformed command) is thrown as CommandStepError.
  bool contain_failures = true;
};

inline constexpr CommandStepOptions HEADLESS_COMMAND_STEP{true, true};
inline constexpr CommandStepOptions WINDOW_COMMAND_STEP{false, false};

// A malformed answer of the commands endpoint; what() has no secret.
class CommandStepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the action of a non-firmware command on every entry of its `miners` at the same
// time and returns the CommandReply {command_id, results}, results in the entries' order.
// nullopt for an unknown kind (and for "firmware"). Throws CommandStepError when
// `miners` is neither empty nor a list.
awaitable<std::optional<Json>> run_command_actions(Json command);

// Fetches and handles at most one pending command (see CommandStepOptions for failures).
awaitable<void> process_command(HttpClient& client, std::string commands_url, HttpHeaders headers,
                                std::string firmware_url, std::string token,
                                CommandStepOptions options = HEADLESS_COMMAND_STEP);

// Starts task on ex without waiting for it and keeps count of it until it ends.
void spawn_tracked(asio::any_io_executor ex, awaitable<void> task);
// Tasks started by spawn_tracked that have not ended yet.
std::size_t background_task_count();

}  // namespace korvane::service
