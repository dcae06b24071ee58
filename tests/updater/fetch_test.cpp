// The update check against loopback servers: the development cloud's manifest, failures
// that read as "no update", and redirects that may only lead to allowed servers.
#include "updater/updater.hpp"

#include "devcloud/server.hpp"
#include "server_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using korvane::testing::http_reply;
using korvane::testing::RawReply;
using korvane::testing::ScriptedServer;

constexpr char DIGEST[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The development cloud on its own thread, publishing a manifest file.
class CloudFixture : public ::testing::Test {
 protected:
  CloudFixture() { fs::create_directories(folder_); }
  void start(const std::string& host = "127.0.0.1") {
    devcloud::DevCloudOptions options;
    options.host = host;
    options.port = 0;
    options.manifest_file = manifest_path_;
    options.log = [this](std::string_view line) {
      if (line.starts_with("GET /api/agent/update")) ++manifest_requests_;
    };
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (cloud_) cloud_->stop();
    if (thread_.joinable()) thread_.join();
    cloud_.reset();
    fs::remove_all(folder_);
  }
  void publish(const std::string& text) { std::ofstream(manifest_path_) << text; }
  std::string metrics_url() const { return cloud_->metrics_url(); }

  fs::path folder_ = fs::temp_directory_path() / ("korvane-fetch-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path manifest_path_ = folder_ / "manifest.json";
  boost::asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::thread thread_;
  std::atomic<int> manifest_requests_{0};
};

TEST_F(CloudFixture, FindsTheNewerBuildOfTheEntry) {
  publish(dump_json(Json{{"latest_version", "0.24.30"},
                         {"windows", {{"version", "0.24.30"}, {"url", "/downloads/hub.exe"}, {"sha256", DIGEST}, {"size", 5}}},
                         {"linux_gui_zip", {{"version", "0.24.31"}, {"url", "/downloads/hub.zip"}, {"sha256", DIGEST}}}}));
  start();
  const auto windows = fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows");
  ASSERT_TRUE(windows);
  EXPECT_EQ(*windows, (Update{"0.24.30", cloud_->base_url() + "/downloads/hub.exe", DIGEST, 5}));
  const auto linux_zip = fetch_update_blocking(metrics_url(), "0.24.29", 5, "linux_gui_zip");
  ASSERT_TRUE(linux_zip);
  EXPECT_EQ(linux_zip->version, "0.24.31");
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.30", 5, "windows"));
  // The same manifest through a caller's client on the caller's loop; the client stays usable.
  boost::asio::io_context io;
  HttpClient client(io.get_executor());
  std::optional<Update> through_client;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    through_client = co_await fetch_update(metrics_url(), "0.24.29", 5, &client, std::string("windows"));
    co_await client.get(cloud_->base_url() + "/api/agent/update");
  }, boost::asio::detached);
  io.run();
  EXPECT_EQ(through_client, windows);
}

TEST_F(CloudFixture, InvalidNewerEntryRaises) {
  publish(R"({"windows": {"version": "1.0", "url": "https://evil.example/hub.exe", "sha256": ")" + std::string(DIGEST) + R"("}})");
  start();
  try {
    fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows");
    FAIL() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "origin");
  }
}

TEST_F(CloudFixture, FailuresReadAsNoUpdate) {
  publish("{not json");
  start();
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows"));  // 500, invalid JSON
  publish(R"(["0.25"])");
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows"));  // not an object
  publish(R"({"windows": {"version": "0.25", "url": "/x", "sha256": ")" + std::string(DIGEST) + R"("}})");
  cloud_->fail_next("/api/agent/update", 503);
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows"));
  cloud_->hang_next("/api/agent/update");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.29", 0.5, "windows"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows"));
}

TEST_F(CloudFixture, PlainHttpToANonLocalNameSendsNothing) {
  publish(R"({"windows": {"version": "0.25", "url": "/x", "sha256": ")" + std::string(DIGEST) + R"("}})");
  start("127.0.0.2");  // a loopback address, but not one of the names plain HTTP is allowed to
  EXPECT_FALSE(fetch_update_blocking(metrics_url(), "0.24.29", 5, "windows"));
  EXPECT_FALSE(fetch_update_blocking("", "0.24.29", 5, "windows"));
  EXPECT_EQ(manifest_requests_, 0);
}

TEST(FetchRedirects, FollowedOnlyToAllowedServers) {
  const std::string manifest =
      R"({"windows": {"version": "0.25", "url": "/downloads/hub.exe", "sha256": ")" + std::string(DIGEST) + R"("}})";
  ScriptedServer elsewhere([&](const std::string&) { return RawReply{http_reply(200, manifest)}; }, "127.0.0.2");
  ScriptedServer final_hop([&](const std::string&) { return RawReply{http_reply(200, manifest)}; });
  std::string location;
  ScriptedServer first([&](const std::string&) { return RawReply{http_reply(302, "", "Location: " + location + "\r\n")}; });

  location = "http://localhost:" + std::to_string(final_hop.port()) + "/moved";
  const auto update = fetch_update_blocking(first.url("/api/agent/metrics"), "0.24.29", 5, "windows");
  ASSERT_TRUE(update);
  // The download address stays on the configured server, not the redirect's.
  EXPECT_EQ(update->url, first.url("/downloads/hub.exe"));
  EXPECT_EQ(final_hop.connections(), 1);

  location = elsewhere.url("/moved");
  EXPECT_FALSE(fetch_update_blocking(first.url("/api/agent/metrics"), "0.24.29", 5, "windows"));
  EXPECT_EQ(elsewhere.connections(), 0);
  ASSERT_FALSE(first.requests().empty());
  EXPECT_EQ(first.requests().back().rfind("GET /api/agent/update HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(first.requests().back().find("Authorization"), std::string::npos);
}

}  // namespace
}  // namespace korvane::updater
