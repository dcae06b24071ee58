// The simulated fleet seen from the wire: a small blocking client sends one request per
// connection and looks at the raw bytes, the time they took and how the connection ended.
// Every test uses its own 127.61.x.y addresses so tests can run in parallel.
#include "minersim/fleet.hpp"
#include "minersim/replies.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <thread>

namespace korvane::minersim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Exchange {
  boost::system::error_code connect_error;
  std::string bytes;
  bool closed = false;     // the peer closed the connection
  bool timed_out = false;  // no byte and no close within the wait
  int reads = 0;
  std::chrono::milliseconds took{0};
};

// Connects, sends the parts (pausing `gap` between them), then reads until the peer closes
// or a wait for the next bytes exceeds `wait`.
Exchange exchange_parts(const std::string& ip, int port, const std::vector<std::string>& parts,
                        std::chrono::milliseconds wait = 3000ms, std::chrono::milliseconds gap = 0ms) {
  Exchange out;
  const auto t0 = std::chrono::steady_clock::now();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port)), out.connect_error);
  if (out.connect_error) return out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(parts[i]), ec);
  }
  std::array<char, 65536> buf;
  for (;;) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) {
      out.timed_out = true;
      break;
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    out.bytes.append(buf.data(), n);
    if (n > 0) ++out.reads;
    if (ec) {
      out.closed = true;
      break;
    }
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return out;
}

std::string request(const std::string& command) { return "{\"command\": \"" + command + "\"}"; }

Exchange ask(const std::string& ip, const std::string& command, std::chrono::milliseconds wait = 3000ms,
             int port = 4028) {
  return exchange_parts(ip, port, {request(command)}, wait);
}

Json reply_json(const Exchange& x) {
  auto j = parse_json(x.bytes);
  EXPECT_TRUE(j.has_value()) << "not JSON: " << x.bytes.substr(0, 200);
  return j.value_or(Json());
}

