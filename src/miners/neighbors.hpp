// LAN neighbour (ARP) table: IPv4 text -> normalised MAC, as an ordered JSON object, and
// the two cycle steps that use it (following moved machines, attaching MACs to readings).
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

namespace korvane::miners {
// Reads the system's neighbour table on a worker thread; any failure gives {}.
awaitable<Json> neighbor_table();
// A new machine list with each entry moved to the address its MAC now has.
Json refresh_ips(const Json& miners, const Json& table);
// The records, online ones given the table's MAC for their address.
Json attach_macs(Json records, const Json& table);
}  // namespace korvane::miners
