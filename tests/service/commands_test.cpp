// Command processing against the development cloud and simulated machines: what is
// fetched, run and answered, in which order, and how a failing cloud or a malformed
// command is handled by the headless agent and by the window-side step.
#include "service/commands.hpp"

#include "../miners/http_stub.hpp"
#include "devcloud/server.hpp"
#include "minersim/fleet.hpp"
#include "service/output.hpp"
#include "service/stages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace korvane::service {
namespace {

using minersim::Behaviour;
using minersim::SimMachine;
using testing::HttpStub;
using testing::StubAnswer;
using testing::StubRequest;
using Clock = std::chrono::system_clock;

constexpr const char* TOKEN = "farm-token-c0ffee";
constexpr const char* ERROR_PREFIX = "Erro ao processar comando remoto: ";

SimMachine sim(std::string ip, std::string type = "antminer", Behaviour b = Behaviour::answer, int delay_ms = 0) {
  SimMachine m;
  m.ip = std::move(ip);
  m.type = std::move(type);
  m.behaviour = b;
  m.delay_ms = delay_ms;
  return m;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_output([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      printed_.push_back(line);
    });
    devcloud::DevCloudOptions options;
    options.port = 0;
    options.token = TOKEN;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      cloud_log_.push_back({Clock::now(), std::string(line)});
    };
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
  }
  void TearDown() override {
    set_output({});
    cloud_->stop();
    for (const auto& line : printed()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
  }

  std::string commands_url() const { return cloud_->base_url() + "/api/agent/commands"; }
  HttpHeaders headers() const { return {{"Authorization", std::string("Bearer ") + TOKEN}, {"X-Agent-Version", "0.24.29"}}; }

  // Runs one command step on the test's event loop (the cloud serves on the same loop).
  void step(CommandStepOptions options = HEADLESS_COMMAND_STEP, std::string url = "", double timeout_s = 15.0) {
    HttpOptions http;
    http.timeout_s = timeout_s;
    HttpClient client(io_.get_executor(), http);
    if (url.empty()) url = commands_url();
    auto done = asio::co_spawn(io_, process_command(client, url, headers(), cloud_->base_url() + "/firmware", TOKEN, options),
                               asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    done.get();
  }

  // Lets queued work on the loop (background tasks) run until pred holds or time is up.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) io_.run_one_for(std::chrono::milliseconds(20));
    return pred();
  }

  Json replies() const { return cloud_->state()["replies"]; }
  std::vector<std::string> printed() {
    std::lock_guard lock(mutex_);
    return printed_;
  }
  // The time the cloud answered the first request whose log line starts with prefix.
  std::optional<Clock::time_point> logged_at(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : cloud_log_)
      if (line.starts_with(prefix)) return at;
    return std::nullopt;
  }

  asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::mutex mutex_;
  std::vector<std::string> printed_;
  std::vector<std::pair<Clock::time_point, std::string>> cloud_log_;
};

