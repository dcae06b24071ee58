// The chip stage end to end against loopback peers: which polls read, the two-minute
// spacing per address with a controlled clock, what is and is not recorded in the
// last-read table, and the three readers over their real transports.
#include "chips/chips.hpp"
#include "core/settings.hpp"
#include "loopback_helpers.hpp"
#include "miners/stages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace korvane::chips {
namespace {

using testing::HttpAnswer;
using testing::HttpExchange;
using testing::LoopbackHttpServer;
using testing::LoopbackSocketServer;
using testing::fixture;
using testing::run_on_loop;

Json J(const std::string& text) { return Json::parse(text); }

const Json ONLINE = J(R"({"online":true})");

class ChipStage : public ::testing::Test {
 protected:
  void SetUp() override {
    set_chip_clock([this] { return clock_.load(); });
  }
  void TearDown() override {
    set_chip_clock({});
    set_chip_web_ports({});
  }
  void at(double t) { clock_ = t; }

  std::optional<Json> read(const Json& entry, const Json& record = ONLINE) {
    return run_on_loop(read_chips(entry, record));
  }

  std::atomic<double> clock_{1'000'000.0};
};

// An Avalon socket peer that answers every command with `reply`.
std::unique_ptr<LoopbackSocketServer> avalon_peer(const std::string& address, std::string reply) {
  return std::make_unique<LoopbackSocketServer>(address, [reply](const std::string&) { return reply; });
}

Json avalon_entry(const std::string& address, int port) {
  return Json{{"ip", " " + address + " "}, {"port", port}, {"type", "Avalon"}};
}

TEST_F(ChipStage, ReadsAtMostOnceEveryTwoMinutesPerAddress) {
  const std::string address = "127.0.0.61";
  auto peer = avalon_peer(address, fixture("avalon/avalon-1246-stats.json"));
  Json entry = avalon_entry(address, peer->port());

  at(1'000'000.75);
  auto first = read(entry);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["source"], "estats");
  EXPECT_EQ((*first)["read_at"], 1'000'000) << "whole seconds, fraction cut off";
  EXPECT_EQ(std::prev(first->end()).key(), "read_at") << "read_at comes last";
  EXPECT_EQ(chip_last_read(address), 1'000'000.75);

  at(1'000'060.75);
  EXPECT_FALSE(read(entry)) << "60 s later";
  at(1'000'120.70);
  EXPECT_FALSE(read(entry)) << "just under 120 s later";
  EXPECT_EQ(peer->requests().size(), 1u);

  at(1'000'120.75);
  auto again = read(entry);
  ASSERT_TRUE(again) << "120 s after the first attempt";
  EXPECT_EQ((*again)["read_at"], 1'000'120);
  EXPECT_EQ(peer->requests(), (std::vector<std::string>{R"({"command": "estats"})", R"({"command": "estats"})"}));
}

TEST_F(ChipStage, PollsThatDoNotReadLeaveTheTableAlone) {
  const std::string address = "127.0.0.62";
  auto peer = avalon_peer(address, fixture("avalon/avalon-1246-stats.json"));
  const int port = peer->port();
  struct Case {
    const char* what;
    Json entry;
    Json record;
  };
  const std::vector<Case> cases = {
      {"offline record", avalon_entry(address, port), J(R"({"online":false})")},
      {"record without online", avalon_entry(address, port), J(R"({"ip":"x"})")},
      {"online that is not true", avalon_entry(address, port), J(R"({"online":1})")},
      {"record not an object", avalon_entry(address, port), J("[]")},
      {"entry without ip", Json{{"port", port}, {"type", "avalon"}}, ONLINE},
      {"blank ip", Json{{"ip", "  "}, {"port", port}, {"type", "avalon"}}, ONLINE},
      {"unknown type", Json{{"ip", address}, {"port", port}, {"type", "bitaxe"}}, ONLINE},
      {"no type", Json{{"ip", address}, {"port", port}}, ONLINE},
      {"address that is not a host", Json{{"ip", address + "/x"}, {"port", port}, {"type", "avalon"}}, ONLINE},
      {"entry not an object", J(R"("127.0.0.62")"), ONLINE},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read(c.entry, c.record)) << c.what;
    EXPECT_FALSE(chip_last_read(address)) << c.what;
    EXPECT_FALSE(chip_last_read(address + "/x")) << c.what;
  }
  EXPECT_TRUE(peer->requests().empty());
}