// What the collector does to a reply: NULs removed, trailing commas repaired.
std::string repaired(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  RE2::GlobalReplace(&s, R"(,\s*\])", "]");
  RE2::GlobalReplace(&s, R"(,\s*\})", "}");
  return s;
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SimMachine machine(const std::string& ip, const std::string& type) {
  SimMachine m;
  m.ip = ip;
  m.type = type;
  return m;
}

std::vector<std::string> members(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// ---- families ----------------------------------------------------------------------

TEST(MinersimFamilies, EveryCommandAnswersWithItsSectionAndStatus) {
  FleetRunner run({machine("127.61.1.1", "antminer"), machine("127.61.1.2", "whatsminer"),
                   machine("127.61.1.3", "avalon")});
  struct Case {
    std::string ip, command, section;
    std::vector<std::string> keys;  // members of the section's first entry
  };
  const std::vector<Case> cases = {
      {"127.61.1.1", "summary", "SUMMARY", {"Elapsed", "GHS 5s", "GHS av", "Accepted", "Rejected", "Hardware Errors"}},
      {"127.61.1.1", "stats", "STATS", {"BMMiner", "Type"}},
      {"127.61.1.1", "version", "VERSION", {"BMMiner", "API", "Type"}},
      {"127.61.1.1", "pools", "POOLS",
       {"URL", "User", "Status", "Stratum Active", "Accepted", "Rejected", "Difficulty Accepted"}},
      {"127.61.1.1", "devs", "DEVS", {"ASC", "Status", "Accepted"}},
      {"127.61.1.2", "summary", "SUMMARY",
       {"MHS av", "MHS 5s", "Power", "Fan Speed In", "Fan Speed Out", "Env Temp", "Chip Temp Max", "Elapsed"}},
      {"127.61.1.2", "devs", "DEVS", {"MHS 5s", "Chip Temp Max", "Temperature", "MHS av"}},
      {"127.61.1.2", "version", "VERSION", {"Type"}},
      {"127.61.1.2", "pools", "POOLS", {"URL", "User", "Status", "Stratum Active", "Difficulty Accepted"}},
      {"127.61.1.3", "summary", "SUMMARY", {"Elapsed", "MHS av", "MHS 5s", "Accepted", "Rejected"}},
      {"127.61.1.3", "stats", "STATS", {"ID", "MM ID0", "MM Count"}},
      {"127.61.1.3", "estats", "STATS", {"MM ID0"}},
      {"127.61.1.3", "version", "VERSION", {"CGMiner", "PROD", "MODEL"}},
      {"127.61.1.3", "pools", "POOLS", {"URL", "User", "Status", "Stratum Active"}},
      {"127.61.1.3", "devs", "DEVS", {"ASC", "MHS av"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.command);
    const Exchange x = ask(c.ip, c.command);
    ASSERT_TRUE(x.closed);
    const Json j = reply_json(x);
    ASSERT_TRUE(j.contains("STATUS") && j["STATUS"].is_array());
    EXPECT_EQ(j["STATUS"][0]["STATUS"], "S");
    EXPECT_NEAR(j["STATUS"][0]["When"].get<double>(), static_cast<double>(now_s()), 5.0);
    EXPECT_EQ(j["id"], 1);
    ASSERT_TRUE(j.contains(c.section) && j[c.section].is_array() && !j[c.section].empty());
    for (const auto& key : c.keys) EXPECT_TRUE(j[c.section][0].contains(key)) << key;
  }
}

TEST(MinersimFamilies, AntminerReportsItsConfigurationLikeBmminer) {
  SimMachine m = machine("127.61.1.10", "antminer");
  m.model = "Antminer S19 Pro";
  m.hashrate_ths = 110.5;
  m.temps = {70, 74, 72};
  m.fans = {6000, 5880, 5040, 5040};
  m.elapsed_s = 50000;
  m.pools = {{"stratum+tcp://a.example:700", "farm.w1", "Alive"}, {"stratum+tcp://b.example:700", "farm.w1", "Alive"}};
  FleetRunner run({m});

  const Json summary = reply_json(ask(m.ip, "summary"))["SUMMARY"][0];
  EXPECT_EQ(summary["GHS 5s"], "110500.00");  // a text, as bmminer sends it
  EXPECT_EQ(summary["GHS av"], 110500.0);
  EXPECT_GE(summary["Elapsed"].get<std::int64_t>(), 50000);

  const Json stats = reply_json(ask(m.ip, "stats"))["STATS"];
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["Type"], "Antminer S19 Pro");
  const Json& d = stats[1];
  double chains = 0;
  for (int i = 1; i <= 3; ++i) {
    const auto n = std::to_string(i);
    EXPECT_EQ(d["temp2_" + n], m.temps[static_cast<std::size_t>(i - 1)]);
    EXPECT_TRUE(d["temp" + n].is_number());
    EXPECT_TRUE(d["temp_chip" + n].is_string());
    ASSERT_TRUE(d["chain_rate" + n].is_string());
    chains += std::stod(d["chain_rate" + n].get<std::string>());
  }
  EXPECT_NEAR(chains, 110500.0, 0.05);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(d["fan" + std::to_string(i)], m.fans[static_cast<std::size_t>(i - 1)]);
  EXPECT_FALSE(d.contains("fan5"));

  EXPECT_EQ(reply_json(ask(m.ip, "version"))["VERSION"][0]["Type"], "Antminer S19 Pro");
  const Json pools = reply_json(ask(m.ip, "pools"))["POOLS"];
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0]["URL"], "stratum+tcp://a.example:700");
  EXPECT_EQ(pools[0]["User"], "farm.w1");
  EXPECT_EQ(pools[0]["Stratum Active"], true);
  EXPECT_EQ(pools[1]["Stratum Active"], false);
}

