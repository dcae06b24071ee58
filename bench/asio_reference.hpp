// A second reference for a cycle of plain TCP exchanges: the same exchanges as the floor,
// made by Boost.Asio C++20 coroutines (one per machine, every machine at once), which parse
// nothing and keep no time-outs: what the exchanges cost through asio's own sockets, which
// the agent's socket exchanges on POSIX systems no longer wait through.
#pragma once

#include "floor_client.hpp"

#include <vector>

namespace korvane::bench {

// TLS exchanges are not supported: the plan must be plain TCP.
FloorFigures run_asio_reference(const std::vector<FloorMachine>& machines);

}  // namespace korvane::bench
