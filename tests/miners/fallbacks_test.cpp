// The fallback routes of current firmware inside the poll (127.111.0.x): a machine that
// answers only through Whatsminer API v3, the stock Antminer web pages or the Braiins OS
// REST API is read through it; a machine that also answers the specified interface is read
// through that one, and the fallback is never asked.
#include "miners/antminer_web.hpp"
#include "miners/poll.hpp"

#include "braiins/public_api.hpp"
#include "core/values.hpp"
#include "golden_helpers.hpp"
#include "minersim/fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::miners {
namespace {

using testing::fixture_json;

Json poll_one(Json entry) {
  asio::io_context io;
  auto future = asio::co_spawn(io, poll_miner(std::move(entry)), asio::use_future);
  io.run();
  return future.get();
}

std::string capture_file(const std::string& rel) { return std::string(KORVANE_FIXTURES) + "/" + rel; }

std::vector<minersim::SimMachine> fleet_machines() {
  const std::string s21 = "antminer-stock/s21xphyd-71.0.1.3";
  const Json machines = Json::array({
      // Whatsminer: API v3 only, and both interfaces
      {{"ip", "127.111.0.1"}, {"type", "whatsminer"}, {"socket_api", false}, {"web_panel", false}, {"api_v3", true}},
      {{"ip", "127.111.0.2"}, {"type", "whatsminer"}, {"web_panel", false}, {"api_v3", true}},
      // stock Antminer: web pages only (from the S21 XP Hyd. captures), both, a login that fails
      {{"ip", "127.111.0.3"}, {"type", "antminer"}, {"socket_api", false}, {"web_panel", true},
       {"captures", {{"/cgi-bin/summary.cgi", {{"file", capture_file(s21 + "-cgi-summary.json")}}},
                     {"/cgi-bin/stats.cgi", {{"file", capture_file(s21 + "-cgi-stats.json")}}}}}},
      {{"ip", "127.111.0.4"}, {"type", "antminer"}, {"web_panel", true}},
      {{"ip", "127.111.0.5"}, {"type", "antminer"}, {"socket_api", false}, {"web_panel", true},
       {"web_password", "changed-by-the-farm"}},
      // Braiins OS: GraphQL block refused with REST, GraphQL block given with REST as well
      {{"ip", "127.111.0.6"}, {"type", "antminer"}, {"firmware", "braiins"}, {"graphql_block", false},
       {"rest_api", true}, {"model", "Antminer S19 XP"}, {"hashrate_ths", 141.0}},
      {{"ip", "127.111.0.7"}, {"type", "antminer"}, {"firmware", "braiins"}, {"rest_api", true}},
  });
  std::vector<minersim::SimMachine> out;
  for (const Json& m : machines)
    for (auto& sim : minersim::machines_from_json(m)) out.push_back(std::move(sim));
  return out;
}

class FallbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runner_ = new minersim::FleetRunner(fleet_machines()); }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override {
    runner_->fleet().clear_received();
    braiins::forget_public_api_tokens();
  }
  static minersim::Fleet& fleet() { return runner_->fleet(); }
  static std::vector<std::string> http_paths(const std::string& ip) {
    std::vector<std::string> out;
    for (const auto& r : fleet().received_http(ip)) out.push_back(r.method + " " + r.path);
    return out;
  }
  static minersim::FleetRunner* runner_;
};
minersim::FleetRunner* FallbackTest::runner_ = nullptr;

TEST_F(FallbackTest, WhatsminerWithOnlyApiV3IsReadThroughIt) {
  const Json record = poll_one({{"name", "W"}, {"ip", "127.111.0.1"}, {"type", "whatsminer"}});
  EXPECT_EQ(record["online"], true) << dump_json(record);
  EXPECT_EQ(record["source"], "whatsminer_v3");
  EXPECT_EQ(record["port"], 4433);
  EXPECT_EQ(record["model"], "WhatsMiner M30S+");
  EXPECT_EQ(record["boards"].size(), 3u);
  EXPECT_EQ(record["mac"], normalize_mac(Json(fleet().machines()[0].mac)));
  EXPECT_EQ(fleet().received("127.111.0.1"),
            (std::vector<std::string>{"v3 get.miner.status summary", "v3 get.miner.status pools",
                                      "v3 get.miner.status edevs", "v3 get.device.info"}));
}