TEST(MinersimFamilies, WhatsminerReportsPowerFansAndBoardsWithSortedKeys) {
  SimMachine m = machine("127.61.1.20", "whatsminer");
  m.model = "WhatsMiner M50S";
  m.hashrate_ths = 126.0;
  m.boards = 3;
  m.temps = {70, 74, 72};
  m.fans = {0, 5400};
  m.power_w = 3276;
  m.env_temp_c = 31.5;
  FleetRunner run({m});

  const Json summary = reply_json(ask(m.ip, "summary"))["SUMMARY"][0];
  EXPECT_EQ(summary["MHS 5s"], 126000000.0);
  EXPECT_EQ(summary["MHS av"], 126000000.0);
  EXPECT_EQ(summary["Power"], 3276);
  EXPECT_EQ(summary["Fan Speed In"], 0);
  EXPECT_EQ(summary["Fan Speed Out"], 5400);
  EXPECT_EQ(summary["Env Temp"], 31.5);
  EXPECT_EQ(summary["Chip Temp Max"], 74.0);
  const auto keys = members(summary);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  const Json devs = reply_json(ask(m.ip, "devs"))["DEVS"];
  ASSERT_EQ(devs.size(), 3u);
  double total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(devs[i]["Chip Temp Max"], m.temps[i]);
    total += devs[i]["MHS 5s"].get<double>();
  }
  EXPECT_NEAR(total, 126e6, 1.0);
  EXPECT_EQ(reply_json(ask(m.ip, "version"))["VERSION"][0]["Type"], "WhatsMiner M50S");
}

TEST(MinersimFamilies, AvalonPacksBoardsFansAndTemperaturesIntoTheModuleText) {
  SimMachine m = machine("127.61.1.30", "avalon");
  m.hashrate_ths = 90.0;
  m.temps = {85, 84, 86};
  m.fans = {3500, 3600};
  FleetRunner run({m});

  const Json stats = reply_json(ask(m.ip, "stats"))["STATS"];
  const std::string text = stats[0]["MM ID0"].get<std::string>();
  EXPECT_NE(text.find("Ver[1246-83-21111704_4ec6bb0_211fc83]"), std::string::npos) << text;
  EXPECT_NE(text.find("MTmax[85 84 86]"), std::string::npos) << text;
  EXPECT_NE(text.find("Fan1[3500] Fan2[3600] FanR"), std::string::npos) << text;
  std::string mghs;
  ASSERT_TRUE(RE2::PartialMatch(text, R"(MGHS\[([^\]]*)\])", &mghs));
  double total = 0;
  std::istringstream in(mghs);
  int boards = 0;
  for (double v; in >> v; ++boards) total += v;
  EXPECT_EQ(boards, 3);
  EXPECT_NEAR(total, 90000.0, 0.05);
  std::string elapsed;
  ASSERT_TRUE(RE2::PartialMatch(text, R"(Elapsed\[(\d+)\])", &elapsed));  // filled in per request
  EXPECT_GE(std::stoll(elapsed), 86400);
}

TEST(MinersimFamilies, ControlCommandsSucceedAndUnknownCommandsAreInvalid) {
  FleetRunner run({machine("127.61.1.40", "antminer"), machine("127.61.1.41", "whatsminer"),
                   machine("127.61.1.42", "avalon")});
  for (const std::string ip : {"127.61.1.40", "127.61.1.41", "127.61.1.42"}) {
    SCOPED_TRACE(ip);
    for (const std::string command : {"ascdisable|0", "restart", "ascenable|2"}) {
      const Json j = reply_json(ask(ip, command));
      EXPECT_EQ(j["STATUS"][0]["STATUS"], "S") << command;
      EXPECT_EQ(j.size(), 2u) << command;  // STATUS and id only
    }
    const Json bad = reply_json(ask(ip, "minerstats"));
    EXPECT_EQ(bad["STATUS"][0]["STATUS"], "E");
    EXPECT_EQ(bad["STATUS"][0]["Msg"], "Invalid command");
  }
  // Whatsminer has no stats section: it is an unknown command there.
  EXPECT_EQ(reply_json(ask("127.61.1.41", "stats"))["STATUS"][0]["STATUS"], "E");
}

// ---- behaviours --------------------------------------------------------------------

