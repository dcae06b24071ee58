// The Braiins OS public REST API: golden records from the 25.07 and 26.04 captures, and the
// token's life on a simulated machine (127.112.0.x): kept across polls, replaced once when
// the machine refuses it, and a machine that refuses every configured pair.
#include "braiins/public_api.hpp"

#include "../miners/golden_helpers.hpp"
#include "loopback_peers.hpp"
#include "minersim/fleet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::braiins {
namespace {

using korvane::testing::expect_golden;
using korvane::testing::fixture_json;
using korvane::testing::run_task;

Json rest(const std::string& file) { return fixture_json("braiins/" + file); }

TEST(PublicApiReader, GoldenRecordOfAnS19xpOn2507) {
  const Json record = parse_braiins_public_api(
      "S19XP", "10.0.0.19", rest("s19xp-bos25.07-rest-miner_stats.json"), rest("s19xp-bos25.07-rest-miner_details.json"),
      rest("s19xp-bos25.07-rest-miner_hw_hashboards.json"), rest("s19xp-bos25.07-rest-pools.json"),
      rest("s19xp-bos25.07-rest-cooling_state.json"));
  expect_golden(record, "braiins/braiins-rest-s19xp-25.07");
  EXPECT_EQ(record["power_w"], 3137) << "the approximated consumption";
  EXPECT_EQ(record["pool_url"], "stratum+tcp://example.pool.com:3333") << "the active pool";
}

TEST(PublicApiReader, GoldenRecordOfAnS21proOn2604WithDetailsAndHashboardsOnly) {
  const Json record = parse_braiins_public_api("S21PRO", "10.0.0.21", nullptr,
                                               rest("s21pro-bos26.04-rest-miner_details.json"),
                                               rest("s21pro-bos26.04-rest-miner_hw_hashboards.json"), nullptr, nullptr);
  expect_golden(record, "braiins/braiins-rest-s21pro-26.04");
  EXPECT_EQ(record["power_estimated"], true) << "no power stats: estimated from the model";
  EXPECT_EQ(record["cooling_mode"], "immersion") << "no fan speeds read, as the GraphQL reader reports it";
}

TEST(PublicApiReader, PoolChoiceAndUnits) {
  const Json groups = Json::parse(R"({"pool_groups": [{"pools": [
      {"url": "stratum+tcp://a:3333", "user": "u.a", "active": false, "alive": false},
      {"url": "stratum+tcp://b:3333", "user": "u.b", "active": false, "alive": true}]}]})");
  const Json stats = Json::parse(R"({"miner_stats": {"real_hashrate": {"last_5s": {"terahash_per_second": 200.5},
      "last_15m": {"megahash_per_second": 199000000}}}})");
  const Json r = parse_braiins_public_api("B", "10.0.0.2", stats, nullptr, nullptr, groups, nullptr);
  EXPECT_EQ(r["pool_url"], "stratum+tcp://b:3333") << "no active pool: the first alive one";
  EXPECT_EQ(r["pool_status"], "Alive");
  EXPECT_DOUBLE_EQ(r["hashrate_ths"].get<double>(), 200.5);
  EXPECT_DOUBLE_EQ(r["hashrate_avg_ths"].get<double>(), 199.0);
}

// ---- the token on a simulated machine ---------------------------------------------------

std::vector<minersim::SimMachine> machines() {
  std::vector<minersim::SimMachine> out;
  const Json list = Json::array({
      {{"ip", "127.112.0.1"}, {"firmware", "braiins"}, {"rest_api", true}, {"graphql_block", false}},
      {{"ip", "127.112.0.2"}, {"firmware", "braiins"}, {"rest_api", true}, {"rest_token_uses", 2}},
      {{"ip", "127.112.0.3"}, {"firmware", "braiins"}, {"rest_api", true}, {"web_password", "not-configured"}},
  });
  for (const Json& m : list)
    for (auto& sim : minersim::machines_from_json(m)) out.push_back(std::move(sim));
  return out;
}

class PublicApiRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runner_ = new minersim::FleetRunner(machines()); }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override {
    runner_->fleet().clear_received();
    forget_public_api_tokens();
  }
  static std::optional<Json> read(const std::string& ip) {
    return run_task(public_api_route("B", ip, public_api_pairs(settings()), 2.0));
  }
  static long logins(const std::string& ip) {
    const auto log = runner_->fleet().received_http(ip);
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == LOGIN_PATH; });
  }
  static long refusals(const std::string& ip) {
    const auto log = runner_->fleet().received_http(ip);
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.status == 401 && r.path != LOGIN_PATH; });
  }
  static minersim::FleetRunner* runner_;
};
minersim::FleetRunner* PublicApiRoute::runner_ = nullptr;

TEST_F(PublicApiRoute, TheTokenIsKeptAcrossPolls) {
  for (int poll = 0; poll < 3; ++poll) {
    const auto record = read("127.112.0.1");
    ASSERT_TRUE(record) << "poll " << poll;
    EXPECT_EQ((*record)["source"], "braiins_public_api");
  }
  EXPECT_EQ(logins("127.112.0.1"), 1);
  EXPECT_EQ(refusals("127.112.0.1"), 0);
}

TEST_F(PublicApiRoute, AnExpiredTokenIsReplacedOncePerPoll) {
  // Each token serves two reads. A poll: login, stats, details, hashboards refused -> one
  // fresh login, hashboards, pools, cooling refused again -> no second login in this poll,
  // and the refused token is not kept for the next one.
  for (int poll = 0; poll < 2; ++poll) {
    const auto record = read("127.112.0.2");
    ASSERT_TRUE(record) << "poll " << poll;
    EXPECT_EQ((*record)["boards"].size(), 3u) << "the hashboards read after the fresh login";
    EXPECT_EQ((*record)["fans"], Json::array()) << "the cooling read refused a second time";
  }
  EXPECT_EQ(refusals("127.112.0.2"), 4);
  EXPECT_EQ(logins("127.112.0.2"), 4);
}

TEST_F(PublicApiRoute, AMachineThatRefusesEveryConfiguredPairGivesNothing) {
  EXPECT_FALSE(read("127.112.0.3"));
  EXPECT_EQ(logins("127.112.0.3"), static_cast<long>(public_api_pairs(settings()).size()));
  for (const auto& r : runner_->fleet().received_http("127.112.0.3"))
    EXPECT_EQ(r.path, LOGIN_PATH) << "nothing is read without a token";
}

}  // namespace
}  // namespace korvane::braiins
