// Stages of the poll dispatcher supplied by the firmware-specific modules: the VNish web
// route, the Braiins OS route, the fallback routes of current firmware and the chip-level
// snapshot.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvane::miners {
// A record when the machine's web API on port 80 answers as VNish; nullopt otherwise.
// Never throws: any failure means "not VNish" and the socket route follows. Every stage
// ends its reads by the machine's deadline.
awaitable<std::optional<Json>> vnish_stage(std::string name, std::string ip, int port, Deadline deadline = NO_DEADLINE);

// Fallbacks for a machine whose socket summary gave no answer; nullopt when the fallback
// interface gives nothing either. A port that does not accept within FALLBACK_PORT_CHECK
// seconds is not read any further, so a silent machine costs little more. Never throw.
inline constexpr double FALLBACK_PORT_CHECK = 1.0;
// Stock Antminer web pages behind Digest with the configured machine login (antminer_web.hpp).
awaitable<std::optional<Json>> antminer_web_stage(std::string name, std::string ip, Deadline deadline);
// Whatsminer API v3 on port 4433 (whatsminer_v3.hpp).
awaitable<std::optional<Json>> whatsminer_v3_stage(std::string name, std::string ip, Deadline deadline);
}  // namespace korvane::miners

namespace korvane::braiins {
// True when a row of the "VERSION" list names BOSer, BOSminer or Braiins. Throws when a
// row is not an object.
bool is_braiins(const Json& version_reply);
// The "version" row members is_braiins reads: the filter the reply is parsed with.
bool is_read_braiins_version_member(std::string_view key);
// The Braiins OS record, from the socket replies already read plus its own reads.
awaitable<Json> braiins_route(std::string name, std::string ip, Json summary, Json pools, Deadline deadline);
}  // namespace korvane::braiins

namespace korvane::chips {
// A chip snapshot for an online record, at most once per CHIP_TTL per address; nullopt
// otherwise. Never throws. Entry and record are read where they lie: await it at once.
awaitable<std::optional<Json>> read_chips(const Json& entry, const Json& record, Deadline deadline = NO_DEADLINE);
}  // namespace korvane::chips