TEST(MinersimBehaviours, EachBehaviourShapesTheConnectionAsNamed) {
  struct Case {
    std::string name;
    SimMachine machine;
    std::string command;
    std::chrono::milliseconds wait;
    std::function<void(const Exchange&)> check;
  };
  auto with = [](std::string ip, std::string type, Behaviour b, int delay_ms = 0) {
    SimMachine m = machine(ip, type);
    m.behaviour = b;
    m.delay_ms = delay_ms;
    return m;
  };
  SimMachine trickle = with("127.61.2.6", "antminer", Behaviour::trickle, 5);
  trickle.chunk_bytes = 64;
  SimMachine huge = with("127.61.2.10", "antminer", Behaviour::huge);
  huge.huge_bytes = 5'000'000;

  const std::vector<Case> cases = {
      {"answer", with("127.61.2.1", "antminer", Behaviour::answer), "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_TRUE(x.closed);
         EXPECT_TRUE(reply_json(x).contains("SUMMARY"));
         EXPECT_EQ(x.bytes.find('\0'), std::string::npos);
       }},
      {"refuse", with("127.61.2.2", "antminer", Behaviour::refuse), "summary", 3000ms,
       [](const Exchange& x) { EXPECT_EQ(x.connect_error, asio::error::connection_refused); }},
      {"hang", with("127.61.2.3", "antminer", Behaviour::hang), "summary", 400ms,
       [](const Exchange& x) {
         EXPECT_FALSE(x.connect_error);
         EXPECT_TRUE(x.timed_out);
         EXPECT_TRUE(x.bytes.empty());
       }},
      {"close", with("127.61.2.4", "antminer", Behaviour::close), "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_TRUE(x.closed);
         EXPECT_TRUE(x.bytes.empty());
       }},
      {"slow", with("127.61.2.5", "whatsminer", Behaviour::slow, 400), "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_GE(x.took, 400ms);
         EXPECT_TRUE(reply_json(x).contains("SUMMARY"));
       }},
      {"trickle", trickle, "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_GE(x.reads, 5);  // arrives in pieces, 5 ms apart
         EXPECT_TRUE(reply_json(x).contains("SUMMARY"));
       }},
      {"garbage", with("127.61.2.7", "antminer", Behaviour::garbage), "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_TRUE(x.closed);
         EXPECT_FALSE(x.bytes.empty());
         EXPECT_FALSE(parse_json(repaired(x.bytes)).has_value());
       }},
      {"nul", with("127.61.2.8", "antminer", Behaviour::nul), "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_TRUE(x.closed);
         ASSERT_FALSE(x.bytes.empty());
         EXPECT_EQ(x.bytes.find_first_not_of('\0'), std::string::npos);
       }},
      {"trailing_comma", with("127.61.2.9", "avalon", Behaviour::trailing_comma), "stats", 3000ms,
       [](const Exchange& x) {
         ASSERT_FALSE(x.bytes.empty());
         EXPECT_EQ(x.bytes.back(), '\0');
         EXPECT_NE(x.bytes.find(",]"), std::string::npos);
         EXPECT_NE(x.bytes.find(",}"), std::string::npos);
         EXPECT_FALSE(parse_json(x.bytes).has_value());
         const auto fixed = parse_json(repaired(x.bytes));
         ASSERT_TRUE(fixed.has_value());
         // the module text, full of brackets, comes through untouched
         EXPECT_NE((*fixed)["STATS"][0]["MM ID0"].get<std::string>().find("MTmax[85 84 86] MTavg"),
                   std::string::npos);
       }},
      {"huge", huge, "summary", 3000ms,
       [](const Exchange& x) {
         EXPECT_TRUE(x.closed);
         EXPECT_GE(x.bytes.size(), 4'900'000u);
         EXPECT_TRUE(reply_json(x).contains("SUMMARY"));
       }},
  };
  std::vector<SimMachine> machines;
  for (const Case& c : cases) machines.push_back(c.machine);
  FleetRunner run(machines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ask(c.machine.ip, c.command, c.wait));
  }
}