TEST_F(ChipStage, FailedReadsAreRetriedEmptyOnesWait) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // nullopt: no peer at all
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"connection refused", std::nullopt, false},
      {"answer that is not JSON", std::string("{\"STATS\": [oops"), false},
      {"answer without chip data", std::string(R"({"STATS":[{"ID":"AV0","Elapsed":5}]})"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string address = "127.0.0." + std::to_string(70 + n++);
    std::unique_ptr<LoopbackSocketServer> peer;
    int port = testing::closed_port(address);
    if (c.reply) {
      peer = avalon_peer(address, *c.reply);
      port = peer->port();
    }
    at(2'000'000.0);
    EXPECT_FALSE(read(avalon_entry(address, port))) << c.what;
    EXPECT_EQ(chip_last_read(address).has_value(), c.recorded) << c.what;
    at(2'000'001.0);
    EXPECT_FALSE(read(avalon_entry(address, port))) << c.what;
    if (peer) EXPECT_EQ(peer->requests().size(), c.recorded ? 1u : 2u) << c.what << ": next poll tries again";
  }
}

TEST_F(ChipStage, PortDefaultsTo4028AndIsReadFromText) {
  // A text port is used as a number; the exchange reaches the peer.
  const std::string address = "127.0.0.64";
  auto peer = avalon_peer(address, fixture("avalon/avalon-1566-15-194-stats.json"));
  Json entry{{"ip", address}, {"port", std::to_string(peer->port())}, {"type", "AVALON"}};
  auto snap = read(entry);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["boards"].size(), 3u);
  EXPECT_EQ((*snap)["boards"][0]["chip"], "A3197S");
}

// ---- VNish ------------------------------------------------------------------------------

const char* CHAINS = R"({"chains":[
  {"id":1,"status":{"state":"mining"},"freq":490,"hr_realtime":101250.0,"sensors":[],
   "chips":[{"id":0,"hr":1.25,"freq":490,"volt":1350,"temp":61.5,"errs":0,"grade":"grey"}]},
  {"id":2,"chips":[]}]})";

