// The poll dispatcher end to end against simulated machines on loopback: routing by type,
// the no-answer rule, misbehaving machines, reader failures and the configured MAC.
#include "core/async.hpp"
#include "miners/poll.hpp"
#include "minersim/fleet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvane::miners {
namespace {

using minersim::Behaviour;
using minersim::SimMachine;

SimMachine machine(std::string ip, std::string type, Behaviour b = Behaviour::answer) {
  SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.behaviour = b;
  return m;
}

// Polls the entries concurrently on a fresh event loop.
std::vector<Json> poll(const std::vector<Json>& entries, double deadline_s = MACHINE_DEADLINE_S) {
  asio::io_context io;
  std::vector<awaitable<Json>> tasks;
  for (const auto& e : entries) tasks.push_back(poll_miner(e, deadline_s));
  auto fut = asio::co_spawn(io, gather<Json>(std::move(tasks), [](std::size_t) { return Json("crashed"); }),
                            asio::use_future);
  io.run();
  return fut.get();
}

class PollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<SimMachine> fleet{
        machine("127.21.0.1", "antminer"),
        machine("127.21.0.2", "whatsminer"),
        machine("127.21.0.3", "avalon"),
        machine("127.21.0.4", "antminer", Behaviour::refuse),
        machine("127.21.0.5", "antminer", Behaviour::garbage),
        machine("127.21.0.6", "antminer", Behaviour::nul),
        machine("127.21.0.7", "antminer", Behaviour::close),
        machine("127.21.0.8", "antminer", Behaviour::trailing_comma),
        machine("127.21.0.9", "antminer", Behaviour::hang),
        machine("127.21.0.10", "whatsminer"),
        machine("127.21.0.11", "antminer", Behaviour::slow),
        machine("127.21.0.12", "antminer", Behaviour::deep),
        machine("127.21.0.13", "antminer", Behaviour::many_keys),
    };
    // A Whatsminer whose version reply has a row of the wrong type: the reader fails.
    fleet[9].replies = Json::parse(R"({"version": {"STATUS": [{"STATUS": "S"}], "VERSION": [7]}})");
    fleet[10].delay_ms = 400;
    runner_ = new minersim::FleetRunner(fleet);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static minersim::FleetRunner* runner_;
};
minersim::FleetRunner* PollTest::runner_ = nullptr;

TEST_F(PollTest, EachFamilyIsReadThroughItsRoute) {
  auto records = poll({
      Json{{"name", "S19"}, {"ip", "127.21.0.1"}, {"type", "AntMiner"}, {"port", 4029}},
      Json{{"name", "M30"}, {"ip", "127.21.0.2"}, {"type", "whatsminer"}},
      Json{{"ip", "127.21.0.3"}, {"type", "avalon"}},
  });
  ASSERT_EQ(records.size(), 3u);
  const Json& ant = records[0];
  EXPECT_EQ(ant["type"], "antminer");
  EXPECT_EQ(ant["online"], true);
  EXPECT_EQ(ant["port"], 4028) << "the Antminer socket route always reports 4028";
  EXPECT_EQ(ant["name"], "S19");
  EXPECT_GT(ant["hashrate_ths"].get<double>(), 50.0);
  EXPECT_EQ(ant["boards"].size(), 3u);
  EXPECT_TRUE(ant.contains("nominal_ths"));
  EXPECT_FALSE(ant.contains("chips"));

  EXPECT_EQ(records[1]["type"], "whatsminer");
  EXPECT_EQ(records[1]["board"], "microbt");
  EXPECT_GT(records[1]["power_w"].get<int>(), 0);
  EXPECT_EQ(records[2]["type"], "avalon");
  EXPECT_EQ(records[2]["name"], "127.21.0.3") << "a nameless entry is named by its address";
  EXPECT_EQ(records[2]["board"], "canaan");

  // Each route's commands, in order; the chip stage may read more afterwards.
  auto route_of = [](const std::string& ip, std::size_t n) {
    auto got = runner_->fleet().received(ip);
    got.resize(std::min(got.size(), n));
    return got;
  };
  EXPECT_EQ(route_of("127.21.0.1", 4), (std::vector<std::string>{"summary", "version", "pools", "stats"}));
  EXPECT_EQ(route_of("127.21.0.2", 4), (std::vector<std::string>{"summary", "pools", "devs", "version"}));
  EXPECT_EQ(route_of("127.21.0.3", 3), (std::vector<std::string>{"summary", "stats", "pools"}));
}

TEST_F(PollTest, MachinesThatDoNotAnswerBecomeOfflineRecords) {
  struct Case {
    const char* ip;
    const char* why;
  };
  const std::vector<Case> cases{{"127.21.0.4", "refuses"},      {"127.21.0.5", "answers garbage"},
                                {"127.21.0.6", "answers NULs"}, {"127.21.0.7", "closes at once"},
                                {"127.21.0.9", "never answers"}, {"127.21.0.12", "answers 600,000 lists deep"},
                                {"127.21.0.13", "answers an entry of 100,000 members"}};
  std::vector<Json> entries;
  for (const auto& c : cases) entries.push_back(Json{{"name", c.why}, {"ip", c.ip}, {"port", 4029}});
  auto records = poll(entries);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    EXPECT_EQ(records[i]["online"], false);
    EXPECT_EQ(records[i]["error"], "Sem resposta na porta 80/4028");
    EXPECT_EQ(records[i]["port"], 4029) << "the offline record keeps the entry's port";
    EXPECT_FALSE(records[i].contains("nominal_ths")) << "offline records are not finalised";
  }
}