TEST_F(FallbackTest, MachinesWithBothInterfacesAreReadThroughTheSpecifiedOne) {
  const Json whatsminer = poll_one({{"ip", "127.111.0.2"}, {"type", "whatsminer"}});
  EXPECT_FALSE(whatsminer.contains("source"));
  EXPECT_EQ(whatsminer["port"], 4028);
  EXPECT_EQ(fleet().received("127.111.0.2"), (std::vector<std::string>{"summary", "pools", "devs", "version"}));

  const Json stock = poll_one({{"ip", "127.111.0.4"}});
  EXPECT_FALSE(stock.contains("source"));
  EXPECT_EQ(stock["port"], 4028);
  EXPECT_EQ(http_paths("127.111.0.4"), (std::vector<std::string>{"GET /api/v1/summary"})) << "only the VNish stage";

  const Json braiins = poll_one({{"ip", "127.111.0.7"}});
  EXPECT_FALSE(braiins.contains("source")) << "the GraphQL block answered";
  for (const auto& path : http_paths("127.111.0.7"))  // the VNish stage's GET /api/v1/summary aside
    EXPECT_TRUE(path.find("/api/v1/auth") == std::string::npos && path.find("/api/v1/miner") == std::string::npos)
        << path;
}

TEST_F(FallbackTest, StockAntminerWithOnlyItsWebPagesIsReadThroughThem) {
  const Json record = poll_one({{"name", "A"}, {"ip", "127.111.0.3"}});
  const std::string s21 = "antminer-stock/s21xphyd-71.0.1.3";
  const Json expected = parse_antminer_web("A", "127.111.0.3", fixture_json(s21 + "-cgi-summary.json"),
                                           fixture_json(s21 + "-cgi-stats.json"), nullptr, nullptr);
  Json got = testing::masked(record);
  // pools and system info come from the simulator's own pages
  for (const char* key : {"pools", "pool", "worker", "pool_url", "pool_user", "accepted", "rejected", "mac"}) got.erase(key);
  Json want = testing::masked(expected);
  for (const char* key : {"pool", "worker", "pool_url", "pool_user", "accepted", "rejected"}) want.erase(key);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(record["pools"].empty());
  EXPECT_EQ(http_paths("127.111.0.3"),
            (std::vector<std::string>{"GET /api/v1/summary", "GET /cgi-bin/get_system_info.cgi",
                                      "GET /cgi-bin/get_system_info.cgi", "GET /cgi-bin/summary.cgi",
                                      "GET /cgi-bin/stats.cgi", "GET /cgi-bin/pools.cgi"}));
}

TEST_F(FallbackTest, StockAntminerThatRefusesTheLoginStaysOffline) {
  const Json record = poll_one({{"ip", "127.111.0.5"}});
  EXPECT_EQ(record["online"], false);
  EXPECT_EQ(record["error"], "Sem resposta na porta 80/4028");
}

TEST_F(FallbackTest, BraiinsWithoutTheGraphqlBlockIsReadThroughTheRestApi) {
  const Json record = poll_one({{"name", "B"}, {"ip", "127.111.0.6"}});
  EXPECT_EQ(record["source"], "braiins_public_api");
  EXPECT_EQ(record["model"], "Antminer S19 XP");
  EXPECT_DOUBLE_EQ(record["hashrate_ths"].get<double>(), 141.0);
  EXPECT_EQ(record["boards"].size(), 3u);
}

}  // namespace
}  // namespace korvane::miners