TEST_F(ChipStage, VnishChainsWithFactoryModels) {
  const std::string address = "127.0.0.65";
  struct Case {
    const char* what;
    HttpAnswer chains;
    HttpAnswer factory;
    const char* expected;  // boards, or "absent"
  };
  const std::vector<Case> cases = {
      {"chains and models", {200, {}, CHAINS}, {200, {}, R"({"chains":[{"id":1,"board_model":"BHB42801"}]})"},
       R"([{"i":1,"state":"mining","freq":490,"hr":101.25,"sensors":[],"chips":[{"i":0,"state":"ok","freq":490,"hr":1.25,"volt":1350,"temp":61.5,"errs":0}],"model":"BHB42801"}])"},
      {"factory information missing", {200, {}, CHAINS}, {404, {}, "not found"},
       R"([{"i":1,"state":"mining","freq":490,"hr":101.25,"sensors":[],"chips":[{"i":0,"state":"ok","freq":490,"hr":1.25,"volt":1350,"temp":61.5,"errs":0}]}])"},
      {"factory information not JSON", {200, {}, CHAINS}, {200, {}, "<html>"},
       R"([{"i":1,"state":"mining","freq":490,"hr":101.25,"sensors":[],"chips":[{"i":0,"state":"ok","freq":490,"hr":1.25,"volt":1350,"temp":61.5,"errs":0}]}])"},
      {"not VNish", {404, {}, "no such page"}, {200, {}, "{}"}, "absent"},
      {"chains not JSON", {200, {}, "{\"chains\": ["}, {200, {}, "{}"}, "absent"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer panel(address, [&](const HttpExchange& ex) {
      if (ex.target == "/api/v1/chains") return c.chains;
      if (ex.target == "/api/v1/chains/factory-info") return c.factory;
      return HttpAnswer{404, {}, ""};
    });
    set_chip_web_ports({panel.port(), testing::closed_port(address)});
    auto snap = run_on_loop(read_vnish_chips(address));
    if (std::string(c.expected) == "absent") {
      EXPECT_FALSE(snap) << c.what;
      EXPECT_EQ(panel.requests().size(), 1u) << c.what << ": no factory request without chains";
      continue;
    }
    ASSERT_TRUE(snap) << c.what;
    EXPECT_EQ(dump_json((*snap)["boards"]), c.expected) << c.what;
  }
}

TEST_F(ChipStage, AntminerEntryReadsVnishOnItsWebPort) {
  const std::string address = "127.0.0.66";
  LoopbackHttpServer panel(address, [](const HttpExchange& ex) {
    if (ex.target == "/api/v1/chains") return HttpAnswer{200, {}, CHAINS};
    return HttpAnswer{404, {}, ""};
  });
  set_chip_web_ports({panel.port(), testing::closed_port(address)});
  at(3'000'000.0);
  auto snap = read(Json{{"ip", address}, {"port", 4029}, {"type", "antminer"}});
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["source"], "vnish");
  EXPECT_EQ((*snap)["read_at"], 3'000'000);
  EXPECT_EQ(chip_last_read(address), 3'000'000.0);

  // A machine whose panel does not answer as VNish waits two minutes like any empty read.
  const std::string stock = "127.0.0.67";
  LoopbackHttpServer stock_panel(stock, [](const HttpExchange&) { return HttpAnswer{404, {}, ""}; });
  set_chip_web_ports({stock_panel.port(), testing::closed_port(stock)});
  EXPECT_FALSE(read(Json{{"ip", stock}, {"type", "antminer"}}));
  EXPECT_EQ(chip_last_read(stock), 3'000'000.0);
}

// ---- Whatsminer -------------------------------------------------------------------------

// A LuCI panel that accepts one credential pair, sets the session cookie on the redirect
// after sign-in and serves the miner log page only with that cookie.
struct LuciPanel {
  CredentialPair accepted;
  std::string page;

  HttpAnswer operator()(const HttpExchange& ex) const {
    if (ex.method == "POST" && ex.target == "/cgi-bin/luci/") {
      std::string expected = form_encode({{"luci_username", accepted.first}, {"luci_password", accepted.second}});
      if (ex.body != expected) return {403, {}, "<html>login</html>"};
      return {302,
              {{"Set-Cookie", "sysauth_http=0123abcd; path=/cgi-bin/luci/; HttpOnly"},
               {"Location", "/cgi-bin/luci/admin/status/overview"}},
              ""};
    }
    if (ex.header("Cookie").find("sysauth_http=0123abcd") == std::string::npos) return {403, {}, "<html>login</html>"};
    if (ex.target == "/cgi-bin/luci/admin/status/overview") return {200, {}, "<html>overview</html>"};
    if (ex.target == "/cgi-bin/luci/admin/status/btminerapi") return {200, {}, page};
    return {404, {}, ""};
  }
};

std::optional<std::string> whatsminer_socket(const std::string& request) {
  if (request.find("\"devdetails\"") != std::string::npos)
    return std::string(R"({"STATUS":[{"STATUS":"S"}],"DEVDETAILS":[{"DEVDETAILS":0,"Model":"M50S_VH55"},)"
                       R"({"DEVDETAILS":1,"Model":"M50S_VH55"},{"DEVDETAILS":2,"Model":"M50S_VH55"}]})");
  if (request.find("\"devs\"") != std::string::npos)
    return std::string(R"({"STATUS":[{"STATUS":"S"}],"DEVS":[{"ASC":0,"Slot":0,"Chip Data":"K88 x"},)"
                       R"({"ASC":1,"Slot":1,"Chip Data":"K88"},{"ASC":2,"Slot":2,"Chip Data":"K88"}]})");
  return std::string("{}");
}

