// The window-side collector: its merge and rename rules, and its thread against the
// development cloud and simulated machines on loopback (events, cloud failures, restart
// after an unexpected failure, stop).
#include "devcloud/server.hpp"
#include "i18n/i18n.hpp"
#include "minersim/fleet.hpp"
#include "service/collector.hpp"
#include "service/commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr const char* TOKEN = "farm-token-hub-77c1";


// ---- merge rules ---------------------------------------------------------------------

struct MergeCase {
  const char* what;
  Json local;
  Json remote;
  Json expected;
};

TEST(CollectorMerge, NamesComeFromTheCloudByIdThenMacThenIpAndNewMachinesAreAppendedByIp) {
  const MergeCase cases[] = {
      {"id wins whatever the IP and MAC",
       Json::array({{{"id", 7}, {"name", "S19-A"}, {"ip", "10.0.0.1"}, {"mac", "AA:BB:CC:DD:EE:09"}}}),
       Json::array({{{"id", "7"}, {"name", "Rack 1"}, {"ip", "10.0.0.1"}}}),
       Json::array({{{"id", 7}, {"name", "Rack 1"}, {"ip", "10.0.0.1"}, {"mac", "AA:BB:CC:DD:EE:09"}}})},
      {"MAC compared with its case folded",
       Json::array({{{"name", "old"}, {"ip", "10.0.0.2"}, {"mac", "AA:BB:CC:DD:EE:01"}}}),
       Json::array({{{"name", "by mac"}, {"ip", "10.0.0.2"}, {"mac", "aa:bb:cc:dd:ee:01"}}}),
       Json::array({{{"name", "by mac"}, {"ip", "10.0.0.2"}, {"mac", "AA:BB:CC:DD:EE:01"}}})},
      {"MAC separators are not normalised, the IP still matches",
       Json::array({{{"name", "old"}, {"ip", "10.0.0.3"}, {"mac", "AA:BB:CC:DD:EE:01"}}}),
       Json::array({{{"name", "dashes"}, {"ip", "10.0.0.99"}, {"mac", "aa-bb-cc-dd-ee-01"}},
                    {{"name", "by ip"}, {"ip", "10.0.0.3"}}}),
       Json::array({{{"name", "by ip"}, {"ip", "10.0.0.3"}, {"mac", "AA:BB:CC:DD:EE:01"}},
                    {{"name", "dashes"}, {"ip", "10.0.0.99"}, {"mac", "aa-bb-cc-dd-ee-01"}}})},
      {"an empty remote name leaves the local one",
       Json::array({{{"id", 1}, {"name", "keep"}, {"ip", "10.0.0.4"}}}),
       Json::array({{{"id", 1}, {"name", ""}, {"ip", "10.0.0.4"}}}),
       Json::array({{{"id", 1}, {"name", "keep"}, {"ip", "10.0.0.4"}}})},
      {"two new entries sharing an IP are both appended, one without IP is not",
       Json::array(),
       Json::array({{{"name", "a"}, {"ip", "10.0.0.5"}}, {{"name", "b"}, {"ip", "10.0.0.5"}}, {{"name", "no ip"}}}),
       Json::array({{{"name", "a"}, {"ip", "10.0.0.5"}}, {{"name", "b"}, {"ip", "10.0.0.5"}}})},
      {"local entries are never removed",
       Json::array({{{"name", "local only"}, {"ip", "10.0.0.6"}}}),
       Json::array(),
       Json::array({{{"name", "local only"}, {"ip", "10.0.0.6"}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_remote_miners(c.local, c.remote), c.expected) << c.what;
}

TEST(CollectorMerge, AMachineIsAppendedOnceAndDemonstrationEntriesAreDropped) {
  const Json remote = drop_mock_entries(Json::array({{{"id", 1}, {"name", "Mock"}, {"ip", "10.0.0.1"}, {"is_mock", true}},
                                                     {{"id", 2}, {"name", "Real"}, {"ip", "10.0.0.2"}, {"is_mock", false}}}));
  ASSERT_EQ(remote.size(), 1u);
  Json local = Json::array({{{"id", 1}, {"name", "Mine"}, {"ip", "10.0.0.9"}}});
  local = merge_remote_miners(local, remote);
  local = merge_remote_miners(local, remote);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0]["name"], "Mine");  // the mock entry lends no name
  EXPECT_EQ(local[1]["name"], "Real");
  EXPECT_EQ(drop_mock_entries(Json()), Json::array());
}

TEST(CollectorMerge, RenamesApplyByCurrentIpAndIgnoreEmptyNames) {
  Json local = Json::array({{{"name", "A"}, {"ip", "10.0.0.5"}}, {{"name", "B"}, {"ip", "10.0.0.6"}}, {{"name", "C"}}});
  local = apply_renames(local, Json{{"10.0.0.5", "Rack 2"}, {"10.0.0.6", ""}});
  EXPECT_EQ(local[0]["name"], "Rack 2");
  EXPECT_EQ(local[1]["name"], "B");
  EXPECT_EQ(local[2]["name"], "C");
  EXPECT_EQ(apply_renames(local, Json()), local);
}

TEST(CollectorMerge, FailuresAreShownAsKindAndQuotedMessage) {
  EXPECT_EQ(describe_failure(std::runtime_error("boom")), "runtime_error('boom')");
  EXPECT_EQ(describe_failure(CommandStepError("bad")), "CommandStepError('bad')");
}

// ---- the thread against the development cloud -------------------------------------

// A server that answers every request with 200 and a body that is not JSON.
class NotJsonServer {
 public:
  explicit NotJsonServer(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = std::string("http://") + ip + ":" + std::to_string(ntohs(addr.sin_port)) + "/api/agent/metrics";
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        char request[4096];
        [[maybe_unused]] auto got = ::recv(connection, request, sizeof request, 0);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot json!";
        [[maybe_unused]] auto sent = ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  ~NotJsonServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
};

class CollectorThread : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_locale("pt-BR");
    dir_ = fs::temp_directory_path() / ("korvane-collector-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (collector_) {
      collector_->stop();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!collector_->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(collector_->finished());
    }
    for (const auto& event : seen_) EXPECT_EQ(event.dump().find(TOKEN), std::string::npos) << event.dump();
    if (cloud_) cloud_->stop();
    if (server_.joinable()) server_.join();
    fs::remove_all(dir_);
  }

  void start_cloud(const Json& miners) {
    std::ofstream(dir_ / "farm.json") << Json{{"farm_name", "Fazenda Hub"}, {"miners", miners}}.dump();
    devcloud::DevCloudOptions options;
    options.host = "127.100.0.1";
    options.port = 0;
    options.token = TOKEN;
    options.farm_file = dir_ / "farm.json";
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    server_ = std::thread([this] { io_.run(); });
  }

  void start_collector(const std::string& api_url, Json miners, int interval = 30) {
    Json config{{"api_url", api_url}, {"agent_token", TOKEN}, {"poll_interval_seconds", interval}};
    CollectorTimings timings;
    timings.restart_wait = 200ms;
    collector_ = std::make_unique<Collector>(events_, config, std::move(miners), timings);
    collector_->start();
  }

  // The next event of the given type (tunnel events are skipped unless asked for).
  Json next_event(const std::string& type, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events_->pop_for(100ms);
      if (!event) continue;
      seen_.push_back(*event);
      if ((*event)["type"] == type) return *event;
    }
    ADD_FAILURE() << "no " << type << " event";
    return Json();
  }

  fs::path dir_;
  asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::thread server_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::unique_ptr<Collector> collector_;
  std::vector<Json> seen_;
};

