// The CPU floor of a collection cycle: a bare epoll client that makes the same TCP exchanges
// as the agent (connect, send the request, read until the peer closes, close), every machine
// at once and each machine's exchanges one after another, and parses nothing (TLS exchanges
// only decrypt). What the agent
// spends above this is its own overhead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::bench {

struct FloorExchange {
  std::string ip;
  int port = 0;
  std::string request;  // sent whole once connected; a refused connection just moves on
  bool tls = false;     // a TLS handshake (no certificate check) before the request
};

using FloorMachine = std::vector<FloorExchange>;

struct FloorFigures {
  std::size_t connected = 0;  // exchanges whose connection was accepted
  std::size_t refused = 0;    // refused or failed connections
  std::size_t replies = 0;    // exchanges that received at least one byte before the close
  std::uint64_t bytes = 0;    // reply bytes received
  bool timed_out = false;     // some exchange was still open at the deadline
};

FloorFigures run_floor(const std::vector<FloorMachine>& machines, double deadline_s);

}  // namespace korvane::bench
