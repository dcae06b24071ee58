// The install and revert jobs end to end against loopback machines and a loopback cloud:
// stages and their reports, dry runs, one image per distinct target, the one-job lock,
// failures in the middle of a job and the reply the cloud receives.
#include "core/settings.hpp"
#include "firmware/firmware.hpp"
#include "i18n/i18n.hpp"
#include "loopback_helpers.hpp"
#include "service/firmware_hook.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace korvane::firmware {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::MachinePeer;
using testing::MachineSetup;
using testing::run_task;

std::string image_for(const testing::Seen& r) {
  return "IMG|" + r.query("board").value_or("?") + "|" + r.query("model").value_or("?") + "|" +
         r.query("version").value_or("?") + "|" + std::string(2000, 'x');
}

Json target_for(const MachinePeer& machine, const std::string& name, Json extra = Json::object()) {
  Json t = {{"miner_id", "id-" + name}, {"name", name}, {"ip", "127.0.0.1"}, {"web_port", machine.port()},
            {"model", "Antminer S19"}, {"credentials", {{"username", "root"}, {"password", "root"}}}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// (state, percent, message) of one target in every report.
using Step = std::tuple<std::string, int, std::string>;

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    work = std::filesystem::temp_directory_path() /
           ("korvane-jobs-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(work);
    env.work_dir = work;
  }
  void TearDown() override {
    // Every job removes its images.
    EXPECT_TRUE(std::filesystem::is_empty(work));
    std::filesystem::remove_all(work);
    EXPECT_FALSE(job_busy());
  }

  ProgressCallback recorder() {
    return [this](const Json& states) { reports.push_back(states); };
  }
  std::vector<Step> steps_of(std::size_t index) const {
    std::vector<Step> out;
    for (const Json& r : reports) {
      if (index >= r.size()) continue;
      Step s{r[index]["state"].get<std::string>(), r[index]["percent"].get<int>(), r[index]["message"].get<std::string>()};
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  JobSummary install(Json targets, Json options = Json::object()) {
    return run_task(ioc, run_job(std::move(targets), std::move(options), cloud.url("/api/agent/firmware"), "farm-token",
                                 recorder(), env));
  }
  // Runs the command through run_command and returns the one reply the cloud received.
  Json command(Json cmd, std::vector<std::string>* log = nullptr) {
    HttpClient client(ioc.get_executor());
    LineLogger logger;
    if (log) logger = [log](const std::string& line) { log->push_back(line); };
    const HttpHeaders headers{{"Authorization", "Bearer farm-token"}, {"X-Agent-Version", "0.24.29"}};
    const std::size_t before = cloud.seen("/api/agent/commands").size();
    run_task(ioc, run_command(client, cloud.url("/api/agent/commands"), cloud.url("/api/agent/firmware"), headers,
                              "farm-token", std::move(cmd), logger, recorder(), env));
    const auto posted = cloud.seen("/api/agent/commands");
    EXPECT_EQ(posted.size(), before + 1);
    if (posted.empty()) return nullptr;
    EXPECT_EQ(posted.back().header("Authorization"), "Bearer farm-token");
    return parse_json(posted.back().body).value_or(nullptr);
  }

  asio::io_context ioc;
  std::filesystem::path work;
  JobEnvironment env;
  std::vector<Json> reports;
  LoopbackServer cloud{[](const testing::Seen& r) {
    if (r.path() == "/api/agent/firmware") return Answer{200, {}, image_for(r)};
    return Answer::json({{"ok", true}});
  }};
};

TEST_F(Jobs, InstallWalksEveryStageAndWritesTheImage) {
  MachinePeer machine(MachineSetup{.platform = "xil", .algorithms = {"SHA-256"}});
  const auto start = std::chrono::steady_clock::now();
  const JobSummary summary = install(Json::array({target_for(machine, "A")}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(340)) << "the pause after detecting";

  EXPECT_EQ(summary.to_json(), (Json{{"done", 1}, {"failed", 0}, {"skipped", 0}}));
  const std::vector<Step> expected{{"pending", 0, ""},
                                   {"detecting", 25, i18n::t("fwjob.detecting")},
                                   {"downloading", 55, "Baixando imagem VNish..."},
                                   {"uploading", 80, "Gravando firmware na ASIC..."},
                                   {"done", 100, "VNish instalado com sucesso"}};
  EXPECT_EQ(steps_of(0), expected);
  EXPECT_NE(i18n::t("fwjob.detecting"), "fwjob.detecting");
  EXPECT_EQ(reports.back()[0]["board"], "xil");
  EXPECT_EQ(reports.back()[0]["version"], "1.2.7");

  const auto downloads = cloud.seen("/api/agent/firmware");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Authorization"), "Bearer farm-token");
  EXPECT_EQ(machine.images(), std::vector<std::string>{image_for(downloads[0])});
  EXPECT_EQ(image_for(downloads[0]).substr(0, 30), "IMG|xil|Antminer S19|1.2.7|xxx");
  EXPECT_EQ(machine.digest_algorithms(), std::vector<std::string>{"SHA-256"});
}

TEST_F(Jobs, OneDownloadPerDistinctBoardModelAndVersion) {
  MachinePeer a(MachineSetup{.platform = "xil"});
  MachinePeer b(MachineSetup{.platform = "xil"});
  MachinePeer c(MachineSetup{.platform = "aml"});
  MachinePeer d(MachineSetup{.platform = "xil"});
  const JobSummary summary = install(Json::array({target_for(a, "A"), target_for(b, "B"), target_for(c, "C"),
                                                  target_for(d, "D", {{"version", "1.3.0"}})}));
  EXPECT_EQ(summary.done, 4);
  const auto downloads = cloud.seen("/api/agent/firmware");
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(a.images(), std::vector<std::string>{image_for(downloads[0])});
  EXPECT_EQ(b.images(), std::vector<std::string>{image_for(downloads[0])});
  EXPECT_EQ(c.images(), std::vector<std::string>{image_for(downloads[1])});
  EXPECT_EQ(downloads[1].query("board"), "aml");
  EXPECT_EQ(d.images(), std::vector<std::string>{image_for(downloads[2])});
  EXPECT_EQ(downloads[2].query("version"), "1.3.0");
}

TEST_F(Jobs, DryRunDetectsAndChangesNothing) {
  MachinePeer undetectable(MachineSetup{.platform = ""});
  MachinePeer vnish(MachineSetup{.platform = "xil"});
  MachinePeer own_board(MachineSetup{.platform = "xil"});
  MachinePeer hinted(MachineSetup{.platform = "xil"});
  const Json targets = Json::array({target_for(undetectable, "U"), target_for(vnish, "V"),
                                    target_for(own_board, "O", {{"board", " CV "}}), target_for(hinted, "H", {{"board", ""}})});
  // The options' hint applies only to targets without a board of their own.
  const JobSummary summary = install(targets, Json{{"dry_run", true}, {"board", " BB "}});
  EXPECT_EQ(summary.to_json(), (Json{{"done", 4}, {"failed", 0}, {"skipped", 0}}));

  const Json& last = reports.back();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"bb", "Controladora BeagleBone (informada) — kit pronto"},
      {"bb", "Controladora BeagleBone (informada) — kit pronto"},
      {"cv", "Controladora CVITEK (informada) — kit pronto"},
      {"bb", "Controladora BeagleBone (informada) — kit pronto"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(last[i]["state"], "dry_run") << i;
    EXPECT_EQ(last[i]["percent"], 100) << i;
    EXPECT_EQ(last[i]["board"], expected[i].first) << i;
    EXPECT_EQ(last[i]["message"], expected[i].second) << i;
  }
  // Every board was given, so no probe reached any machine.
  for (const MachinePeer* m : {&undetectable, &vnish, &own_board, &hinted}) EXPECT_TRUE(m->seen().empty());
  EXPECT_TRUE(cloud.seen().empty());

  // Without a hint the information endpoint decides.
  reports.clear();
  install(Json::array({target_for(undetectable, "U"), target_for(vnish, "V")}), Json{{"dry_run", 1}});
  EXPECT_EQ(reports.back()[0]["message"], "Controladora Amlogic (unknown) — kit pronto");
  EXPECT_EQ(reports.back()[0]["board"], "aml");
  EXPECT_EQ(reports.back()[1]["message"], "Controladora Xilinx (vnish_info) — kit pronto");
  EXPECT_TRUE(vnish.images().empty());
  EXPECT_TRUE(cloud.seen().empty());
}

TEST_F(Jobs, ProgressCopiesSurviveAFailingReceiver) {
  MachinePeer machine(MachineSetup{});
  int calls = 0;
  const auto throwing = [&](const Json& states) {
    ++calls;
    throw std::runtime_error("receiver broke");
  };
  const JobSummary summary =
      run_task(ioc, run_job(Json::array({target_for(machine, "A")}), Json{{"dry_run", true}}, "", "", throwing, env));
  EXPECT_EQ(summary.done, 1);
  EXPECT_EQ(calls, 3);  // pending, detecting, dry_run
}

// ---- the one-job lock ---------------------------------------------------------------------

TEST_F(Jobs, SecondJobIsRefusedWhileOneRunsOnAnotherThread) {
  MachinePeer machine(MachineSetup{});
  const Json slow_targets = Json::array({target_for(machine, "A"), target_for(machine, "B"), target_for(machine, "C")});
  std::atomic<bool> first_done{false};
  JobSummary first;
  std::thread other([&] {
    asio::io_context own;
    first = run_task(own, run_job(slow_targets, Json{{"dry_run", true}}, "", "", {}, env));
    first_done = true;
  });
  while (!job_busy() && !first_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(job_busy());

  for (bool revert : {false, true}) {
    try {
      if (revert) run_task(ioc, run_revert_job(Json::array(), Json::object(), recorder(), env));
      else install(Json::array({target_for(machine, "Z")}));
      ADD_FAILURE() << "second job started";
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "ocupado");
      EXPECT_STREQ(e.what(), "Já existe uma operação de firmware em andamento.");
    }
  }
  EXPECT_TRUE(reports.empty()) << "a refused job reports nothing";

  // Through the cloud command: an empty result list and the failure summary.
  std::vector<std::string> log;
  const Json reply = command(Json{{"id", 77}, {"kind", "firmware"},
                                  {"miners", Json::array({target_for(machine, "X"), target_for(machine, "Y")})}},
                             &log);
  other.join();
  EXPECT_EQ(first.done, 3);
  EXPECT_EQ(dump_json(reply), R"({"command_id":77,"results":[],"summary":{"done":0,"failed":2,"skipped":0,)"
                              R"("error":"Já existe uma operação de firmware em andamento."}})");
  EXPECT_EQ(log, std::vector<std::string>{"Falha na instalação de firmware: Já existe uma operação de firmware em andamento."});
}

TEST_F(Jobs, TwoJobsOnOneEventLoopExcludeEachOther) {
  MachinePeer machine(MachineSetup{});
  auto both = [&]() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<JobSummary> first;
    asio::co_spawn(ex, run_job(Json::array({target_for(machine, "A")}), Json{{"dry_run", true}}, "", "", {}, env),
                   [&](std::exception_ptr, JobSummary s) { first = s; });
    asio::steady_timer tick(ex, std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::use_awaitable);
    std::string refused;
    try {
      co_await run_revert_job(Json::array(), Json::object(), {}, env);
    } catch (const FirmwareError& e) {
      refused = e.code();
    }
    while (!first) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return refused;
  };
  EXPECT_EQ(run_task(ioc, both()), "ocupado");
  // Free again afterwards.
  EXPECT_EQ(run_task(ioc, run_revert_job(Json::array(), Json::object(), {}, env)).done, 0);
}

// ---- failures in the middle of a job ------------------------------------------------------

TEST_F(Jobs, FailureMidJobRepliesWithPartialSuccessAndTheFailureSummary) {
  struct Case {
    const char* what;
    Json second_extra;
    MachineSetup second_setup;
    std::string second_state;     // where the failing machine stopped
    std::string error_part;
  };
  MachineSetup refused_image;
  refused_image.upgrade_answer = Answer::json({{"stats", "error"}, {"msg", "Invalid image"}});
  const std::vector<Case> cases{
      {"wrong password", {{"credentials", {{"username", "root"}, {"password", "wrong-pw"}}}}, MachineSetup{},
       "uploading", "HTTP 401"},
      {"JSON failure answer", Json::object(), refused_image, "uploading", "Invalid image"},
      {"no image for the model", {{"model", "NoSuchModel"}}, MachineSetup{}, "downloading", "HTTP 404"},
      {"web port not a number", {{"web_port", "http"}}, MachineSetup{}, "detecting", "Porta web inválida"},
      {"address that is no IP", {{"ip", "127.0.0.1/x"}}, MachineSetup{}, "detecting", "Endereço IP inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer cloud_with_gaps([](const testing::Seen& r) {
      if (r.path() == "/api/agent/firmware")
        return r.query("model") == "NoSuchModel" ? Answer::empty(404) : Answer{200, {}, image_for(r)};
      return Answer::json({{"ok", true}});
    });
    MachinePeer first(MachineSetup{});
    MachinePeer second(c.second_setup);
    MachinePeer third(MachineSetup{});
    Json extra = c.second_extra;
    const Json cmd = {{"id", "cmd-9"},
                      {"kind", "firmware"},
                      {"options", {{"action", "install"}}},
                      {"miners", Json::array({target_for(first, "M1"), target_for(second, "M2", extra),
                                              target_for(third, "M3")})}};
    HttpClient client(ioc.get_executor());
    std::vector<std::string> log;
    reports.clear();
    run_task(ioc, run_command(client, cloud_with_gaps.url("/commands"), cloud_with_gaps.url("/api/agent/firmware"), {},
                              "farm-token", cmd, [&](const std::string& l) { log.push_back(l); }, recorder(), env));
    const auto posted = cloud_with_gaps.seen("/commands");
    ASSERT_EQ(posted.size(), 1u);
    const Json reply = parse_json(posted[0].body).value_or(nullptr);
    EXPECT_EQ(reply["command_id"], "cmd-9");
    ASSERT_EQ(reply["results"].size(), 3u);
    EXPECT_EQ(reply["results"][0], (Json{{"miner_id", "id-M1"}, {"name", "M1"}, {"success", true},
                                         {"message", "VNish instalado com sucesso"}}));
    EXPECT_EQ(reply["results"][1]["success"], false);
    EXPECT_EQ(reply["results"][1]["miner_id"], "id-M2");
    EXPECT_EQ(reports.back()[1]["state"], c.second_state);
    EXPECT_EQ(reply["results"][2], (Json{{"miner_id", "id-M3"}, {"name", "M3"}, {"success", false}, {"message", ""}}));

    const Json& summary = reply["summary"];
    EXPECT_EQ(summary["done"], 0);
    EXPECT_EQ(summary["failed"], 3);
    EXPECT_EQ(summary["skipped"], 0);
    const std::string error = summary["error"].get<std::string>();
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_NE(error.find("M2"), std::string::npos) << error;
    EXPECT_EQ(log, std::vector<std::string>{"Falha na instalação de firmware: " + error});

    EXPECT_EQ(first.images().size(), 1u);
    EXPECT_TRUE(third.seen().empty()) << "the job stops at the failure";
    // No password anywhere the cloud or a receiver sees.
    for (const Json& r : reports) EXPECT_EQ(dump_json(r).find("wrong-pw"), std::string::npos);
    EXPECT_EQ(posted[0].body.find("wrong-pw"), std::string::npos);
    EXPECT_EQ(posted[0].body.find("\"root\""), std::string::npos);
    EXPECT_FALSE(job_busy());
  }
}

TEST_F(Jobs, CompletedInstallReplyAndEmptyTargetList) {
  MachinePeer machine(MachineSetup{});
  const Json reply = command(Json{{"id", 5}, {"kind", "firmware"}, {"miners", Json::array({target_for(machine, "A")})}});
  EXPECT_EQ(dump_json(reply), R"({"command_id":5,"results":[{"miner_id":"id-A","name":"A","success":true,)"
                              R"("message":"VNish instalado com sucesso"}],"summary":{"done":1,"failed":0,"skipped":0}})");
  // The cycle's headers went with the download.
  ASSERT_EQ(cloud.seen("/api/agent/firmware").size(), 1u);
  EXPECT_EQ(cloud.seen("/api/agent/firmware")[0].header("X-Agent-Version"), "0.24.29");

  const Json empty = command(Json{{"kind", "firmware"}});
  EXPECT_EQ(dump_json(empty), R"({"command_id":null,"results":[],"summary":{"done":0,"failed":0,"skipped":0}})");
}

// ---- revert -----------------------------------------------------------------------------------

TEST_F(Jobs, RevertRestoresEveryMachine) {
  MachinePeer a(MachineSetup{.web_password = "pw-a"});
  MachinePeer b(MachineSetup{.web_password = "pw-b"});
  MachinePeer c(MachineSetup{.web_password = settings().vnish_web_password});
  const Json miners = Json::array({target_for(a, "A", {{"credentials", {{"password", "pw-a"}}}}),
                                   target_for(b, "B", {{"credentials", {{"password", "pw-b"}}}}),
                                   target_for(c, "C", {{"credentials", Json::object()}})});
  const Json reply = command(Json{{"id", 1}, {"kind", "firmware"}, {"options", {{"action", "REVERT"}}}, {"miners", miners}});
  ASSERT_EQ(reply["results"].size(), 3u);
  for (const Json& r : reply["results"]) {
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["message"], "Firmware original restaurado");
  }
  EXPECT_EQ(reply["summary"], (Json{{"done", 3}, {"failed", 0}, {"skipped", 0}}));
  for (const MachinePeer* m : {&a, &b, &c}) {
    EXPECT_EQ(m->removals(), 1);
    EXPECT_TRUE(m->seen("/api/v1/info").empty()) << "revert does not detect the board";
  }
  EXPECT_TRUE(cloud.seen("/api/agent/firmware").empty());
  const std::vector<Step> expected{{"pending", 0, ""},
                                   {"detecting", 40, i18n::t("fwjob.checking_revert")},
                                   {"done", 100, "Firmware original restaurado"}};
  EXPECT_EQ(steps_of(1), expected);
  EXPECT_EQ(dump_json(reply).find("pw-a"), std::string::npos);
}

