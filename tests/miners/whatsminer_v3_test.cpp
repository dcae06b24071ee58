// Whatsminer API v3 framing: the pure frame reader, then the same cases on the wire against
// simulated machines (127.111.1.x) that send a heartbeat first, announce a reply past the
// cap, stop half-way or never answer.
#include "miners/whatsminer_v3.hpp"

#include "../braiins/loopback_peers.hpp"
#include "minersim/fleet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::miners {
namespace {

using korvane::testing::run_task;

std::string le32(std::uint32_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out;
}

TEST(V3Framing, FramesHeartbeatsAndRefusals) {
  const std::string body = R"({"code":0})";
  struct Case {
    const char* what;
    std::string buffer;
    std::size_t cap;
    V3FrameKind kind;
    std::size_t consumed;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"whole frame", le32(10) + body, V3_REPLY_CAP, V3FrameKind::frame, 14, body},
      {"frame followed by more", le32(10) + body + "xyz", V3_REPLY_CAP, V3FrameKind::frame, 14, body},
      {"heartbeat", le32(0) + le32(10) + body, V3_REPLY_CAP, V3FrameKind::heartbeat, 4, ""},
      {"length not yet whole", std::string("\x0a\x00", 2), V3_REPLY_CAP, V3FrameKind::incomplete, 0, ""},
      {"short body", le32(10) + body.substr(0, 6), V3_REPLY_CAP, V3FrameKind::incomplete, 0, ""},
      {"exactly the cap", le32(10) + body, 10, V3FrameKind::frame, 14, body},
      {"past the cap", le32(11) + body + "!", 10, V3FrameKind::oversized, 0, ""},
      {"huge length", std::string("\xff\xff\xff\xff", 4), V3_REPLY_CAP, V3FrameKind::oversized, 0, ""},
      {"empty", "", V3_REPLY_CAP, V3FrameKind::incomplete, 0, ""},
  };
  for (const auto& c : cases) {
    const V3Frame f = next_v3_frame(c.buffer, c.cap);
    EXPECT_EQ(f.kind, c.kind) << c.what;
    EXPECT_EQ(f.consumed, c.consumed) << c.what;
    EXPECT_EQ(std::string(f.body), c.body) << c.what;
  }
}

TEST(V3Framing, RequestIsLittleEndianLengthThenCompactJson) {
  const std::string frame = v3_frame(Json{{"cmd", "get.device.info"}});
  const std::string json = R"({"cmd":"get.device.info"})";
  EXPECT_EQ(frame, le32(static_cast<std::uint32_t>(json.size())) + json);
  const V3Frame back = next_v3_frame(frame);
  EXPECT_EQ(back.kind, V3FrameKind::frame);
  EXPECT_EQ(std::string(back.body), json);
}

// ---- on the wire ---------------------------------------------------------------------------

std::vector<minersim::SimMachine> machines() {
  std::vector<minersim::SimMachine> out;
  for (const auto& [ip, behaviour] : std::vector<std::pair<std::string, std::string>>{
           {"127.111.1.1", "answer"}, {"127.111.1.2", "heartbeat"}, {"127.111.1.3", "oversize"},
           {"127.111.1.4", "short"}, {"127.111.1.5", "hang"}}) {
    const Json m = {{"ip", ip}, {"type", "whatsminer"}, {"socket_api", false}, {"web_panel", false},
                    {"api_v3", true}, {"v3_behaviour", behaviour}};
    for (auto& sim : minersim::machines_from_json(m)) out.push_back(std::move(sim));
  }
  return out;
}

class V3Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runner_ = new minersim::FleetRunner(machines()); }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static Json call(const std::string& ip, double timeout_s = 2.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    return run_task(v3_call(ip, WHATSMINER_V3_PORT, Json{{"cmd", "get.device.info"}}, timeout_s, deadline));
  }
  static minersim::FleetRunner* runner_;
};
minersim::FleetRunner* V3Wire::runner_ = nullptr;

TEST_F(V3Wire, AReplyIsReadAndAHeartbeatBeforeItIsSkipped) {
  for (const char* ip : {"127.111.1.1", "127.111.1.2"}) {
    const Json reply = call(ip);
    EXPECT_EQ(reply["code"], 0) << ip;
    EXPECT_EQ(reply["msg"]["miner"]["type"], "WhatsMiner M30S+") << ip;
  }
}

TEST_F(V3Wire, OversizedShortAndMissingRepliesGiveNothing) {
  EXPECT_TRUE(call("127.111.1.3").is_null()) << "a length past the cap is refused without reading it";
  EXPECT_TRUE(call("127.111.1.4").is_null()) << "the peer closed before the announced length";
  EXPECT_TRUE(call("127.111.1.5", 0.3).is_null()) << "no answer within the time-out";
  EXPECT_TRUE(call("127.111.1.9", 0.3).is_null()) << "nothing listening";
}

TEST_F(V3Wire, TheRouteGivesNothingWhenTheSummaryDoesNotAnswer) {
  EXPECT_FALSE(run_task(whatsminer_v3_route("W", "127.111.1.4", 0.5)));
  const auto record = run_task(whatsminer_v3_route("W", "127.111.1.2", 2.0));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["source"], "whatsminer_v3");
}

TEST_F(V3Wire, AnEarlierMachineDeadlineEndsTheRoute) {
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(run_task(whatsminer_v3_route("W", "127.111.1.1", 2.0, past)));
}

}  // namespace
}  // namespace korvane::miners
