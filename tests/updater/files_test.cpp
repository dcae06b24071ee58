// The update files on a temporary folder with a fake executable: writability probe, swap
// and undo, clean-up, the restart's command line and environment, and replacing a process.
#include "updater/updater.hpp"

#include "platform/platform.hpp"
#include "platform/process_replace.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::updater {
namespace {

namespace fs = std::filesystem;

// A child started by the restart_in_place test re-runs this test program; it ends here at
// once, before any test runs, with a code the parent recognises.
constexpr char REEXEC_ENV[] = "KORVANE_UPDATER_TEST_REEXEC";
constexpr int REEXEC_CODE = 42;
const int reexec_guard = [] {
  if (std::getenv(REEXEC_ENV) != nullptr) std::_Exit(REEXEC_CODE);
  return 0;
}();

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class UpdateFiles : public ::testing::Test {
 protected:
  UpdateFiles() { fs::create_directories(folder_); }
  ~UpdateFiles() override { fs::remove_all(folder_); }

  fs::path folder_ = fs::temp_directory_path() / ("korvane-files-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path exe_ = folder_ / "VentroluxHub.exe";
  fs::path new_ = folder_ / "VentroluxHub.exe.new";
  fs::path old_ = folder_ / "VentroluxHub.exe.old";
};

TEST_F(UpdateFiles, WritableProbeLeavesNothingBehind) {
  EXPECT_TRUE(folder_writable(folder_));
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_FALSE(folder_writable(folder_ / "missing"));
  write(exe_, "exe");
  EXPECT_EQ(can_self_update(exe_), is_source_gui() || platform::is_windows());
  EXPECT_FALSE(can_self_update(folder_ / "missing" / "Hub.exe"));
}

TEST_F(UpdateFiles, SwapMovesTheNewBuildInAndKeepsTheOldOne) {
  write(exe_, "build 1");
  write(new_, "build 2");
  write(old_, "build 0 left from an earlier update");
  EXPECT_EQ(swap_executable(exe_, new_), old_);
  EXPECT_EQ(read_all(exe_), "build 2");
  EXPECT_EQ(read_all(old_), "build 1");
  EXPECT_FALSE(fs::exists(new_));

  rollback_swap(exe_, old_, new_);
  EXPECT_EQ(read_all(exe_), "build 1");
  EXPECT_EQ(read_all(new_), "build 2");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(UpdateFiles, FailedSwapLeavesTheExecutableInPlace) {
  write(exe_, "build 1");
  try {
    swap_executable(exe_, new_);  // no new build
    FAIL() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "replace");
    EXPECT_FALSE(e.detail().empty());
  }
  EXPECT_EQ(read_all(exe_), "build 1");
  EXPECT_FALSE(fs::exists(old_));

  fs::remove(exe_);
  write(new_, "build 2");
  EXPECT_THROW(swap_executable(exe_, new_), UpdateError);  // no current executable
  EXPECT_EQ(read_all(new_), "build 2");
  EXPECT_FALSE(fs::exists(exe_));
}

TEST_F(UpdateFiles, RollbackStopsAtTheFirstFailure) {
  write(old_, "build 1");  // the current executable is missing: nothing may move
  rollback_swap(exe_, old_, new_);
  EXPECT_EQ(read_all(old_), "build 1");
  EXPECT_FALSE(fs::exists(exe_));
  EXPECT_FALSE(fs::exists(new_));
}

TEST_F(UpdateFiles, CleanupRemovesLeftOvers) {
  write(exe_, "build 2");
  write(new_, "x");
  write(folder_ / "VentroluxHub.exe.new.part", "x");
  write(old_, "build 1");
  write(folder_ / "other.txt", "kept");
  cleanup_old(exe_);
  EXPECT_EQ(read_all(exe_), "build 2");
  EXPECT_EQ(read_all(folder_ / "other.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);

  const auto started = std::chrono::steady_clock::now();
  cleanup_old(exe_, 5);  // nothing left: returns at once despite the wait
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(UpdateFiles, CleanupRetriesAnUndeletableOldFileForTheWait) {
  // A non-empty folder under the ".old" name cannot be deleted as a file.
  fs::create_directories(old_);
  write(old_ / "held", "x");
  auto started = std::chrono::steady_clock::now();
  cleanup_old(exe_, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  started = std::chrono::steady_clock::now();
  cleanup_old(exe_, 0.6);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(fs::exists(old_));
}

TEST(RestartArguments, MarkerAddedOnce) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"--after-update"}},
      {{"--profile", "farm2"}, {"--profile", "farm2", "--after-update"}},
      {{"--after-update", "--background"}, {"--after-update", "--background"}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(restart_arguments(given), expected);
  // By default: this process's own arguments after the program name.
  const auto mine = platform::current_arguments();
  ASSERT_FALSE(mine.empty());
  std::vector<std::string> expected(mine.begin() + 1, mine.end());
  if (std::find(expected.begin(), expected.end(), "--after-update") == expected.end()) expected.push_back("--after-update");
  EXPECT_EQ(restart_arguments(), expected);
}

TEST_F(UpdateFiles, RestartStartsTheProgramDetachedInItsFolder) {
  const fs::path report = folder_ / "report.txt";
  const fs::path script = folder_ / "fake-hub.sh";
  write(script, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > report.tmp\nmv report.tmp report.txt\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(restart(script, std::vector<std::string>{"--profile", "farm 2"}));
  for (int i = 0; i < 100 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(read_all(report), fs::canonical(folder_).string() + "\n[--profile]\n[farm 2]\n[--after-update]\n");

  write(script, "#!/bin/sh\nenv > env.tmp\nmv env.tmp env.txt\n");
  ASSERT_TRUE(restart(script, std::vector<std::string>{}));
  for (int i = 0; i < 100 && !fs::exists(folder_ / "env.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(read_all(folder_ / "env.txt").find(std::string(FRESH_START_ENV) + "=1\n"), std::string::npos);
  EXPECT_FALSE(restart(folder_ / "missing", std::vector<std::string>{}));
}

TEST(ProcessReplace, ReplacesTheCallingProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)platform::replace_process("/bin/sh", {"sh", "-c", "exit 7"});
    std::_Exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcessReplace, RestartInPlaceRunsThisProgramAgain) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(REEXEC_ENV, "1", 1);
    try {
      restart_in_place();
    } catch (...) {
    }
    std::_Exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), REEXEC_CODE);
  (void)reexec_guard;
}

}  // namespace
}  // namespace korvane::updater