TEST_F(CommandsTest, RebootRunsOnEveryMachineAtOnceAndAnswersInTheOrderOfTheEntries) {
  // Every machine takes 400 ms to answer: run one after another they would need 1.2 s.
  minersim::FleetRunner fleet({sim("127.132.0.1", "antminer", Behaviour::slow, 400),
                               sim("127.132.0.2", "whatsminer", Behaviour::slow, 400),
                               sim("127.132.0.3", "antminer", Behaviour::refuse),
                               sim("127.132.0.4", "avalon", Behaviour::slow, 400)});
  cloud_->queue_command(Json{{"id", "cmd-9"},
                             {"kind", "reboot"},
                             {"miners", Json::array({Json{{"id", 1}, {"name", "A"}, {"ip", "127.132.0.1"}},
                                                     Json{{"id", 2}, {"name", "W"}, {"ip", "127.132.0.2"}},
                                                     Json{{"id", 3}, {"name", "Dead"}, {"ip", "127.132.0.3"}},
                                                     Json{{"id", 4}, {"name", "V"}, {"ip", "127.132.0.4"}}})}});
  step();

  ASSERT_EQ(replies().size(), 1u);
  Json expected = {
      {"command_id", "cmd-9"},
      {"results", Json::array({
                      Json{{"miner_id", 1}, {"name", "A"}, {"success", true}, {"message", "Comando de reinício enviado para A (127.132.0.1)."}},
                      Json{{"miner_id", 2}, {"name", "W"}, {"success", true}, {"message", "Comando de reinício enviado para W (127.132.0.2)."}},
                      Json{{"miner_id", 3}, {"name", "Dead"}, {"success", false}, {"message", "Sem resposta de Dead (127.132.0.3)."}},
                      Json{{"miner_id", 4}, {"name", "V"}, {"success", true}, {"message", "Comando de reinício enviado para V (127.132.0.4)."}},
                  })}};
  EXPECT_EQ(replies()[0], expected);
  EXPECT_TRUE(printed().empty());

  // Order of the steps: the GET was answered before any machine got the command, and the
  // reply was posted after every machine had it.
  auto got = logged_at("GET /api/agent/commands 200");
  auto posted = logged_at("POST /api/agent/commands 200");
  ASSERT_TRUE(got && posted);
  std::vector<Clock::time_point> arrivals;
  for (const char* ip : {"127.132.0.1", "127.132.0.2", "127.132.0.4"}) {
    auto log = fleet.fleet().received_log(ip);
    ASSERT_EQ(log.size(), 1u) << ip;
    EXPECT_EQ(log[0].command, "restart");
    EXPECT_LE(*got, log[0].at) << ip;
    EXPECT_LE(log[0].at, *posted) << ip;
    arrivals.push_back(log[0].at);
  }
  // One after another, each machine would get the command only after the previous one
  // had answered (400 ms later).
  auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end());
  EXPECT_LT(*last - *first, std::chrono::milliseconds(300)) << "the actions did not run at the same time";
}

TEST_F(CommandsTest, EachKindRunsItsActionWithTheCommandsArguments) {
  minersim::FleetRunner fleet({sim("127.132.1.1", "avalon"), sim("127.132.1.2", "antminer")});
  const Json machines = Json::array({Json{{"name", "V"}, {"ip", "127.132.1.1"}, {"type", "avalon"}},
                                     Json{{"name", "S"}, {"ip", "127.132.1.2"}}});
  struct Case {
    Json command;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {{{"kind", "set_profile"}, {"miners", machines}},  // no profile: "normal"
       {"Perfil 'normal' aplicado em V.", "Perfil 'normal' não suportado em S."}},
      {{{"kind", "set_profile"}, {"profile", ""}, {"miners", machines}},
       {"Perfil 'normal' aplicado em V.", "Perfil 'normal' não suportado em S."}},
      {{{"kind", "set_profile"}, {"profile", "high"}, {"miners", machines}},
       {"Perfil 'high' aplicado em V.", "Perfil 'high' não suportado em S."}},
      {{{"kind", "set_preset"}, {"params", {{"mode", "eco"}}}, {"miners", machines}},
       {"Preset térmico (eco) não suportado em V.", "Preset térmico (eco) não suportado em S."}},
      {{{"kind", "set_preset"}, {"miners", machines}},
       {"Preset térmico (reduce) não suportado em V.", "Preset térmico (reduce) não suportado em S."}},
      {{{"kind", "stop_mining"}, {"credentials", "not an object"}, {"miners", machines}},
       {"Mineração pausada em V (127.132.1.1).", "Mineração pausada em S (127.132.1.2)."}},
      {{{"kind", "pool_update"}, {"miners", machines}},  // no pools
       {"Nenhuma pool informada.", "Nenhuma pool informada."}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command.dump());
    Json queued = cloud_->queue_command(cases[i].command);
    step();
    ASSERT_EQ(replies().size(), i + 1);
    const Json reply = replies()[i];
    EXPECT_EQ(reply["command_id"], queued["id"]);
    std::vector<std::string> messages;
    for (const auto& r : reply["results"]) messages.push_back(r["message"]);
    EXPECT_EQ(messages, cases[i].messages);
  }
  EXPECT_EQ(fleet.fleet().received("127.132.1.1"),
            (std::vector<std::string>{"ascset|0,workmode,0", "ascset|0,workmode,0", "ascset|0,workmode,1", "ascdisable|0"}));
  EXPECT_EQ(fleet.fleet().received("127.132.1.2"), (std::vector<std::string>{"ascdisable|0"}));
}

