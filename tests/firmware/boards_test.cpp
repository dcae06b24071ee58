// Board families, text matching, detection over the VNish information endpoint, and the
// target and state records.
#include "core/settings.hpp"
#include "firmware/firmware.hpp"
#include "loopback_helpers.hpp"

#include <gtest/gtest.h>

namespace korvane::firmware {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::run_task;

TEST(BoardLabel, CodesTrimmedAndCaseInsensitiveOthersEmpty) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {" AML ", "Amlogic"}, {"xil", "Xilinx"},     {"bb", "BeagleBone"}, {"Cv", "CVITEK"},
      {"microbt", "MicroBT"}, {"CANAAN", "Canaan"}, {"", ""},            {"zynq", ""},
      {"a m l", ""},          {"amlogic", ""},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(board_label(code), label) << "code '" << code << "'";
}

TEST(BoardFromText, OneFamilyOnlyAndSubstringsCount) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"Zynq-7000 SoC", "xil"},
      {"Amlogic A113D", "aml"},
      {"amlogic board beside a beaglebone", std::nullopt},  // two families
      {"hobby", "bb"},                                     // keywords match inside words
      {"Avalon A1246", "canaan"},
      {"compatible = \"ti,am335x-bone\"", "bb"},
      {"Whatsminer M30S CB4", "microbt"},
      {"CVITEK CV1835", "cv"},
      {"", std::nullopt},
      {"Antminer S19", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(board_from_text(text), code) << "text '" << text << "'";
}

class DetectBoard : public ::testing::Test {
 protected:
  Detection detect(std::string ip, int port, std::string hint = {}) {
    return run_task(ioc, detect_board(std::move(ip), port, std::move(hint)));
  }
  asio::io_context ioc;
};

TEST_F(DetectBoard, ValidHintWinsWithoutNetwork) {
  LoopbackServer machine([](const testing::Seen&) { return Answer::json({{"platform", "aml"}}); });
  EXPECT_EQ(detect("127.0.0.1", machine.port(), " CV "), (Detection{"cv", "informada"}));
  EXPECT_TRUE(machine.seen().empty());
  // A hint that is not a code falls through to the probe.
  EXPECT_EQ(detect("127.0.0.1", machine.port(), "zynq"), (Detection{"aml", "vnish_info"}));
  ASSERT_EQ(machine.seen().size(), 1u);
  EXPECT_EQ(machine.seen()[0].target, "/api/v1/info");
}

TEST_F(DetectBoard, PlatformAnswersAndFailuresFallThroughToUnknown) {
  struct Case {
    const char* what;
    Answer answer;
    Detection expected;
  };
  const std::vector<Case> cases{
      {"platform with space and capitals", Answer::json({{"platform", "AML "}}), {"aml", "vnish_info"}},
      {"platform that is no code", Answer::json({{"platform", "zynq"}}), {"", "unknown"}},
      {"platform not text", Answer::json({{"platform", 3}}), {"", "unknown"}},
      {"status 404", Answer::json({{"platform", "xil"}}, 404), {"", "unknown"}},
      {"body not JSON", Answer{200, {}, "<html>xil</html>"}, {"", "unknown"}},
      {"JSON not an object", Answer::json(Json::array({"xil"})), {"", "unknown"}},
  };
  for (const auto& c : cases) {
    LoopbackServer machine([&](const testing::Seen&) { return c.answer; });
    EXPECT_EQ(detect("127.0.0.1", machine.port()), c.expected) << c.what;
  }
}

TEST_F(DetectBoard, UnreachableOrInvalidAddressIsUnknown) {
  EXPECT_EQ(detect("127.0.0.1", testing::refused_port()), (Detection{"", "unknown"}));
  EXPECT_EQ(detect("127.0.0.1/evil?x=", 80), (Detection{"", "unknown"}));
  EXPECT_EQ(detect("", 80), (Detection{"", "unknown"}));
  EXPECT_EQ(detect("127.0.0.1", 70000), (Detection{"", "unknown"}));
}

