// LAN neighbour (ARP) table: IPv4 text -> normalised MAC, as an ordered JSON object in the
// order the lines were read, and the cycle steps that use it: following machines whose
// address changed (refresh_ips), attaching MACs to readings (attach_macs) and to devices
// about to be registered (fill_macs). Reading the table never fails its caller: every
// failure gives an empty table.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::miners {

// Longest time the table command ("ip neigh show", "arp -a") may run, in seconds.
inline constexpr double NEIGHBOR_TIMEOUT = 3.0;

// Every line holding both an IPv4 address and a MAC (Windows "arp -a", /proc/net/arp,
// "ip neigh", BSD "arp -an") gives table[ip] = normalised MAC; broadcast and all-zero MACs
// are left out; a later line for the same address wins.
Json parse_neighbor_macs(std::string_view text);

// The text of /proc/net/arp; "" when it cannot be read.
std::string proc_net_arp_text();

// Where a table read takes its text from. The system's sources by default; tests supply
// their own.
struct NeighborSources {
  bool windows = false;
  std::function<std::string()> proc_net_arp;
  std::function<bool(const std::string& program)> on_path;
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args,
                                           double timeout_s)>
      run;
};
NeighborSources system_neighbor_sources();
// The sources every read without explicit sources uses (the system's until replaced);
// tests replace them to watch or script the reads.
void set_neighbor_sources(NeighborSources sources);
void reset_neighbor_sources();

// Blocking read (with the sources in force): /proc/net/arp when it lists anyone, else the output of "ip neigh show"
// (or "arp -a" when there is no "ip"); on Windows "arp -a". A command that cannot start or
// outlives NEIGHBOR_TIMEOUT gives {}.
Json neighbor_table_sync();
Json neighbor_table_sync(const NeighborSources& sources);

// The blocking read on a worker thread, resumed on the caller's executor; any failure
// gives {}.
awaitable<Json> neighbor_table();

// Entries of `table` whose address is one of the non-empty texts of `ips` (a JSON list), in
// table order. The overload without a table reads it, unless no address is wanted.
Json macs_for(const Json& ips, const Json& table);
awaitable<Json> macs_for(Json ips);

// The machine list, same length and order: an entry whose MAC is in the table under
// another address gets that address (the first address in table order when the MAC has
// several); every other entry is kept as it is. The overload without a table reads it,
// unless the list is empty.
Json refresh_ips(Json miners, const Json& table);
awaitable<Json> refresh_ips(Json miners);

// The records, each online one whose address is in the table given the table's MAC
// (replacing the configured one). The overload without a table reads it.
Json attach_macs(Json records, const Json& table);
awaitable<Json> attach_macs(Json records);

// Devices about to be registered: each object whose `ip` is in the table gets `mac`.
// The overload without a table reads it (blocking, at most about NEIGHBOR_TIMEOUT).
Json fill_macs(Json devices, const Json& table);
Json fill_macs(Json devices);

}  // namespace korvane::miners