TEST_F(CommandsTest, OnlyKnownKindsAreAnsweredAndAnEmptyListStillGetsAReply) {
  minersim::FleetRunner fleet({sim("127.132.2.1")});
  const Json one = Json::array({Json{{"ip", "127.132.2.1"}}});
  step();  // nothing pending
  cloud_->queue_command(Json{{"kind", "Reboot"}, {"miners", one}});
  step();
  cloud_->queue_command(Json{{"kind", 5}, {"miners", one}});
  step();
  cloud_->queue_command(Json{{"miners", one}});
  step();
  cloud_->fail_next("/api/agent/commands", 200);  // a 2xx object without "command"
  step();
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(fleet.fleet().received("127.132.2.1").empty());

  cloud_->queue_command(Json{{"id", 77}, {"kind", "pool_update"}, {"miners", Json::array()}});
  step();
  cloud_->queue_command(Json{{"id", 78}, {"kind", "reboot"}});
  step();
  ASSERT_EQ(replies().size(), 2u);
  EXPECT_EQ(replies()[0], (Json{{"command_id", 77}, {"results", Json::array()}}));
  EXPECT_EQ(replies()[1], (Json{{"command_id", 78}, {"results", Json::array()}}));
  EXPECT_TRUE(printed().empty());
}

TEST_F(CommandsTest, TheCyclesCommandStageIsTheHeadlessStep) {
  cloud_->queue_command(Json{{"id", 3}, {"kind", "Reboot"}});
  cloud_->queue_command(Json{{"id", 4}, {"kind", "stop_mining"}});
  cloud_->fail_next("/api/agent/commands", 502);
  HttpClient client(io_.get_executor());
  for (int i = 0; i < 3; ++i) {
    auto done = asio::co_spawn(io_, handle_pending_command(client, commands_url(), headers(), "", TOKEN), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    done.get();
  }
  EXPECT_EQ(printed(), (std::vector<std::string>{std::string(ERROR_PREFIX) + "HTTP status 502"}));
  EXPECT_EQ(replies(), Json::array({Json{{"command_id", 4}, {"results", Json::array()}}}));
}

TEST_F(CommandsTest, PoolCredentialsNeverReachTheReply) {
  const std::string machine_pw = "vn1sh-pw-31337";
  HttpStub api("127.132.3.1", [](const StubRequest& r) -> StubAnswer {
    if (r.target == "/api/v1/unlock") return StubAnswer::json(Json{{"token", "t"}});
    if (r.target == "/api/v1/settings") return StubAnswer::json(Json::object());
    return {404, "{}"};
  });
  cloud_->queue_command(Json{{"id", 5},
                             {"kind", "pool_update"},
                             {"credentials", {{"username", "root"}, {"password", machine_pw}}},
                             {"pools", Json::array({Json{{"url", "stratum+tcp://p:1"}, {"worker", "w"}, {"password", "pool-pw-777"}}})},
                             {"miners", Json::array({Json{{"name", "V"}, {"ip", "127.132.3.1"}, {"type", "whatsminer"}}})}});
  step();
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0]["results"][0]["success"], true) << replies()[0];
  const std::string text = replies()[0].dump();
  EXPECT_EQ(text.find(machine_pw), std::string::npos);
  EXPECT_EQ(text.find("pool-pw-777"), std::string::npos);
}

TEST_F(CommandsTest, AFailingCloudIsPrintedByTheAgentAndIgnoredByTheWindowStep) {
  minersim::FleetRunner fleet({sim("127.132.4.1")});
  const Json command = {{"kind", "reboot"}, {"miners", Json::array({Json{{"ip", "127.132.4.1"}}})}};

  cloud_->fail_next("/api/agent/commands", 500);
  step();
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_EQ(printed()[0], std::string(ERROR_PREFIX) + "HTTP status 500");

  cloud_->hang_next("/api/agent/commands");
  step(HEADLESS_COMMAND_STEP, "", 0.3);
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_TRUE(printed()[1].starts_with(ERROR_PREFIX)) << printed()[1];

  cloud_->fail_next("/api/agent/commands", 503);
  EXPECT_NO_THROW(step(WINDOW_COMMAND_STEP));
  cloud_->hang_next("/api/agent/commands");
  EXPECT_NO_THROW(step(WINDOW_COMMAND_STEP, "", 0.3));
  EXPECT_EQ(printed().size(), 2u) << "the window step stays silent";

  // Nothing was lost: the command is still pending and is carried out by the next step.
  cloud_->queue_command(command);
  step(WINDOW_COMMAND_STEP);
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(fleet.fleet().received("127.132.4.1"), (std::vector<std::string>{"restart"}));
}

