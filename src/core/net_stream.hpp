// The connect step shared by the socket-API clients: a time-out as a stream deadline and a
// connection to an IP literal or a resolved host name. Included only by the .cpp files that
// run socket exchanges, to keep Beast out of widely included headers.
#pragma once

#include "core/net.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

namespace korvane {

// seconds as a stream deadline; zero for a non-positive or invalid value, at most one day.
std::chrono::steady_clock::duration socket_wait(double seconds);

// Connects within wait; a host name is resolved first (without a time-out of its own). An
// empty host or a failed resolution is a failed connection.
awaitable<bool> connect_within(boost::beast::tcp_stream& stream, std::string host, int port,
                               std::chrono::steady_clock::duration wait);

}  // namespace korvane
