// The update's swap while the executable runs: a copy of this test program is started,
// swapped out for a new build while it is still running (Windows lets a running
// executable be renamed, never overwritten or deleted), and the new build is restarted
// detached with arguments that need quoting and non-ASCII letters. The started copies act
// as the peer below and report the command line they received.
#include "updater/updater.hpp"

#include "platform/platform.hpp"
#include "platform/process_replace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;

// When started with PEER_REPORT_ENV set, this program is the peer: it writes its folder
// and its arguments (one per line) to that file, stays alive for PEER_LIFETIME and ends,
// before any test runs.
constexpr char PEER_REPORT_ENV[] = "KORVANE_SWAP_TEST_REPORT";
constexpr auto PEER_LIFETIME = std::chrono::seconds(3);
const int peer_guard = [] {
  const auto report = platform::env(PEER_REPORT_ENV);
  if (!report) return 0;
  const fs::path path = fs::path(std::u8string(report->begin(), report->end()));
  {
    std::ofstream out(fs::path(path).concat(".tmp"), std::ios::binary);
    out << platform::path_text(fs::current_path()) << "\n";
    const auto args = platform::current_arguments();
    for (std::size_t i = 1; i < args.size(); ++i) out << "[" << args[i] << "]\n";
  }
  fs::rename(fs::path(path).concat(".tmp"), path);
  std::this_thread::sleep_for(PEER_LIFETIME);
  std::exit(0);
}();

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool wait_for(const fs::path& path) {
  for (int i = 0; i < 300 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

class RunningSwap : public ::testing::Test {
 protected:
  RunningSwap() {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("korvane-swap-" + std::to_string(rd()));
    fs::create_directories(folder_);
    folder_ = fs::canonical(folder_);
    exe_ = folder_ / ("collector" + platform::path_text(platform::executable_path().extension()));
  }
  ~RunningSwap() override {
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(folder_, ec); ++i) {
      fs::remove_all(folder_, ec);  // the peers may still hold their files for a moment
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path folder_;
  fs::path exe_;
};

TEST_F(RunningSwap, RunningExecutableSwappedThenNewBuildRestartedWithItsArguments) {
  const fs::path me = platform::executable_path();
  fs::copy_file(me, exe_);
  const fs::path first_report = folder_ / "first.txt";
  ASSERT_TRUE(platform::spawn_detached_in(exe_, {}, folder_, {{PEER_REPORT_ENV, platform::path_text(first_report)}}));
  ASSERT_TRUE(wait_for(first_report)) << "the first copy did not start";

  // The first copy is running from exe_ now.
  const fs::path new_build = fs::path(exe_).concat(".new");
  fs::copy_file(me, new_build);
  fs::path old;
  ASSERT_NO_THROW(old = swap_executable(exe_, new_build));
  EXPECT_EQ(old, fs::path(exe_).concat(".old"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(exe_));
  EXPECT_FALSE(fs::exists(new_build));

  const fs::path second_report = folder_ / "second.txt";
  ASSERT_TRUE(platform::set_env(PEER_REPORT_ENV, platform::path_text(second_report)));
  const bool started = restart(exe_, std::vector<std::string>{"--profile", "Fazenda São José", "say \"hi\"", ""});
  platform::set_env(PEER_REPORT_ENV, std::nullopt);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for(second_report)) << "the new build did not start";
  EXPECT_EQ(read_all(second_report), platform::path_text(folder_) +
                                         "\n[--profile]\n[Fazenda São José]\n[say \"hi\"]\n[]\n[--after-update]\n");

  // The old file goes once the first copy has ended.
  cleanup_old(exe_, 15);
  EXPECT_FALSE(fs::exists(old));
  (void)peer_guard;
}

}  // namespace
}  // namespace korvane::updater
