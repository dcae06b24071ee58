// Devices whose only interface is one of current firmware's (127.113.0.x): a Whatsminer
// answering API v3 on 4433, a stock Antminer with only its web pages, a Braiins OS with only
// its REST API, among look-alikes that must stay out; then the answers the probes decide on.
#include "minersim/fleet.hpp"
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

namespace korvane::scanner {
namespace {

std::vector<minersim::SimMachine> machines() {
  const Json list = Json::array({
      {{"ip", "127.113.0.1"}, {"type", "whatsminer"}, {"socket_api", false}, {"web_panel", false}, {"api_v3", true}},
      {{"ip", "127.113.0.2"}, {"type", "antminer"}, {"socket_api", false}, {"web_panel", true}},
      {{"ip", "127.113.0.3"}, {"type", "antminer"}, {"firmware", "braiins"}, {"socket_api", false}, {"rest_api", true}},
      {{"ip", "127.113.0.4"}, {"type", "antminer"}, {"socket_api", false}, {"web_panel", true},
       {"web_password", "not-the-configured-one"}},
      {{"ip", "127.113.0.5"}, {"type", "web_server"}},
      {{"ip", "127.113.0.6"}, {"type", "whatsminer"}, {"socket_api", false}, {"web_panel", false}, {"api_v3", true},
       {"v3_behaviour", "short"}},
  });
  std::vector<minersim::SimMachine> out;
  for (const Json& m : list)
    for (auto& sim : minersim::machines_from_json(m)) out.push_back(std::move(sim));
  return out;
}

TEST(ScanCurrentFirmware, DevicesWithOnlyAFallbackInterfaceAreFoundAndClassified) {
  minersim::FleetRunner fleet(machines());
  const auto devices = scan_range("127.113.0.1", "127.113.0.7");
  const Json expected = Json::parse(R"([
    {"ip": "127.113.0.1", "port": 4028, "type": "whatsminer", "name": "ASIC 127.113.0.1", "board": "microbt"},
    {"ip": "127.113.0.2", "port": 80, "type": "antminer", "name": "ASIC 127.113.0.2", "board": ""},
    {"ip": "127.113.0.3", "port": 80, "type": "antminer", "name": "ASIC 127.113.0.3", "board": ""}
  ])");
  EXPECT_EQ(Json(devices), expected) << dump_json(Json(devices), 2);
}

TEST(ScanCurrentFirmware, ProbeAnswers) {
  EXPECT_TRUE(is_v3_device_info(Json::parse(R"({"code":0,"msg":{"miner":{"type":"M60S_VK40"}}})")));
  EXPECT_FALSE(is_v3_device_info(Json::parse(R"({"code":-2,"msg":{"miner":{}}})")));
  EXPECT_FALSE(is_v3_device_info(Json::parse(R"({"code":0,"msg":"ok"})")));
  EXPECT_TRUE(is_antminer_system_info(200, R"({"minertype":"Antminer S21"})"));
  EXPECT_FALSE(is_antminer_system_info(200, R"({"minertype":""})"));
  EXPECT_FALSE(is_antminer_system_info(401, R"({"minertype":"Antminer S21"})"));
  EXPECT_FALSE(is_antminer_system_info(200, "<html>Antminer</html>"));
  EXPECT_TRUE(is_braiins_login_answer(200, R"({"token":"abc","timeout_s":3600})"));
  EXPECT_FALSE(is_braiins_login_answer(200, R"({"token":""})"));
  EXPECT_FALSE(is_braiins_login_answer(401, R"({"token":"abc"})"));
}

}  // namespace
}  // namespace korvane::scanner
