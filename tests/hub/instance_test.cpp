// One hub per profile, between real processes: this test holds a profile's lock the way a
// running hub does, then starts ventrolux-hub for the same profile. A normal launch sends
// the show message and ends; a background launch ends without a word.
#include "platform/background.hpp"
#include "profiles/profiles.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace korvane::hub {
namespace {

using namespace std::chrono_literals;

int run_hub(const std::string& args) {
  const std::string exe = std::string(KORVANE_BIN_DIR) + "/ventrolux-hub";
  const std::string command = "QT_QPA_PLATFORM=offscreen timeout 20 " + exe + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, ASecondLaunchOfTheProfileShowsTheRunningHubAndEnds) {
  if (!std::filesystem::exists(std::string(KORVANE_BIN_DIR) + "/ventrolux-hub")) GTEST_SKIP() << "ventrolux-hub is not built";
  const std::string profile = "lock-test-" + std::to_string(::getpid());
  const auto port = profiles::instance_lock_port(profile);
  ASSERT_TRUE(background::acquire_instance_lock(port)) << "port " << port << " is taken";
  EXPECT_TRUE(background::acquire_instance_lock(port));  // already held: true at once
  std::atomic<int> shows{0};
  ASSERT_TRUE(background::start_show_listener([&] { ++shows; }));

  // Another client's text is not a show request.
  EXPECT_FALSE(background::is_show_message("HELLO"));
  EXPECT_TRUE(background::is_show_message("VENTROLUX-SHOW"));

  EXPECT_EQ(run_hub("--profile " + profile + " --unknown-option"), 0);
  for (int i = 0; i < 100 && shows == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shows, 1);

  EXPECT_EQ(run_hub("--profile " + profile + " --background"), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shows, 1);

  EXPECT_TRUE(background::notify_running_instance(port));
  for (int i = 0; i < 100 && shows == 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shows, 2);

  background::release_instance_lock();
  EXPECT_FALSE(background::instance_lock_held());
  EXPECT_FALSE(background::notify_running_instance(port));  // nobody listens any more
}

TEST(InstanceLock, UsageErrorsAndHelp) {
  if (!std::filesystem::exists(std::string(KORVANE_BIN_DIR) + "/ventrolux-hub")) GTEST_SKIP() << "ventrolux-hub is not built";
  EXPECT_EQ(run_hub("--profile"), 2);
  EXPECT_EQ(run_hub("--help"), 0);
}

TEST(BackgroundFolders, InstallFolderFallsBackFromLocalAppDataToAppDataToHome) {
  EXPECT_EQ(background::install_dir_from(std::string("/l"), std::string("/a"), "/h"), "/l/VentroluxHub");
  EXPECT_EQ(background::install_dir_from(std::string(""), std::string("/a"), "/h"), "/a/VentroluxHub");
  EXPECT_EQ(background::install_dir_from(std::nullopt, std::nullopt, "/h"), "/h/.ventrolux/VentroluxHub");
  EXPECT_TRUE(background::same_file("/tmp/Some/../X.exe", "/TMP/x.EXE"));
  // Outside an installed program on Windows nothing is copied or registered.
  EXPECT_FALSE(background::self_install({}));
  EXPECT_FALSE(background::register_autostart());
  EXPECT_EQ(background::autostart_command("C:\\A B\\VentroluxHub.exe"), "\"C:\\A B\\VentroluxHub.exe\" --background");
}

}  // namespace
}  // namespace korvane::hub