TEST(MinersimBehaviours, NulTerminatedRepliesEndInOneNul) {
  SimMachine m = machine("127.61.2.20", "avalon");
  m.nul_terminated = true;
  FleetRunner run({m});
  const Exchange x = ask(m.ip, "version");
  ASSERT_FALSE(x.bytes.empty());
  EXPECT_EQ(x.bytes.back(), '\0');
  EXPECT_EQ(x.bytes.find('\0'), x.bytes.size() - 1);
  EXPECT_TRUE(parse_json(x.bytes.substr(0, x.bytes.size() - 1)).has_value());
}

TEST(MinersimBehaviours, BehaviourChangesApplyToLaterConnections) {
  SimMachine m = machine("127.61.2.30", "antminer");
  m.behaviour = Behaviour::refuse;
  FleetRunner run({m});
  Fleet& fleet = run.fleet();
  EXPECT_EQ(ask(m.ip, "summary").connect_error, asio::error::connection_refused);

  fleet.set_behaviour(m.ip, Behaviour::answer);
  Exchange x;
  for (int i = 0; i < 100; ++i) {  // the listener opens on the fleet's thread
    x = ask(m.ip, "summary");
    if (!x.connect_error) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reply_json(x).contains("SUMMARY"));

  fleet.set_behaviour(m.ip, Behaviour::hang);
  EXPECT_TRUE(ask(m.ip, "summary", 300ms).timed_out);

  fleet.set_behaviour(m.ip, Behaviour::refuse);
  boost::system::error_code refused;
  for (int i = 0; i < 100; ++i) {  // a connection caught by the closing listener is reset, not refused
    refused = ask(m.ip, "summary", 300ms).connect_error;
    if (refused == asio::error::connection_refused) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, asio::error::connection_refused);
}

// ---- overrides and recording -------------------------------------------------------

TEST(MinersimOverrides, ReplacePerCommandWithJsonOrRawBytes) {
  SimMachine m = machine("127.61.3.1", "antminer");
  m.replies = Json::parse(R"({
    "summary": {"SUMMARY": [{"GHS 5s": 1}]},
    "pools": {"raw": "not json ]\u0000"},
    "ascdisable|0": {"STATUS": "E"},
    "stats": []
  })");
  FleetRunner run({m});
  EXPECT_EQ(ask(m.ip, "summary").bytes, R"({"SUMMARY":[{"GHS 5s":1}]})");
  EXPECT_EQ(ask(m.ip, "pools").bytes, std::string("not json ]\0", 11));
  EXPECT_EQ(ask(m.ip, "ascdisable|0").bytes, R"({"STATUS":"E"})");
  EXPECT_EQ(ask(m.ip, "stats|0").bytes, "[]");  // falls back to the name before "|"
  EXPECT_EQ(reply_json(ask(m.ip, "ascdisable|1"))["STATUS"][0]["STATUS"], "S");  // not overridden
  EXPECT_EQ(reply_json(ask(m.ip, "version"))["VERSION"][0]["Type"], "Antminer S19j Pro");
}

