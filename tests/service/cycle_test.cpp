// The collection cycle against the development cloud and simulated machines on loopback:
// what is posted, what is printed, and how cloud failures are survived.
#include "devcloud/server.hpp"
#include "minersim/fleet.hpp"
#include "service/cycle.hpp"
#include "service/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <iostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;
using minersim::Behaviour;
using minersim::SimMachine;

constexpr const char* TOKEN = "farm-token-8f3a";

struct CycleResult {
  Json miners;
  Json records;
  std::optional<std::string> send_error;
};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-cycle-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The relay task reports its idle state every few seconds; those lines are kept apart
    // so that the cycle's own messages can be counted.
    set_output([this](const std::string& line) {
      (line == "Hub Offline" ? relay_printed_ : printed_).push_back(line);
    });
  }
  void TearDown() override {
    set_output({});
    cloud_.reset();
    fs::remove_all(dir_);
    for (const auto& line : printed_) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
    if (HasFailure())
      for (const auto& line : printed_) std::cerr << "printed: " << line << "\n";
  }

  // A development cloud on an ephemeral port whose farm lists the given machines.
  void start_cloud(const Json& miners) {
    Json farm = {{"farm_name", "Fazenda Teste"},
                 {"remote_access_enabled", false},
                 {"remote_relay_url", ""},
                 {"miners", miners}};
    std::ofstream(dir_ / "farm.json") << farm.dump();
    devcloud::DevCloudOptions options;
    options.port = 0;
    options.token = TOKEN;
    options.farm_file = dir_ / "farm.json";
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
  }

  Json agent_config(const std::string& api_url, const Json& miners = Json::array()) {
    return Json{{"api_url", api_url}, {"agent_token", TOKEN}, {"poll_interval_seconds", 30}, {"miners", miners}};
  }

  // Runs `cycles` cycles of the agent on the test's event loop.
  std::vector<CycleResult> run_cycles(Json config, int cycles = 1) {
    std::vector<CycleResult> results;
    auto observer = [&](const Json& miners, const Json& records, const std::optional<std::string>& err) {
      results.push_back({miners, records, err});
    };
    RunOptions options;
    options.max_cycles = cycles;
    options.pause = std::chrono::milliseconds(10);
    auto done = asio::co_spawn(io_, run(std::move(config), observer, options), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    done.get();
    return results;
  }

  fs::path dir_;
  asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::vector<std::string> printed_;
  std::vector<std::string> relay_printed_;
};

SimMachine sim(std::string ip, std::string type, Behaviour b = Behaviour::answer) {
  SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.behaviour = b;
  return m;
}

TEST_F(CycleTest, ReadsEveryMachineOfTheCloudListAndPostsTheReport) {
  minersim::FleetRunner fleet({sim("127.22.0.1", "antminer"), sim("127.22.0.2", "whatsminer"),
                               sim("127.22.0.3", "avalon"), sim("127.22.0.4", "antminer", Behaviour::refuse)});
  Json miners = Json::array({Json{{"name", "A"}, {"ip", "127.22.0.1"}, {"type", "antminer"}},
                             Json{{"name", "W"}, {"ip", "127.22.0.2"}, {"type", "whatsminer"}},
                             Json{{"name", "V"}, {"ip", "127.22.0.3"}, {"type", "avalon"}},
                             Json{{"name", "Dead"}, {"ip", "127.22.0.4"}, {"type", "antminer"}}});
  start_cloud(miners);
  // The config file's list is replaced by the cloud's.
  auto results = run_cycles(agent_config(cloud_->metrics_url(), Json::array({Json{{"ip", "10.9.9.9"}}})));

  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].send_error) << *results[0].send_error;
  ASSERT_EQ(results[0].records.size(), 4u);
  std::vector<std::string> names;
  for (const auto& r : results[0].records) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "W", "V", "Dead"})) << "records keep the list's order";
  EXPECT_EQ(results[0].records[3]["online"], false);

  Json state = cloud_->state();
  EXPECT_EQ(state["reports_received"], 1);
  EXPECT_EQ(state["agent_version"], "0.24.29");
  EXPECT_EQ(state["readings"]["127.22.0.2"]["type"], "whatsminer");
  EXPECT_EQ(state["readings"]["127.22.0.4"]["error"], "Sem resposta na porta 80/4028");
  EXPECT_TRUE(printed_.empty());
  EXPECT_EQ(relay_printed_, std::vector<std::string>{"Hub Offline"}) << "the relay task says it is off";
}

