// Control actions the cloud can ask for on one machine: pool change (Braiins OS through
// GraphQL, every other machine through the VNish HTTP API), reboot and stop mining over
// the socket API, power profile (Avalon work mode) and thermal preset. Every action
// returns a CommandResult and never throws; the result never carries credentials.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <map>
#include <string>
#include <string_view>

namespace korvane::miners {

// One machine's answer to one action. Serialised as miner_id, name, success, message.
struct CommandResult {
  Json miner_id;  // the entry's `id` unchanged, null when it has none
  std::string name;
  bool success = false;
  std::string message;

  Json to_json() const;
};

// Name shown in results: the entry's `name`, else its `ip`, else "Máquina".
std::string result_name(const Json& entry);
// A result for entry with success false and an empty message.
CommandResult make_result(const Json& entry);

// Power profiles by family. Whatsminer profiles are kept for reference only: the
// privileged API they need is not spoken here, so no action sends them.
extern const std::map<std::string, std::string, std::less<>> WHATSMINER_PROFILES;
extern const std::map<std::string, int, std::less<>> AVALON_WORKMODE;

// ---- socket delivery ----------------------------------------------------------------
// How far a socket command got: the difference between "nothing listens there" and "it
// took the command and closed (or went silent) without answering" matters for a restart.
enum class Delivery {
  not_connected,  // refused, unreachable, invalid address, connect time-out
  not_sent,       // connected, but the request could not be written
  no_reply,       // sent; the peer closed without a byte or stayed silent until the time-out
  replied,        // sent and some reply bytes arrived
};

struct SocketOutcome {
  Delivery delivery = Delivery::not_connected;
  Json reply;  // the parsed reply when replied (null when it was not JSON)
};

// Sends one command ({"command": text}) and reads the reply until the peer closes.
awaitable<SocketOutcome> deliver_command(std::string ip, int port, std::string command,
                                         double timeout_s = SOCKET_TIMEOUT);

// The STATUS letter of a socket reply ("S", "I", "W", "E", "F"; "" when there is none)
// and its Msg. Handles both the list form and the Whatsminer flat form.
struct ReplyStatus {
  std::string code;
  std::string msg;
};
ReplyStatus reply_status(const Json& reply);

// ---- actions ------------------------------------------------------------------------
// Pool change: up to 3 pools (url, worker or user, password).
awaitable<CommandResult> apply_pool_config(Json entry, Json credentials, Json pools);
// Socket "restart". Credentials are accepted and not used.
awaitable<CommandResult> reboot_miner(Json entry, Json credentials = nullptr);
// Socket "ascdisable|0": mining stops, the machine keeps its power. Credentials unused.
awaitable<CommandResult> stop_mining_miner(Json entry, Json credentials = nullptr);
// Power profile: Avalon work mode via "ascset|0,workmode,N"; other families refused.
awaitable<CommandResult> set_profile_miner(Json entry, Json credentials, std::string profile);
// Thermal preset (params' `mode`, "reduce" when absent): no family supports it yet.
awaitable<CommandResult> set_preset_miner(Json entry, Json credentials, Json params);

}  // namespace korvane::miners
