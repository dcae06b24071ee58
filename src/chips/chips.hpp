// Chip-level readings: one common snapshot ({"v":1, "source", "fields", "boards",
// "read_at"}) built from three sources — the VNish HTTP API (/api/v1/chains), the
// Whatsminer LuCI panel's miner log (plus the socket API's devs/devdetails for board
// models) and the Avalon socket command "estats". Values a machine does not report are
// null, never an invented zero. read_chips (declared in miners/stages.hpp) reads each
// address at most once every CHIP_TTL seconds; the parsers here are pure functions.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::chips {

inline constexpr double CHIP_TTL = 120.0;            // seconds between two reads of an address
inline constexpr double CHIP_TIMEOUT = 8.0;          // HTTP clients and the estats exchange
inline constexpr double BOARD_INFO_TIMEOUT = 5.0;    // devs / devdetails of the Whatsminer path
inline constexpr std::size_t MAX_CHIP_ANSWER = 2'000'000;  // bytes of one socket answer

// The chip fields each source provides, in order: {"vnish": [...], "luci": [...], "estats": [...]}.
const Json& FIELDS();

// ---- parsers (pure, never throw) ------------------------------------------------------
// Snapshot (without read_at) from the JSON answer of /api/v1/chains; nullopt when no chain
// reports chips or a chip id is not an integer.
std::optional<Json> parse_vnish_chains(const Json& answer);
// Adds `model` to the boards named by the answer of /api/v1/chains/factory-info.
void attach_factory_info(Json& snapshot, const Json& answer);

// The content of the page's <textarea id="syslog">, character references decoded; "" when
// there is none.
std::string extract_syslog(std::string_view html);
// Snapshot (without read_at) from the LuCI miner log; nullopt when no board has chips.
std::optional<Json> parse_btminer_log(std::string_view text);
// Adds `model` (from devdetails) and `chip` (from devs) to the boards of their slots.
void attach_whatsminer_boards(Json& snapshot, const Json& devs, const Json& devdetails);

// Snapshot (without read_at) from the "estats" answer of an Avalon; nullopt without boards.
std::optional<Json> parse_avalon_estats(const Json& answer);

// HTML character references (named, decimal and hexadecimal) replaced by their UTF-8 text.
std::string decode_html_entities(std::string_view text);

// ---- readers ----------------------------------------------------------------------------
// Each gives a snapshot or nullopt. read_avalon_chips and socket_api_json throw on transport
// failures and invalid answers; the others end every failure in nullopt. None reads past
// the deadline.
awaitable<std::optional<Json>> read_vnish_chips(std::string address, Deadline deadline = NO_DEADLINE);
awaitable<std::optional<Json>> read_whatsminer_chips(std::string address, int port, Deadline deadline = NO_DEADLINE);
awaitable<std::optional<Json>> read_avalon_chips(std::string address, int port, Deadline deadline = NO_DEADLINE);
// One socket API command; the parsed answer. Throws std::runtime_error on a connection
// failure, a time-out, an answer over MAX_CHIP_ANSWER bytes or one that is not JSON.
awaitable<Json> socket_api_json(std::string address, int port, std::string command, double timeout_s = CHIP_TIMEOUT,
                                Deadline deadline = NO_DEADLINE);

// ---- process-wide state -----------------------------------------------------------------
// Clock of the last-read table, seconds since the epoch; an empty function restores the
// system clock.
void set_chip_clock(std::function<double()> clock);
// Time of the last completed read attempt of an address, if any.
std::optional<double> chip_last_read(const std::string& address);

// Ports of the machines' web panels (80 and 443); changed only by tests that serve the
// panels from unprivileged loopback ports.
struct ChipWebPorts {
  int http = 80;
  int https = 443;
};
void set_chip_web_ports(ChipWebPorts ports);

}  // namespace korvane::chips