TEST_F(Jobs, RevertDryRunAndFailures) {
  MachinePeer ok(MachineSetup{.web_password = "pw"});
  MachinePeer refuses(MachineSetup{.web_password = "pw", .remove_status = 500});
  const Json dry = command(Json{{"id", 2},
                                {"kind", "firmware"},
                                {"options", {{"action", "revert"}, {"dry_run", true}}},
                                {"miners", Json::array({target_for(ok, "A"), target_for(refuses, "B")})}});
  for (const Json& r : dry["results"]) {
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["message"], "VNish (NAND) — elegível para retorno ao original");
  }
  EXPECT_TRUE(ok.seen().empty());
  EXPECT_TRUE(refuses.seen().empty());

  LoopbackServer commands([](const testing::Seen&) { return Answer::empty(200); });
  const Json miners = Json::array({target_for(ok, "A", {{"credentials", {{"password", "pw"}}}}),
                                   target_for(refuses, "B", {{"credentials", {{"password", "pw"}}}}),
                                   target_for(ok, "C", {{"credentials", {{"password", "pw"}}}})});
  HttpClient client(ioc.get_executor());
  run_task(ioc, run_command(client, commands.url("/c"), "", {}, "", Json{{"id", 3}, {"kind", "firmware"},
                                                                       {"options", {{"action", "revert"}}}, {"miners", miners}}));
  const Json reply = parse_json(commands.seen()[0].body).value_or(nullptr);
  EXPECT_EQ(reply["results"][0]["success"], true);
  EXPECT_EQ(reply["results"][1]["success"], false);
  EXPECT_EQ(reply["results"][2]["success"], false);
  EXPECT_EQ(reply["summary"]["failed"], 3);
  EXPECT_NE(reply["summary"]["error"].get<std::string>().find("HTTP 500"), std::string::npos);
  EXPECT_EQ(ok.removals(), 1) << "C was never reached";
}

// ---- the command processing's hook --------------------------------------------------------

TEST_F(Jobs, HookRunsTheCommandAndPostsTheReply) {
  MachinePeer machine(MachineSetup{.platform = "aml"});
  service::FirmwareJobRequest request;
  request.commands_url = cloud.url("/api/agent/commands");
  request.firmware_url = cloud.url("/api/agent/firmware");
  request.headers = {{"Authorization", "Bearer farm-token"}};
  request.token = "farm-token";
  request.command = Json{{"id", 11}, {"kind", "firmware"}, {"options", {{"dry_run", true}}},
                         {"miners", Json::array({target_for(machine, "A")})}};
  run_task(ioc, service::run_firmware_job(std::move(request)));
  const auto posted = cloud.seen("/api/agent/commands");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(parse_json(posted[0].body).value_or(nullptr)["results"][0]["message"],
            "Controladora Amlogic (vnish_info) — kit pronto");
}

}  // namespace
}  // namespace korvane::firmware