TEST_F(CommandsTest, AReplyThatCannotBePostedIsAFailureOfTheStep) {
  minersim::FleetRunner fleet({sim("127.132.5.1")});
  const Json command = {{"id", 1}, {"kind", "reboot"}, {"miners", Json::array({Json{{"ip", "127.132.5.1"}}})}};
  HttpStub cloud("127.132.5.2", [&](const StubRequest& r) -> StubAnswer {
    if (r.method == "GET") return StubAnswer::json(Json{{"command", command}});
    return {200, "", "", true};  // the POST is never answered
  }, 0);
  const std::string url = "http://127.132.5.2:" + std::to_string(cloud.port()) + "/api/agent/commands";
  step(HEADLESS_COMMAND_STEP, url, 0.3);
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_TRUE(printed()[0].starts_with(ERROR_PREFIX)) << printed()[0];
  EXPECT_NO_THROW(step(WINDOW_COMMAND_STEP, url, 0.3));
  EXPECT_EQ(printed().size(), 1u);
  EXPECT_EQ(cloud.targets(), (std::vector<std::string>{"GET /api/agent/commands", "POST /api/agent/commands",
                                                       "GET /api/agent/commands", "POST /api/agent/commands"}));
  EXPECT_EQ(fleet.fleet().received("127.132.5.1").size(), 2u) << "no memory of handled commands";
}

TEST_F(CommandsTest, MalformedAnswersArePrintedByTheAgentAndEndTheWindowStep) {
  struct Case {
    const char* what;
    StubAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"body not JSON", {200, "<html>oops</html>"}, "a resposta de comandos não é JSON"},
      {"body a list", StubAnswer::json(Json::array({1})), "a resposta de comandos não é um objeto JSON"},
      {"command a text", StubAnswer::json(Json{{"command", "reboot"}}), "o comando pendente não é um objeto JSON"},
      {"miners not a list", StubAnswer::json(Json{{"command", {{"kind", "reboot"}, {"miners", "127.0.0.1"}}}}),
       "o campo miners do comando não é uma lista"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub cloud("127.132.6.1", [&](const StubRequest&) { return c.answer; }, 0);
    const std::string url = "http://127.132.6.1:" + std::to_string(cloud.port()) + "/api/agent/commands";
    const std::size_t before = printed().size();
    step(HEADLESS_COMMAND_STEP, url);
    ASSERT_EQ(printed().size(), before + 1);
    EXPECT_EQ(printed().back(), ERROR_PREFIX + c.error);
    try {
      step(WINDOW_COMMAND_STEP, url);
      ADD_FAILURE() << "the window step must end with the failure";
    } catch (const CommandStepError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    for (const auto& r : cloud.requests()) EXPECT_EQ(r.method, "GET") << "no reply for a malformed command";
  }
}

TEST_F(CommandsTest, FirmwareCommandStartsABackgroundJobThatAnswersLater) {
  cloud_->queue_command(Json{{"id", "fw-1"},
                             {"kind", "firmware"},
                             {"options", {{"dry_run", true}}},
                             {"miners", Json::array({Json{{"ip", "127.132.7.1"}}, Json{{"ip", "127.132.7.2"}}})}});
  step();
  ASSERT_GE(printed().size(), 1u);
  EXPECT_EQ(printed()[0], "Instalando firmware em 2 máquina(s)...");
  EXPECT_TRUE(replies().empty()) << "the step does not wait for the job";
  EXPECT_EQ(background_task_count(), 1u);

  ASSERT_TRUE(run_until([&] { return replies().size() == 1 && background_task_count() == 0; }));
  const Json reply = replies()[0];
  EXPECT_EQ(reply["command_id"], "fw-1");
  EXPECT_TRUE(reply["results"].is_array());
  EXPECT_TRUE(reply.contains("summary"));

  // The window step neither runs nor answers firmware commands.
  cloud_->queue_command(Json{{"kind", "firmware"}, {"miners", Json::array({Json{{"ip", "127.132.7.1"}}})}});
  const std::size_t lines = printed().size();
  step(WINDOW_COMMAND_STEP);
  EXPECT_EQ(background_task_count(), 0u);
  run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(printed().size(), lines);
}

}  // namespace
}  // namespace korvane::service
