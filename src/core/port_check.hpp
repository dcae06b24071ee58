// Whether a TCP port accepts a connection within a short time: the quick look taken before
// a longer exchange with a machine that may be silent.
#pragma once

#include "core/net.hpp"

#include <string>

namespace korvane {

// Connects and closes at once; false on refusal, time-out or anything that is not an address.
awaitable<bool> port_accepts_within(std::string ip, int port, double timeout_s, Deadline deadline = NO_DEADLINE);

}  // namespace korvane
