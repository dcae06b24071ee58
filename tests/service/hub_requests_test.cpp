// The window's requests against the development cloud on loopback: adding machines (kept in
// the farm file), removing one (by id, or by IP when it has none), the cloud's refusals and
// an unreachable cloud; the update check's outcomes; the manifest's version and notes.
#include "devcloud/server.hpp"
#include "service/hub_requests.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;
constexpr const char* TOKEN = "farm-token-edits-7c2";
constexpr const char* UNREACHABLE = "http://127.104.9.9:9/api/agent/metrics";

class HubRequests : public ::testing::Test {
 protected:
  HubRequests() {
    dir_ = fs::temp_directory_path() / ("korvane-hub-requests-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "farm.json") << R"({"farm_name": "Fazenda Ipê", "miners": [
        {"id": 7, "name": "Rack 7", "ip": "127.104.1.7", "port": 4028, "type": "antminer"},
        {"name": "Sem id", "ip": "127.104.1.8", "port": 4028, "type": "avalon"}]})";
    devcloud::DevCloudOptions options;
    options.host = "127.104.0.1";
    options.port = 0;
    options.token = TOKEN;
    options.farm_file = dir_ / "farm.json";
    options.manifest_file = dir_ / "manifest.json";
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    server_ = std::thread([this] { io_.run(); });
    config_ = Json{{"api_url", cloud_->metrics_url()}, {"agent_token", TOKEN}};
  }
  ~HubRequests() override {
    cloud_->stop();
    server_.join();
    fs::remove_all(dir_);
  }

  Json stored_farm() const {
    std::ifstream in(dir_ / "farm.json");
    return Json::parse(in);
  }
  void publish(const std::string& manifest) const { std::ofstream(dir_ / "manifest.json") << manifest; }

  // The error's text, checked never to carry the token; "" when the call succeeded.
  template <typename Call>
  std::string failure_of(Call call) {
    try {
      call();
      return "";
    } catch (const FarmEditError& e) {
      EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos);
      return e.what();
    }
  }

  fs::path dir_;
  boost::asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::thread server_;
  Json config_;
};

TEST_F(HubRequests, AddedMachinesAreKeptByTheCloudAndItsListComesBack) {
  const Json record = manual_machine_record("  S19K-PRO-NOVO ", " 127.104.1.150 ", " WHATSMINER ");
  EXPECT_EQ(dump_json(record),
            R"({"name":"S19K-PRO-NOVO","ip":"127.104.1.150","port":4028,"type":"whatsminer"})");
  const Json answer = send_added_machines(config_, Json::array({record}));
  ASSERT_TRUE(answer["miners"].is_array());
  EXPECT_EQ(answer["miners"].size(), 3u);
  EXPECT_EQ(answer["miners"].back()["ip"], "127.104.1.150");
  EXPECT_EQ(stored_farm()["miners"].back()["name"], "S19K-PRO-NOVO");
}

TEST_F(HubRequests, RemovalByIdOrByIpWhenTheMachineHasNone) {
  send_machine_removal(config_, 7, "127.104.1.7");
  send_machine_removal(config_, nullptr, "127.104.1.8");
  EXPECT_TRUE(stored_farm()["miners"].empty());
}

TEST_F(HubRequests, RefusalsAndFailuresAreErrorsWithTheirReason) {
  cloud_->fail_next("/api/agent/config", 500);
  EXPECT_EQ(failure_of([&] { send_added_machines(config_, Json::array({manual_machine_record("a", "b", "avalon")})); }),
            "HTTP 500: injected failure");
  EXPECT_EQ(failure_of([&] { send_machine_removal(config_, 99, "127.104.1.99"); }), "HTTP 404: no such machine");

  Json wrong_token = config_;
  wrong_token["agent_token"] = "not-the-token";
  EXPECT_EQ(failure_of([&] { send_machine_removal(wrong_token, 7, "127.104.1.7"); }).substr(0, 8), "HTTP 401");

  Json unreachable = config_;
  unreachable["api_url"] = UNREACHABLE;
  EXPECT_FALSE(failure_of([&] { send_added_machines(unreachable, Json::array(), 2.0); }).empty());
  EXPECT_EQ(stored_farm()["miners"].size(), 2u);  // nothing changed
}

TEST_F(HubRequests, UpdateCheckOutcomes) {
  using Outcome = HubUpdateCheck::Outcome;
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none is published (404)
    Outcome outcome;
  };
  const Case cases[] = {
      {"only the windows entry, newer", R"({"windows": {"version": "0.24.30"}})", Outcome::newer},
      {"latest_version wins over the entry", R"({"latest_version": " 0.25.0 ", "windows": {"version": "0.1"}})",
       Outcome::newer},
      {"the same version", R"({"latest_version": "0.24.29"})", Outcome::up_to_date},
      {"an older version", R"({"latest_version": "0.24.3"})", Outcome::up_to_date},
      {"no version at all", R"({"changelog": "x"})", Outcome::up_to_date},
      {"not published", nullptr, Outcome::refused},
      {"a list instead of an object", R"([1, 2])", Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "manifest.json");
    if (c.manifest) publish(c.manifest);
    const HubUpdateCheck check = check_hub_update(cloud_->metrics_url(), " 0.24.29 ");
    EXPECT_EQ(check.outcome, c.outcome);
    if (c.outcome == Outcome::refused) EXPECT_EQ(check.status, 404);
    if (c.outcome == Outcome::failed) EXPECT_FALSE(check.error.empty());
  }
  const HubUpdateCheck unreachable = check_hub_update(UNREACHABLE, "0.24.29", 2.0);
  EXPECT_EQ(unreachable.outcome, Outcome::failed);
  EXPECT_FALSE(unreachable.error.empty());
}

TEST(HubUpdateManifest, DetectedVersionAndNotes) {
  struct Case {
    const char* manifest;
    const char* version;
    const char* notes;
  };
  const Case cases[] = {
      {R"({"windows": {"version": "0.24.30"}, "changelog": ["Mais modelos", "Correções"]})", "0.24.30",
       "• Mais modelos\n• Correções"},
      {R"({"latest_version": "", "windows": {"version": " 1.2 "}, "changelog": "Uma nota só"})", "1.2", "Uma nota só"},
      {R"({"latest_version": 2, "changelog": null})", "2", ""},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    const Json manifest = Json::parse(c.manifest);
    EXPECT_EQ(detected_version(manifest), c.version) << c.manifest;
    EXPECT_EQ(changelog_text(manifest), c.notes) << c.manifest;
  }
}

}  // namespace
}  // namespace korvane::service