minersim::SimMachine sim(std::string ip, std::string type) {
  minersim::SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.hashrate_ths = 100;
  return m;
}

TEST_F(CollectorThread, MergesTheCloudListReadsTheMachinesAndAppliesRenames) {
  minersim::FleetRunner fleet({sim("127.100.1.1", "whatsminer"), sim("127.100.1.2", "avalon")});
  start_cloud(Json::array({{{"id", 7}, {"name", "Rack 1"}, {"ip", "127.100.1.1"}, {"type", "whatsminer"}},
                           {{"id", 8}, {"name", "Avalon"}, {"ip", "127.100.1.2"}, {"type", "avalon"}},
                           {{"id", 9}, {"name", "Demo"}, {"ip", "127.100.1.3"}, {"is_mock", true}}}));
  cloud_->rename_on_next_report(Json{{"127.100.1.2", "Rack 2"}});
  start_collector(cloud_->metrics_url(), Json::array({{{"id", 7}, {"name", "S19-A"}, {"ip", "127.100.1.1"}, {"type", "whatsminer"}}}));

  const Json updated = next_event("miners_updated");
  EXPECT_EQ(updated["farm_name"], "Fazenda Hub");
  EXPECT_EQ(updated["server_online"], true);
  ASSERT_EQ(updated["miners"].size(), 2u);
  EXPECT_EQ(updated["miners"][0]["name"], "Rack 1");
  EXPECT_EQ(updated["miners"][1]["ip"], "127.100.1.2");

  const Json metrics = next_event("metrics");
  ASSERT_EQ(metrics["metrics"].size(), 2u);
  EXPECT_EQ(metrics["metrics"][0]["online"], true);
  EXPECT_EQ(metrics["metrics"][1]["online"], true);
  EXPECT_TRUE(metrics["message"].get<std::string>().starts_with("Telemetria enviada às ")) << metrics["message"];
  EXPECT_NE(metrics["message"].get<std::string>().find("2 máquina(s)"), std::string::npos);
  // The renames of the report's answer are in the collector's list (it now pauses 30 s).
  const TunnelState state = collector_->tunnel_state();
  ASSERT_EQ(state.miners->size(), 2u);
  EXPECT_EQ((*state.miners)[1]["name"], "Rack 2");
  EXPECT_EQ(state.token, TOKEN);
  EXPECT_EQ(cloud_->state()["readings"].size(), 2u);
}

