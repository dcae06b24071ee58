// The install step over a copy of a program in a temporary folder: a build that fails its
// checks replaces nothing; a build that cannot be started after the swap is rolled back;
// the build a manifest publishes goes through the same chain; and, where this
// test program is itself a Windows executable, a served copy of it is swapped in and
// restarted with the update marker.
#include "updater/updater.hpp"

#include "platform/platform.hpp"
#include "platform/process_replace.hpp"
#include "server_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;
using korvane::testing::http_reply;
using korvane::testing::RawReply;
using korvane::testing::ScriptedServer;

// When started with this variable set, the program is the restarted build: it writes its
// arguments to that file and ends, before any test runs.
constexpr char RESTARTED_REPORT_ENV[] = "KORVANE_INSTALL_TEST_REPORT";
const int restarted_guard = [] {
  const auto report = platform::env(RESTARTED_REPORT_ENV);
  if (!report) return 0;
  const fs::path path = fs::path(std::u8string(report->begin(), report->end()));
  {
    std::ofstream out(fs::path(path).concat(".tmp"), std::ios::binary);
    const auto args = platform::current_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) out << "[" << args[i] << "]";
  }
  fs::rename(fs::path(path).concat(".tmp"), path);
  std::exit(0);
}();

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Passes the download's checks, yet no system can start it.
std::string unstartable_build() {
  std::string bytes(MIN_EXE_BYTES + 10, 'k');
  bytes.replace(0, 2, "MZ");
  return bytes;
}

constexpr char OLD_BUILD[] = "the build that runs now";

class InstallStep : public ::testing::Test {
 protected:
  InstallStep() {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("korvane-install-" + std::to_string(rd()));
    fs::create_directories(folder_);
    exe_ = folder_ / "VentroluxHub.exe";
    std::ofstream(exe_, std::ios::binary) << OLD_BUILD;
  }
  ~InstallStep() override {
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(folder_, ec); ++i) {
      fs::remove_all(folder_, ec);  // a restarted copy may hold its file for a moment
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path folder_;
  fs::path exe_;
};

TEST_F(InstallStep, ABuildThatFailsItsChecksReplacesNothing) {
  const std::string served = unstartable_build();
  ScriptedServer server([&](const std::string&) { return RawReply{http_reply(200, served)}; });
  const Update update{"9.9.9", server.url("/Hub.exe"), sha256_hex("some other build"), 0};
  try {
    install_update(update, exe_);
    FAIL() << "installed a build with the wrong digest";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "hash");
  }
  EXPECT_EQ(read_all(exe_), OLD_BUILD);
  for (const char* suffix : {".new", ".new.part", ".old"}) EXPECT_FALSE(fs::exists(with_suffix(exe_, suffix))) << suffix;
}

TEST_F(InstallStep, ABuildThatCannotStartIsRolledBackAfterTheSwap) {
  const std::string served = unstartable_build();
  ScriptedServer server([&](const std::string&) { return RawReply{http_reply(200, served)}; });
  std::vector<std::int64_t> progress;
  const Update update{"9.9.9", server.url("/Hub.exe"), sha256_hex(served), 0};
  try {
    install_update(update, exe_, [&](std::int64_t received, std::int64_t) { progress.push_back(received); });
    FAIL() << "an unstartable build was reported as installed";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "replace");
  }
  EXPECT_EQ(read_all(exe_), OLD_BUILD);
  EXPECT_FALSE(fs::exists(with_suffix(exe_, ".old")));
  EXPECT_EQ(read_all(with_suffix(exe_, ".new")), served);  // the next start's clean-up removes it
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<std::int64_t>(served.size()));
}

TEST_F(InstallStep, ThePublishedBuildGoesThroughTheSameChecks) {
  const std::string build = unstartable_build();
  std::string manifest;
  ScriptedServer server([&](const std::string& head) {
    if (head.rfind("GET /api/agent/update ", 0) == 0) return RawReply{http_reply(200, manifest)};
    if (head.rfind("GET /downloads/VentroluxHub.exe ", 0) == 0) return RawReply{http_reply(200, build)};
    return RawReply{http_reply(404, "{}")};
  });
  manifest = Json{{"windows",
                   {{"version", "0.30.0"},
                    {"url", server.url("/downloads/VentroluxHub.exe")},
                    {"sha256", sha256_hex(build)},
                    {"size", build.size()}}}}
                 .dump();
  const std::string api_url = server.url("/api/agent/metrics");

  struct Case {
    const char* current_version;
    const char* code;
  };
  for (const Case& c : {Case{"0.30.0", "network"}, Case{"0.29.1", "replace"}}) {
    try {
      install_published_update(api_url, c.current_version, exe_);
      ADD_FAILURE() << c.current_version << ": reported as installed";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), c.code) << c.current_version << ": " << e.what();
    }
    EXPECT_EQ(read_all(exe_), OLD_BUILD);
  }
}

TEST_F(InstallStep, AServedCopyOfThisProgramIsSwappedInAndRestarted) {
  const fs::path me = platform::executable_path();
  const std::string program = read_all(me);
  if (program.rfind("MZ", 0) != 0)
    GTEST_SKIP() << "this system's programs are not Windows executables, so no build here passes the check";
  ScriptedServer server([&](const std::string&) { return RawReply{http_reply(200, program)}; });
  const fs::path report = folder_ / "restarted.txt";
  ASSERT_TRUE(platform::set_env(RESTARTED_REPORT_ENV, platform::path_text(report)));
  install_update(Update{"9.9.9", server.url("/Hub.exe"), sha256_hex(program), 0}, exe_, {},
                 std::vector<std::string>{"--profile", "Fazenda São José"});
  platform::set_env(RESTARTED_REPORT_ENV, std::nullopt);
  EXPECT_EQ(read_all(with_suffix(exe_, ".old")), OLD_BUILD);
  for (int i = 0; i < 300 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_all(report), "[--profile][Fazenda São José][--after-update]");
  cleanup_old(exe_, 15);
  EXPECT_FALSE(fs::exists(with_suffix(exe_, ".old")));
  (void)restarted_guard;
}

}  // namespace
}  // namespace korvane::updater