TEST_F(PollTest, TrailingCommasAndFinalNulAreRepaired) {
  auto records = poll({Json{{"ip", "127.21.0.8"}}});
  EXPECT_EQ(records[0]["online"], true);
  EXPECT_GT(records[0]["hashrate_ths"].get<double>(), 0.0);
}

TEST_F(PollTest, SilentMachineWithAReadingInItsEntryIsReportedAsTheEntry) {
  Json carries = {{"ip", "127.21.0.4"}, {"online", true}, {"error", nullptr}, {"mac", "AA-BB-CC-DD-EE-01"},
                  {"custom", 1}};
  Json hashrate_only = {{"ip", "127.21.0.4"}, {"hashrate_ths", 90.5}, {"error", "old"}};
  Json failed_before = {{"ip", "127.21.0.4"}, {"online", true}, {"error", "x"}, {"type", "avalon"}};
  auto records = poll({carries, hashrate_only, failed_before});

  Json expected = carries;
  EXPECT_EQ(records[0], expected) << "copy of the entry, the entry's own MAC text kept";
  EXPECT_EQ(records[1], hashrate_only);
  EXPECT_EQ(records[2]["online"], false);
  EXPECT_EQ(records[2]["error"], "Sem resposta na porta 4028");
  EXPECT_EQ(records[2]["type"], "avalon");
}

TEST_F(PollTest, UnknownTypesBadPortsAndReaderFailuresAreReportedOnTheRecord) {
  auto records = poll({
      Json{{"ip", "127.21.0.1"}, {"type", "BitAxe"}},
      Json{{"ip", "127.21.0.10"}, {"type", "whatsminer"}},
      Json{{"ip", "127.21.0.2"}, {"type", "whatsminer"}, {"port", "abc"}},
      Json("not an object"),
  });
  EXPECT_EQ(records[0]["error"], "Tipo desconhecido: bitaxe");
  EXPECT_EQ(records[0]["type"], "bitaxe");
  EXPECT_EQ(records[1]["online"], false);
  EXPECT_FALSE(records[1]["error"].get<std::string>().empty());
  EXPECT_EQ(records[2]["online"], false);
  EXPECT_EQ(records[2]["error"], "Porta inválida: abc");
  EXPECT_EQ(records[3]["online"], false);
  EXPECT_EQ(records[3]["name"], "ASIC");
}

TEST_F(PollTest, AMachineStillBeingReadAtItsDeadlineIsTimedOut) {
  // 400 ms per command: the third command of the route runs past a one-second deadline.
  const Json slow = {{"name", "slow"}, {"ip", "127.21.0.11"}, {"port", 4029}, {"mac", "AA-BB-CC-DD-EE-11"}};
  const Json slow_with_reading = {{"ip", "127.21.0.11"}, {"online", true}, {"error", nullptr}};
  const auto start = std::chrono::steady_clock::now();
  auto records = poll({slow, slow_with_reading, Json{{"ip", "127.21.0.1"}}}, 1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  EXPECT_EQ(records[0]["online"], false);
  EXPECT_EQ(records[0]["error"], "Tempo de leitura esgotado (1 s)");
  EXPECT_EQ(records[0]["port"], 4029);
  EXPECT_EQ(records[0]["mac"], "aa:bb:cc:dd:ee:11");
  EXPECT_EQ(records[1], slow_with_reading) << "the no-answer rule applies as to a silent machine";
  EXPECT_EQ(records[2]["online"], true) << "the healthy machine is read in the same time";
  EXPECT_EQ(timed_out_text(MACHINE_DEADLINE_S), "Tempo de leitura esgotado (45 s)");
}

TEST_F(PollTest, TheAntminerEntrysPortPlaysNoPartInReadingIt) {
  auto records = poll({
      Json{{"ip", "127.21.0.1"}, {"port", 70000}},
      Json{{"ip", "127.21.0.1"}, {"port", "abc"}},
      Json{{"ip", "127.21.0.2"}, {"type", "whatsminer"}, {"port", 70000}},
  });
  for (int i : {0, 1}) {
    EXPECT_EQ(records[i]["online"], true) << i;
    EXPECT_EQ(records[i]["port"], 4028) << i;
  }
  EXPECT_EQ(records[2]["error"], "Porta inválida: 70000") << "the Whatsminer route uses the port";
}

TEST_F(PollTest, ConfiguredMacIsNormalisedOntoTheRecord) {
  auto records = poll({
      Json{{"ip", "127.21.0.1"}, {"mac", " AA-BB-CC-DD-EE-FF "}},
      Json{{"ip", "127.21.0.4"}, {"mac", "AA-BB-CC-DD-EE-FF"}},
      Json{{"ip", "127.21.0.1"}, {"mac", "aabbccddeeff"}},
  });
  EXPECT_EQ(records[0]["mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(records[1]["mac"], "aa:bb:cc:dd:ee:ff") << "offline records carry the configured MAC too";
  EXPECT_FALSE(records[2].contains("mac")) << "a compact MAC is no MAC";
}

}  // namespace
}  // namespace korvane::miners
