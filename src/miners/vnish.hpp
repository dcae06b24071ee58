// Antminers running VNish: the reader of the firmware's /api/v1/summary document and the
// web route that the poll dispatcher tries before the socket API (summary over HTTP,
// controller platform from /api/v1/info, uptime and pools completed over port 4028).
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::miners {

// A summary document whose members have a shape no VNish firmware sends (for example a
// "cooling" that is not an object, or "chains" that is not a list).
class VnishShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The finalised record of a VNish summary document (type "antminer", the given port,
// always a "pools" list). Empty members read as absent; a non-empty "cooling", "system"
// or "system_info" that is not an object, or a non-empty "chains", "fans" or "pools" that
// is not a list, throws VnishShapeError. A "miner" that is not an object reads as {}.
Json parse_antminer_vnish(const std::string& name, const std::string& ip, int port, const Json& summary_doc);

// The web route (declared with the other dispatcher stages in miners/stages.hpp):
// awaitable<std::optional<Json>> vnish_stage(std::string name, std::string ip, int port);

}  // namespace korvane::miners