TEST_F(CycleTest, CloudFailuresArePrintedAndTheCycleGoesOnWithTheListItHas) {
  minersim::FleetRunner fleet({sim("127.22.1.1", "antminer")});
  Json miners = Json::array({Json{{"name", "A"}, {"ip", "127.22.1.1"}}});
  start_cloud(Json::array());
  cloud_->fail_next("/api/agent/config", 500, 1);
  cloud_->fail_next("/api/agent/metrics", 503, 1);
  auto results = run_cycles(agent_config(cloud_->metrics_url(), miners), 2);

  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(printed_, (std::vector<std::string>{"Falha ao buscar configuração da nuvem: HTTP 500",
                                                "Falha ao enviar os dados para a nuvem: HTTP 503"}));
  // First cycle: the config file's list is read, and the failed POST is printed and given to the observer.
  EXPECT_EQ(results[0].records.size(), 1u);
  EXPECT_EQ(results[0].send_error, "HTTP 503");
  // Second cycle: the cloud's empty list empties the machine list; nothing is read or posted.
  EXPECT_TRUE(results[1].miners.empty());
  EXPECT_TRUE(results[1].records.empty());
  EXPECT_FALSE(results[1].send_error);
  EXPECT_EQ(cloud_->state()["reports_received"], 0);
}

TEST_F(CycleTest, ARefusedReportIsPrintedAndTheNextCycleGoesOn) {
  minersim::FleetRunner fleet({sim("127.90.1.1", "antminer"), sim("127.90.1.2", "antminer", Behaviour::refuse)});
  start_cloud(Json::array({Json{{"name", "A"}, {"ip", "127.90.1.1"}}, Json{{"name", "B"}, {"ip", "127.90.1.2"}}}));
  cloud_->fail_next("/api/agent/metrics", 413, 1);
  std::vector<CycleSummary> summaries;
  RunOptions options;
  options.max_cycles = 3;
  options.pause = std::chrono::milliseconds(10);
  options.verbose = true;
  options.on_summary = [&](const CycleSummary& summary) {
    summaries.push_back(summary);
    if (summaries.size() == 1) cloud_->fail_next("/api/agent/metrics", 500, 1);
  };
  auto done = asio::co_spawn(io_, run(agent_config(cloud_->metrics_url()), {}, options), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  done.get();

  ASSERT_EQ(summaries.size(), 3u);
  const char* statuses[] = {"HTTP 413", "HTTP 500", "HTTP 200"};
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 3; ++i) {
    const CycleSummary& summary = summaries[i];
    ASSERT_TRUE(summary.post);
    EXPECT_EQ(summary.post->status, std::stoi(statuses[i] + 5));
    EXPECT_EQ(summary.post->error.has_value(), i < 2);
    EXPECT_EQ(summary.machines_read, 2u);
    EXPECT_EQ(summary.machines_online, 1u);
    EXPECT_GT(summary.post->bytes, 1000u);
    if (i < 2) expected.push_back(std::string("Falha ao enviar os dados para a nuvem: ") + statuses[i]);
    expected.push_back(summary.time + " · máquinas lidas: 2 · online: 1 · " + std::to_string(summary.post->bytes) +
                       " bytes enviados · " + statuses[i]);
  }
  EXPECT_EQ(printed_, expected);
  EXPECT_EQ(cloud_->state()["reports_received"], 1) << "the third cycle's report is accepted";
}

TEST_F(CycleTest, AReportAboveTheCloudsBodyLimitIsPrintedAsRefused) {
  minersim::FleetRunner fleet({sim("127.90.2.1", "antminer")});
  Json farm = {{"farm_name", "F"}, {"miners", Json::array({Json{{"name", "A"}, {"ip", "127.90.2.1"}}})}};
  std::ofstream(dir_ / "farm.json") << farm.dump();
  devcloud::DevCloudOptions cloud_options;
  cloud_options.port = 0;
  cloud_options.token = TOKEN;
  cloud_options.farm_file = dir_ / "farm.json";
  cloud_options.max_body = 512;  // one stock record is larger
  cloud_ = std::make_unique<devcloud::DevCloud>(io_, cloud_options);
  auto results = run_cycles(agent_config(cloud_->metrics_url()));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].send_error, "HTTP 413");
  EXPECT_EQ(printed_, std::vector<std::string>{"Falha ao enviar os dados para a nuvem: HTTP 413"});
}

TEST(CycleSummaryLine, NamesTheStatusOrTheErrorOrThatNothingWasPosted) {
  CycleSummary summary;
  summary.time = "08:15:00";
  EXPECT_EQ(summary_line(summary), "08:15:00 · máquinas lidas: 0 · online: 0 · 0 bytes enviados · nada enviado");
  summary.machines_read = 3;
  summary.machines_online = 2;
  summary.post = PostOutcome{2048, 0, "connect: Connection refused"};
  EXPECT_EQ(summary_line(summary),
            "08:15:00 · máquinas lidas: 3 · online: 2 · 2048 bytes enviados · connect: Connection refused");
}