TEST_F(CollectorThread, CloudFailuresBecomeServerErrorsAndAnEmptyListAStatus) {
  start_cloud(Json::array());
  cloud_->fail_next("/api/agent/config", 500);
  start_collector(cloud_->metrics_url(), Json::array(), 1);
  const Json failed = next_event("server_error");
  EXPECT_EQ(failed["server_online"], false);
  EXPECT_EQ(failed["error"], "HTTP 500");
  EXPECT_EQ(failed["message"], "Falha ao sincronizar com a nuvem: HTTP 500");
  EXPECT_EQ(next_event("status")["message"], i18n::t("collector.no_miners"));
  // The next cycle (one second later) syncs again.
  EXPECT_EQ(next_event("miners_updated")["miners"], Json::array());
}

TEST_F(CollectorThread, AnUnreachableCloudAndAFailedReportAreServerErrors) {
  minersim::FleetRunner fleet({sim("127.100.2.1", "avalon")});
  start_cloud(Json::array());
  cloud_->fail_next("/api/agent/metrics", 503);
  start_collector(cloud_->metrics_url(), Json::array({{{"ip", "127.100.2.1"}, {"type", "avalon"}}}));
  const Json send_failed = next_event("server_error");
  EXPECT_EQ(send_failed["message"], "Falha ao enviar os dados para a nuvem: HTTP 503");
  collector_->stop();
  collector_.reset();

  // Nothing listens on this address: the sync fails and the readings still go on.
  start_collector("http://127.100.0.9:9/api/agent/metrics", Json::array({{{"ip", "127.100.2.1"}, {"type", "avalon"}}}));
  const Json sync_failed = next_event("server_error");
  EXPECT_TRUE(sync_failed["message"].get<std::string>().starts_with("Falha ao sincronizar com a nuvem: "));
}

TEST_F(CollectorThread, AnUnexpectedFailureRestartsTheLoopAndStopEndsTheThread) {
  NotJsonServer server("127.100.0.2");
  start_collector(server.url(), Json::array(), 1);
  const Json first = next_event("status");
  EXPECT_EQ(first["message"],
            "Coleta reiniciada após erro inesperado: runtime_error('resposta da nuvem não é um objeto JSON')");
  const auto before = std::chrono::steady_clock::now();
  next_event("status");  // restarted again after the (shortened) wait
  EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);

  collector_->stop();
  const auto stopped = std::chrono::steady_clock::now();
  while (!collector_->finished() && std::chrono::steady_clock::now() - stopped < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(collector_->finished());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
}

TEST_F(CollectorThread, StopDuringThePauseEndsWithinAboutASecond) {
  start_cloud(Json::array());
  start_collector(cloud_->metrics_url(), Json::array(), 30);
  next_event("status");  // no machines: the cycle is done and the pause begins
  collector_->stop();
  const auto stopped = std::chrono::steady_clock::now();
  while (!collector_->finished() && std::chrono::steady_clock::now() - stopped < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(collector_->finished());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2500ms);
  EXPECT_EQ(collector_->tunnel_state().stopped, true);
}

}  // namespace
}  // namespace korvane::service
