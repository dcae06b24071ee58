// End to end against the in-process development cloud: remote access switched on through
// /dev/remote, the agent's config fetch filling the TunnelState, the relay connection
// with its token and hello as the cloud saw them, switching off again, a wrong token,
// and queuing a command on a running development cloud from its command line.
#include "devcloud/server.hpp"
#include "service/config.hpp"
#include "service/cycle.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <thread>

namespace korvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* TOKEN = "farm-token-relay-1";

TunnelSettings quick() {
  TunnelSettings s;
  s.reconnect_min = Seconds(0.05);
  s.reconnect_max = Seconds(0.2);
  s.idle_recheck = Seconds(0.05);
  s.open_timeout = Seconds(1);
  s.frame_wait = Seconds(0.05);
  s.stop_poll = Seconds(0.05);
  return s;
}

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    devcloud::DevCloudOptions options;
    options.port = 0;
    options.token = TOKEN;
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    client_ = std::make_unique<HttpClient>(io_.get_executor());
  }
  void TearDown() override {
    client_.reset();
    cloud_->stop();
    io_.run_for(100ms);
  }

  template <class T>
  T wait_for(awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io_.run_one_for(50ms);
    return done.get();
  }
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred() && Clock::now() < deadline) io_.run_for(5ms);
    return pred();
  }
  // The agent's own config fetch, as the cycle does it.
  void fetch_config(TunnelState& state, const std::string& token = TOKEN) {
    const HttpHeaders headers = {{"Authorization", "Bearer " + token}, {"X-Agent-Version", "0.24.29"}};
    wait_for(service::fetch_remote_miners(*client_, service::config_url_from_api_url(cloud_->metrics_url()), headers,
                                          &state));
  }
  HttpResponse post_remote(const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = cloud_->base_url() + "/dev/remote";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return wait_for(client_->send(request));
  }
  Json relay() const { return cloud_->state()["relay"]; }

  asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(RelayEndToEnd, RemoteAccessOnConnectsWithTokenAndHelloThenOffCloses) {
  TunnelState state;
  state.token = TOKEN;
  fetch_config(state);
  EXPECT_FALSE(state.enabled);

  const HttpResponse on = post_remote(R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(cloud_->farm_config()["remote_relay_url"], cloud_->relay_url());
  EXPECT_EQ(cloud_->relay_url(), "ws://127.0.0.1:" + std::to_string(cloud_->port()) + "/relay");
  fetch_config(state);
  ASSERT_TRUE(state.enabled);
  ASSERT_EQ(state.relay_url, cloud_->relay_url());

  std::vector<std::string> states;
  Tunnel tunnel([&] { return state; }, [&](const std::string& s, const std::string&) { states.push_back(s); }, quick());
  bool finished = false;
  asio::co_spawn(io_, tunnel.run(), [&](std::exception_ptr) { finished = true; });

  ASSERT_TRUE(run_until([&] { return relay()["connected"] == 1; }));
  ASSERT_TRUE(run_until([&] { return relay()["last_hello"].is_string(); }));
  EXPECT_EQ(relay()["last_hello"], HELLO_FRAME);
  EXPECT_EQ(relay()["connections"], 1);

  ASSERT_EQ(post_remote(R"({"enabled": false})").status, 200);
  fetch_config(state);
  EXPECT_FALSE(state.enabled);
  ASSERT_TRUE(run_until([&] { return relay()["connected"] == 0; }));
  ASSERT_TRUE(run_until([&] { return !states.empty() && states.back() == "off"; }));
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "off"}));

  state.stopped = true;
  ASSERT_TRUE(run_until([&] { return finished; }));
}

TEST_F(RelayEndToEnd, AWrongTokenIsRefusedAndRetried) {
  cloud_->set_remote_access(true);
  TunnelState state;
  state.token = TOKEN;
  fetch_config(state);
  state.token = "not-the-farm-token";
  Tunnel tunnel([&] { return state; }, nullptr, quick());
  bool finished = false;
  asio::co_spawn(io_, tunnel.run(), [&](std::exception_ptr) { finished = true; });
  ASSERT_TRUE(run_until([&] { return tunnel.last_failure() == "InvalidStatus"; }));
  EXPECT_EQ(relay()["connections"], 0);
  state.stopped = true;
  ASSERT_TRUE(run_until([&] { return finished; }));
}

TEST_F(RelayEndToEnd, RemoteSwitchTakesOnlyABoolean) {
  for (const char* body : {R"({})", R"({"enabled": "yes"})", R"([true])", "not json"})
    EXPECT_EQ(post_remote(body).status, 400) << body;
  EXPECT_EQ(cloud_->farm_config()["remote_access_enabled"], false);
}

TEST(DevCloudCommandLine, QueuesACommandOnARunningCloud) {
  const std::filesystem::path exe = std::filesystem::path(KORVANE_BIN_DIR) / "korvane-devcloud";
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "korvane-devcloud is not built";
  asio::io_context io;
  devcloud::DevCloudOptions options;
  options.port = 0;
  options.token = TOKEN;
  devcloud::DevCloud cloud(io, options);
  std::thread server([&] { io.run(); });
  const std::string port = std::to_string(cloud.port());
  const auto run = [&](const std::string& args) {
    const int status = std::system((exe.string() + " " + args + " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("--queue '{\"type\": \"reboot\", \"miner_ids\": [\"3\"]}' --port " + port), 0);
  EXPECT_NE(run("--queue 'not json' --port " + port), 0);
  EXPECT_NE(run("--queue '[1]' --port " + port), 0);
  cloud.stop();
  server.join();
  const Json commands = cloud.state()["commands"];
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["type"], "reboot");
  EXPECT_EQ(commands[0]["miner_ids"], Json::array({"3"}));
}

}  // namespace
}  // namespace korvane::tunnel