TEST_F(CycleTest, WrongTokenAndUnreachableCloudArePrintedWithoutTheToken) {
  start_cloud(Json::array());
  Json config = agent_config(cloud_->metrics_url());
  config["agent_token"] = "wrong-token";
  run_cycles(config);
  // The config fetch and the command step each print their failure.
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[0], "Falha ao buscar configuração da nuvem: HTTP 401");
  EXPECT_EQ(printed_[1], "Erro ao processar comando remoto: HTTP status 401");

  printed_.clear();
  // Nothing listens on this port: the failures are printed and the cycle ends normally.
  auto results = run_cycles(agent_config("http://127.0.0.1:9/api/agent/metrics"));
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[0].rfind("Falha ao buscar configuração da nuvem: ", 0), 0u);
  EXPECT_EQ(printed_[1].rfind("Erro ao processar comando remoto: ", 0), 0u);
  EXPECT_TRUE(results[0].records.empty());
}

// A server that answers every request with one fixed HTTP response.
class FixedServer {
 public:
  FixedServer(asio::io_context& io, std::string response)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        response_(std::make_shared<std::string>(std::move(response))) {
    accept();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/agent/metrics";
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      auto response = response_;
      sock->async_read_some(asio::buffer(*buf), [sock, buf, response](boost::system::error_code, std::size_t) {
        asio::async_write(*sock, asio::buffer(*response), [sock, response](boost::system::error_code, std::size_t) {
          boost::system::error_code ignored;
          sock->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        });
      });
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::string> response_;  // shared with pending writes, which may outlive the server
};

TEST_F(CycleTest, ConfigAnswersThatAreNotAFarmObjectAreFailedFetches) {
  struct Case {
    const char* body;
    const char* why;
  };
  for (const Case& c : {Case{"<html>oops</html>", "not JSON"}, Case{"[1, 2]", "a list"},
                        Case{"{\"miners\": ", "truncated JSON"}, Case{"", "empty body"}}) {
    SCOPED_TRACE(c.why);
    printed_.clear();
    std::string body = c.body;
    FixedServer server(io_, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    TunnelState state;
    state.enabled = true;
    HttpClient client(io_.get_executor());
    auto fut = asio::co_spawn(io_, fetch_remote_miners(client, server.url(), {}, &state), asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    EXPECT_FALSE(fut.get());
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].rfind("Falha ao buscar configuração da nuvem: ", 0), 0u);
    EXPECT_TRUE(state.enabled) << "a failed fetch leaves the tunnel state alone";
  }
}

TEST_F(CycleTest, ConfigFetchUpdatesTheTunnelState) {
  struct Case {
    const char* body;
    bool list;
    bool enabled;
    const char* relay;
    std::size_t tunnel_miners;
  };
  const std::vector<Case> cases{
      {R"({"miners": [{"ip": "1.2.3.4"}], "remote_access_enabled": 1, "remote_relay_url": "wss://r/x"})", true,
       true, "wss://r/x", 1},
      {R"({"remote_access_enabled": true})", false, true, "", 0},
      {R"({"miners": null, "remote_relay_url": null})", false, false, "", 0},
      {R"({"miners": [], "remote_access_enabled": 0})", true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    FixedServer server(io_, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
    TunnelState state;
    state.miners = share_miners(Json::array({1, 2, 3}));
    HttpClient client(io_.get_executor());
    auto fut = asio::co_spawn(io_, fetch_remote_miners(client, server.url(), {}, &state), asio::use_future);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    auto got = fut.get();
    EXPECT_EQ(got.has_value(), c.list);
    EXPECT_EQ(state.enabled, c.enabled);
    EXPECT_EQ(state.relay_url, c.relay);
    EXPECT_EQ(state.miners->size(), c.tunnel_miners);
    for (const auto& line : printed_) ADD_FAILURE() << line;
    printed_.clear();
  }
}

TEST_F(CycleTest, ACloudThatHangsIsGivenUpAfterFifteenSeconds) {
  start_cloud(Json::array());
  cloud_->hang_next("/api/agent/config", 1);
  auto started = std::chrono::steady_clock::now();
  run_cycles(agent_config(cloud_->metrics_url()));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0].rfind("Falha ao buscar configuração da nuvem: ", 0), 0u);
}

TEST(MetricsReport, CarriesTheRecordsAfterTheTimestamp) {
  Json report = make_metrics_report(Json::array({Json{{"ip", "1"}}}));
  ASSERT_TRUE(report.is_object());
  auto it = report.begin();
  EXPECT_EQ(it.key(), "observed_at");
  EXPECT_EQ((++it).key(), "metrics");
  EXPECT_EQ(report["metrics"].size(), 1u);
  const std::string stamp = report["observed_at"];
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
}

}  // namespace
}  // namespace korvane::service
