// Whatsminers with firmware from May 2024 on answer API v3 on TCP 4433: JSON requests and
// replies, each framed by its length as 4 bytes little-endian; get.* commands need no
// password. This is the Whatsminer route when the socket summary on 4028 gives no answer:
// get.miner.status (summary, pools, edevs) and get.device.info become the same normalised
// record as the socket reader's, with `source` "whatsminer_v3".
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::miners {

inline constexpr int WHATSMINER_V3_PORT = 4433;
inline constexpr std::size_t V3_REPLY_CAP = 1'000'000;  // a longer announced reply is refused
inline constexpr const char* SOURCE_WHATSMINER_V3 = "whatsminer_v3";

// ---- framing (pure) -------------------------------------------------------------------
// One message (request or reply) framed: its length as 4 bytes little-endian, then the
// compact JSON text.
std::string v3_frame(const Json& message);

enum class V3FrameKind {
  incomplete,  // more bytes are needed
  heartbeat,   // a zero length: the peer keeps the connection alive; skip `consumed` bytes
  frame,       // `body` holds one whole reply
  oversized,   // the announced length is past the cap: the reply is refused
};
struct V3Frame {
  V3FrameKind kind = V3FrameKind::incomplete;
  std::size_t consumed = 0;  // bytes of the buffer this frame (or heartbeat) takes
  std::string_view body;     // into the buffer
};
// The first frame at the start of buffer.
V3Frame next_v3_frame(std::string_view buffer, std::size_t cap = V3_REPLY_CAP);

// ---- reader (pure) ----------------------------------------------------------------------
// The record from the replies of get.miner.status with summary, pools and edevs (one reply
// may carry several sections) and of get.device.info; any reply may be null. The record's
// port is the API v3 port; model from miner.type, MAC from network.mac.
Json parse_whatsminer_v3(const std::string& name, const std::string& ip, const Json& summary_reply,
                         const Json& pools_reply, const Json& edevs_reply, const Json& device_info_reply);

// ---- transport ----------------------------------------------------------------------------
// One command on its own connection: the frame sent, heartbeats skipped, one reply frame
// read and parsed. Every operation waits at most timeout_s and the whole call ends by
// `deadline`. null on refusal, time-out, a short read, an oversized or unparsable reply.
awaitable<Json> v3_call(std::string ip, int port, Json request, double timeout_s, Deadline deadline);

// The route: nullopt when get.miner.status summary gives no answer; else the record. The
// whole route ends within three time-outs, or by machine_deadline when that is earlier.
awaitable<std::optional<Json>> whatsminer_v3_route(std::string name, std::string ip, double timeout_s = SOCKET_TIMEOUT,
                                                   Deadline machine_deadline = NO_DEADLINE,
                                                   int port = WHATSMINER_V3_PORT);

}  // namespace korvane::miners
