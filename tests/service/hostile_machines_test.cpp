// One collection cycle over a farm where single machines misbehave in every way that has
// held back real farms' reports: the healthy machine's record is still posted, every
// machine gets a record, and the cycle ends within the whole-machine deadline.
#include "devcloud/server.hpp"
#include "miners/poll.hpp"
#include "minersim/fleet.hpp"
#include "service/cycle.hpp"
#include "service/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;
using minersim::Behaviour;
using minersim::HttpBehaviour;
using minersim::SimMachine;

constexpr const char* TOKEN = "farm-token-hostile";

struct Misbehaviour {
  std::string name;
  SimMachine machine;
  bool online;  // what its record says once the cycle is over
};

SimMachine sim(std::string ip, std::string type, Behaviour b = Behaviour::answer) {
  SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.behaviour = b;
  return m;
}

std::vector<Misbehaviour> farm() {
  SimMachine trickle = sim("127.160.0.2", "antminer", Behaviour::trickle);
  trickle.chunk_bytes = 40;  // 40 bytes every 3 s: each pause shorter than the 5 s chunk wait
  trickle.delay_ms = 3000;
  SimMachine slow = sim("127.160.0.3", "antminer", Behaviour::slow);
  slow.delay_ms = 4000;
  SimMachine stalled_panel = sim("127.160.0.5", "whatsminer");
  stalled_panel.http_behaviour = HttpBehaviour::stall_login;
  return {
      {"healthy", sim("127.160.0.1", "antminer"), true},
      {"trickles under the chunk wait", trickle, false},
      {"answers each command after 4 s", slow, true},
      {"hangs after the summary", sim("127.160.0.4", "antminer", Behaviour::hang_after_summary), true},
      {"stalls its LuCI login", stalled_panel, true},
      {"answers 600,000 lists deep", sim("127.160.0.6", "antminer", Behaviour::deep), false},
      {"answers an entry of 100,000 members", sim("127.160.0.7", "antminer", Behaviour::many_keys), false},
  };
}

TEST(HostileMachines, NeverHoldBackTheFarmsReport) {
  const std::vector<Misbehaviour> cases = farm();
  std::vector<SimMachine> machines;
  Json entries = Json::array();
  for (const auto& c : cases) {
    machines.push_back(c.machine);
    entries.push_back(Json{{"name", c.name}, {"ip", c.machine.ip}, {"type", c.machine.type}});
  }
  minersim::FleetRunner fleet(machines);

  const fs::path dir = fs::temp_directory_path() / ("korvane-hostile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "farm.json") << Json{{"farm_name", "Fazenda Teste"}, {"miners", entries}}.dump();
  std::vector<std::string> printed;
  set_output([&printed](const std::string& line) { printed.push_back(line); });

  asio::io_context io;
  devcloud::DevCloudOptions options;
  options.port = 0;
  options.token = TOKEN;
  options.farm_file = dir / "farm.json";
  devcloud::DevCloud cloud(io, options);

  Json records;
  std::optional<std::string> send_error = "not posted";
  RunOptions run_options;
  run_options.max_cycles = 1;
  const Json config = {{"api_url", cloud.metrics_url()}, {"agent_token", TOKEN}, {"miners", Json::array()}};
  const auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io,
                             run(config,
                                 [&](const Json&, const Json& posted, const std::optional<std::string>& error) {
                                   records = posted;
                                   send_error = error;
                                 },
                                 run_options),
                             asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  done.get();
  const auto took = std::chrono::steady_clock::now() - start;
  set_output({});
  fs::remove_all(dir);

  EXPECT_FALSE(send_error) << *send_error;
  EXPECT_LT(took, std::chrono::duration<double>(miners::MACHINE_DEADLINE_S + 15));
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(records[i]["name"], cases[i].name);
    EXPECT_EQ(records[i]["online"], cases[i].online) << records[i].dump();
  }
  EXPECT_GT(records[0]["hashrate_ths"].get<double>(), 0.0);
  EXPECT_FALSE(records[4].contains("chips")) << "the stalled panel gave no snapshot";
  EXPECT_EQ(cloud.state()["reports_received"], 1);
  EXPECT_EQ(cloud.state()["readings"].size(), cases.size());
}

}  // namespace
}  // namespace korvane::service