TEST(MinersimRecording, EveryRequestIsRecordedWithItsTimeInOrder) {
  SimMachine hang = machine("127.61.4.2", "antminer");
  hang.behaviour = Behaviour::hang;
  FleetRunner run({machine("127.61.4.1", "whatsminer"), hang});
  Fleet& fleet = run.fleet();
  const std::string ip = "127.61.4.1";
  const auto before = std::chrono::system_clock::now();

  ask(ip, "summary");
  ask(ip, "ascdisable|0");
  // a request split over two writes is still one request
  const Exchange split = exchange_parts(ip, 4028, {"{\"comm", "and\": \"pools\"}"}, 3000ms, 50ms);
  EXPECT_TRUE(reply_json(split).contains("POOLS"));
  // the cgminer JSON form with a parameter member, and an escaped character
  exchange_parts(ip, 4028, {R"({"command":"ascenable","parameter":"1"})"});
  exchange_parts(ip, 4028, {R"({"command": "bogus\u00e9"})"});
  // a plain-text request ends with the client's half-close
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(ip), 4028));
    asio::write(s, asio::buffer(std::string("version")));
    s.shutdown(tcp::socket::shutdown_send);
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    EXPECT_TRUE(parse_json(reply).value_or(Json())["VERSION"].is_array());
  }
  ask("127.61.4.2", "devs", 200ms);

  EXPECT_EQ(fleet.received(ip),
            (std::vector<std::string>{"summary", "ascdisable|0", "pools", "ascenable|1", "bogus\xc3\xa9", "version"}));
  EXPECT_EQ(fleet.received("127.61.4.2"), std::vector<std::string>{"devs"});
  const auto log = fleet.received_log(ip);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_GE(log.front().at, before);
  EXPECT_LE(log.back().at, std::chrono::system_clock::now());
  EXPECT_TRUE(std::is_sorted(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.at < b.at; }));
  EXPECT_EQ(fleet.requests_total(), 7u);
  EXPECT_TRUE(fleet.received("127.61.4.99").empty());

  fleet.clear_received();
  EXPECT_TRUE(fleet.received(ip).empty());
  EXPECT_EQ(fleet.requests_total(), 7u);
}

// ---- scale -------------------------------------------------------------------------

TEST(MinersimScale, ThreeHundredMachinesOnDistinctAddressesAllAnswer) {
  std::vector<SimMachine> machines;
  for (const auto& [type, base] : std::vector<std::pair<std::string, std::string>>{
           {"antminer", "127.61.5.200"}, {"whatsminer", "127.61.6.200"}, {"avalon", "127.61.7.200"}}) {
    auto group = make_identical(100, type, base);
    machines.insert(machines.end(), group.begin(), group.end());
  }
  FleetRunner run(machines);
  const auto& fleet_machines = run.fleet().machines();
  ASSERT_EQ(fleet_machines.size(), 300u);

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t) {
    clients.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < fleet_machines.size(); i += 10) {
        const Exchange x = ask(fleet_machines[i].ip, "summary");
        auto j = parse_json(x.bytes);
        if (j && (*j)["SUMMARY"].is_array()) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 300);
  for (const auto& m : fleet_machines) EXPECT_EQ(run.fleet().received(m.ip).size(), 1u) << m.ip;
}

// ---- fleet descriptions ------------------------------------------------------------

TEST(MinersimScenario, ConsecutiveAddressesSkipNetworkAndBroadcastOctets) {
  EXPECT_EQ(consecutive_ips("127.61.9.253", 4),
            (std::vector<std::string>{"127.61.9.253", "127.61.9.254", "127.61.10.1", "127.61.10.2"}));
  EXPECT_EQ(consecutive_ips("127.61.9.0", 1), std::vector<std::string>{"127.61.9.1"});
  EXPECT_THROW(consecutive_ips("127.255.255.254", 2), ScenarioError);
  EXPECT_THROW(consecutive_ips("10.0.0.1", 1), ScenarioError);
  EXPECT_THROW(consecutive_ips("127.1.2", 1), ScenarioError);
}