TEST_F(DetectBoard, SilentMachineIsUnknownAfterTheTimeout) {
  LoopbackServer machine([](const testing::Seen&) { return Answer::silent(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect("127.0.0.1", machine.port()), (Detection{"", "unknown"}));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, DETECT_TIMEOUT - 0.5);
  EXPECT_LT(waited, DETECT_TIMEOUT + 3.0);
}

TEST(LocalTarget, FallbacksAndLogin) {
  const auto& login = settings().firmware_login;
  const Json bare = {{"ip", " 10.0.0.7 "}};
  const Json t1 = local_target(bare);
  EXPECT_EQ(t1["miner_id"], "10.0.0.7");
  EXPECT_EQ(t1["name"], "10.0.0.7");
  EXPECT_EQ(t1["ip"], "10.0.0.7");
  EXPECT_EQ(t1["web_port"], 80);
  EXPECT_EQ(t1["model"], "Antminer");
  EXPECT_EQ(t1["board"], "");
  EXPECT_EQ(t1["version"], "");
  EXPECT_EQ(t1["credentials"], (Json{{"username", login.first}, {"password", login.second}}));

  const Json entry = {{"id", 42}, {"name", "Rack 1"}, {"ip", "10.0.0.8"}, {"web_port", "8080"}, {"model", "S19"}};
  const Json t2 = local_target(entry, Json{{"model", " S19j Pro "}}, "s3cret", " XIL ", " 1.2.8 ");
  EXPECT_EQ(t2["miner_id"], 42);
  EXPECT_EQ(t2["name"], "Rack 1");
  EXPECT_EQ(t2["web_port"], 8080);
  EXPECT_EQ(t2["model"], "S19j Pro");
  EXPECT_EQ(t2["board"], "xil");
  EXPECT_EQ(t2["version"], "1.2.8");
  EXPECT_EQ(t2["credentials"], (Json{{"username", login.first}, {"password", "s3cret"}}));
  // The entry's model when the reading has none.
  EXPECT_EQ(local_target(entry, Json{{"model", ""}})["model"], "S19");
}

TEST(MinerState, StartsPendingWithDefaults) {
  const Json state = miner_state(Json{{"ip", "10.0.0.9"}, {"credentials", {{"password", "pw"}}}});
  EXPECT_EQ(dump_json(state), R"({"miner_id":null,"name":"10.0.0.9","ip":"10.0.0.9","model":"","board":"",)"
                              R"("version":"1.2.7","state":"pending","percent":0,"message":""})");
  const Json full = miner_state(Json{{"miner_id", "m-1"}, {"name", "A"}, {"ip", "10.0.0.1"}, {"model", "S19"},
                                     {"board", "aml"}, {"version", "1.3.0"}});
  EXPECT_EQ(full["miner_id"], "m-1");
  EXPECT_EQ(full["name"], "A");
  EXPECT_EQ(full["board"], "aml");
  EXPECT_EQ(full["version"], "1.3.0");
}

TEST(TargetWebPort, DefaultsNumbersAndRefusals) {
  const std::vector<std::pair<Json, int>> good{
      {Json(), 80}, {Json(""), 80}, {Json(0), 80}, {Json("0"), 80}, {Json(8080), 8080}, {Json("8081"), 8081},
      {Json(443.0), 443}};
  for (const auto& [value, port] : good) {
    Json target = {{"ip", "10.0.0.1"}};
    if (!value.is_null()) target["web_port"] = value;
    EXPECT_EQ(target_web_port(target), port) << dump_json(value);
  }
  for (const Json& bad : {Json("http"), Json(-1), Json(70000), Json(80.5), Json::array({80})}) {
    try {
      target_web_port(Json{{"ip", "10.0.0.1"}, {"web_port", bad}});
      ADD_FAILURE() << "accepted " << dump_json(bad);
    } catch (const FirmwareError& e) {
      EXPECT_EQ(e.code(), "porta_invalida");
    }
  }
}

}  // namespace
}  // namespace korvane::firmware