TEST_F(ChipStage, WhatsminerSignsInWithTheConfiguredPairsAndReadsTheLog) {
  const auto& pairs = settings().luci_pairs;
  if (pairs.empty()) GTEST_SKIP() << "no LuCI credentials configured";
  const std::string address = "127.0.0.68";
  LoopbackHttpServer panel(address, LuciPanel{pairs.back(), fixture("luci/m50s-vh55-btminerapi.html")});
  LoopbackSocketServer api(address, whatsminer_socket);
  set_chip_web_ports({panel.port(), testing::closed_port(address)});

  at(4'000'000.0);
  auto snap = read(Json{{"ip", address}, {"port", api.port()}, {"type", "WhatsMiner"}});
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["source"], "luci");
  const Json& boards = (*snap)["boards"];
  ASSERT_EQ(boards.size(), 3u);
  for (const auto& b : boards) {
    EXPECT_EQ(b["chips"].size(), 135u);
    EXPECT_EQ(b["model"], "VH55");
    EXPECT_EQ(b["chip"], "K88");
  }
  // Every pair before the accepted one was refused over http (https is closed).
  std::size_t sign_ins = 0;
  for (const auto& r : panel.requests()) sign_ins += r.method == "POST";
  EXPECT_EQ(sign_ins, pairs.size());
  EXPECT_EQ(api.requests(), (std::vector<std::string>{R"({"command": "devs"})", R"({"command": "devdetails"})"}));
}

TEST_F(ChipStage, WhatsminerWithoutSocketApiKeepsTheChips) {
  const auto& pairs = settings().luci_pairs;
  if (pairs.empty()) GTEST_SKIP() << "no LuCI credentials configured";
  const std::string address = "127.0.0.69";
  LoopbackHttpServer panel(address, LuciPanel{pairs.front(), fixture("luci/m56spp-vk10-btminerapi.html")});
  set_chip_web_ports({panel.port(), testing::closed_port(address)});
  auto snap = run_on_loop(read_whatsminer_chips(address, testing::closed_port(address)));
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["boards"].size(), 4u);
  EXPECT_FALSE((*snap)["boards"][0].contains("model"));
}

TEST_F(ChipStage, WhatsminerRefusingEveryPairGivesNothing) {
  const std::string address = "127.0.0.80";
  LoopbackHttpServer panel(address, LuciPanel{{"nobody", "\x01"}, "<textarea id=\"syslog\"></textarea>"});
  set_chip_web_ports({panel.port(), testing::closed_port(address)});
  EXPECT_FALSE(run_on_loop(read_whatsminer_chips(address, 4028)));
  for (const auto& r : panel.requests()) EXPECT_EQ(r.method, "POST") << "log page never asked for";
}

// ---- socket exchange ----------------------------------------------------------------------

TEST(CgminerJson, AnswersAndFailures) {
  const std::string address = "127.0.0.81";
  LoopbackSocketServer peer(address, [](const std::string& request) -> std::optional<std::string> {
    if (request.find("estats") != std::string::npos) return std::string("{\"STATS\":[{\"MM ID0\":\"x\"}]}\0\0", 27);
    if (request.find("silent") != std::string::npos) return std::nullopt;
    if (request.find("broken") != std::string::npos) return std::string("{\"STATS\":[1,],}");
    return std::string("not json");
  });
  Json answer = run_on_loop(socket_api_json(address, peer.port(), "estats"));
  EXPECT_EQ(answer, J(R"({"STATS":[{"MM ID0":"x"}]})")) << "NULs removed";
  EXPECT_EQ(peer.requests().front(), R"({"command": "estats"})");

  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_on_loop(socket_api_json(address, peer.port(), "silent", 0.3)), std::exception)
      << "a peer that never closes times out";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THROW(run_on_loop(socket_api_json(address, peer.port(), "other")), std::exception);
  EXPECT_THROW(run_on_loop(socket_api_json(address, peer.port(), "broken")), std::exception);
  EXPECT_THROW(run_on_loop(socket_api_json(address, testing::closed_port(address), "estats")), std::exception);
}

}  // namespace
}  // namespace korvane::chips