TEST(MinersimScenario, LoadsMachinesWithDefaultsAndGroups) {
  const auto path = std::filesystem::temp_directory_path() / ("minersim-scenario-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    out << R"({
      "defaults": {"type": "whatsminer", "delay_ms": 250},
      "machines": [
        {"ip": "127.61.8.1", "model": "WhatsMiner M30S++", "hashrate_ths": 112.5, "behaviour": "slow",
         "pools": [{"url": "stratum+tcp://p.example:3333", "user": "w.1"}], "replies": {"devs": {"raw": "x"}}},
        {"ip": "127.61.8.254", "count": 3, "type": "avalon", "port": 4029, "temps": [80, 82], "boards": 4}
      ]})";
  }
  const auto machines = load_scenario(path.string());
  std::filesystem::remove(path);
  ASSERT_EQ(machines.size(), 4u);
  EXPECT_EQ(machines[0].type, "whatsminer");
  EXPECT_EQ(machines[0].behaviour, Behaviour::slow);
  EXPECT_EQ(machines[0].delay_ms, 250);
  EXPECT_EQ(machines[0].hashrate_ths, 112.5);
  ASSERT_EQ(machines[0].pools.size(), 1u);
  EXPECT_EQ(machines[0].pools[0].status, "Alive");
  EXPECT_EQ(machines[0].replies["devs"]["raw"], "x");
  EXPECT_EQ(machines[1].ip, "127.61.8.254");
  EXPECT_EQ(machines[2].ip, "127.61.9.1");
  EXPECT_EQ(machines[3].ip, "127.61.9.2");
  EXPECT_EQ(machines[3].type, "avalon");
  EXPECT_EQ(machines[3].port, 4029);

  const SimMachine r = resolved(machines[3]);
  EXPECT_EQ(r.model, "AvalonMiner 1246");
  EXPECT_EQ(r.temps, (std::vector<double>{80, 82, 80, 82}));  // cycled over the boards
  EXPECT_EQ(r.hashrate_ths, 90.0);
  EXPECT_EQ(resolved(r).hashrate_ths, r.hashrate_ths);
}

TEST(MinersimScenario, RejectsFleetsItCannotServeSafely) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"machines": [{"ip": "192.168.1.10"}]})", "loopback"},
      {R"({"machines": [{"ip": "127.61.8.1", "behaviour": "explode"}]})", "behaviour"},
      {R"({"machines": [{"ip": "127.61.8.1", "tipe": "avalon"}]})", "tipe"},
      {R"({"machines": [{"ip": "127.61.8.1", "type": "bitaxe"}]})", "bitaxe"},
      {R"({"machines": [{"ip": "127.61.8.1"}, {"ip": "127.61.8.1"}]})", "twice"},
      {R"({"machines": [{"ip": "127.61.8.1", "port": 70000}]})", "port"},
      {R"({"machines": [{"port": 4028}]})", "ip"},
      {R"({"hosts": []})", "hosts"},
  };
  for (const auto& [text, expected] : bad) {
    SCOPED_TRACE(text);
    try {
      parse_scenario(Json::parse(text));
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(MinersimScenario, StartFailsNamingAnAddressThatIsTaken) {
  FleetRunner first({machine("127.61.8.100", "antminer")});
  asio::io_context io;
  Fleet second(io, {machine("127.61.8.101", "antminer"), machine("127.61.8.100", "avalon")});
  try {
    second.start();
    ADD_FAILURE() << "started twice on one address";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("127.61.8.100:4028"), std::string::npos) << e.what();
  }
  io.run();  // the listener opened before the failure is closed again
  EXPECT_EQ(ask("127.61.8.101", "summary").connect_error, asio::error::connection_refused);
}

// ---- the executable ----------------------------------------------------------------

TEST(MinersimProgram, ServesIdenticalMachinesUntilTerminated) {
  const std::string exe = std::string(KORVANE_BIN_DIR) + "/korvane-minersim";
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built";
  const auto ready = std::filesystem::temp_directory_path() / ("minersim-ready-" + std::to_string(::getpid()));
  std::filesystem::remove(ready);
  const std::string ready_path = ready.string();
  std::vector<std::string> args = {exe,      "--count",      "3",       "--type", "avalon", "--base",
                                   "127.61.9.254", "--behaviour", "answer", "--ready-file", ready_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string content;
  for (int i = 0; i < 500 && content.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(ready);
    std::getline(in, content);
  }
  EXPECT_EQ(content, "ready");
  for (const std::string ip : {"127.61.9.254", "127.61.10.1", "127.61.10.2"})
    EXPECT_TRUE(reply_json(ask(ip, "summary")).contains("SUMMARY")) << ip;
  EXPECT_EQ(ask("127.61.10.3", "summary").connect_error, asio::error::connection_refused);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove(ready);
}

}  // namespace
}  // namespace korvane::minersim
