// The tray under a real X server (Xvfb), with a tray host (trayer) and without one. The
// checks run in a child process of this test binary on that display: with a tray, closing
// the window hides it and shows the notice once; without one, a background start is
// minimised about a second later and closing the window quits.
#include "hub/app.hpp"
#include "hub_test_support.hpp"

#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace korvane::hub {
namespace {

using namespace std::chrono_literals;

constexpr char CHILD_ENV[] = "KORVANE_TRAY_CHILD";  // "tray" or "none" in the child

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t start(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Runs this binary's child case on a fresh Xvfb display (Xvfb picks a free display number
// and writes it out), with a tray host when asked.
int run_child_on_xvfb(bool with_tray_host) {
  const std::string display_file = "/tmp/korvane-tray-display-" + std::to_string(::getpid());
  std::filesystem::remove(display_file);
  const pid_t xvfb =
      start("Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >" + display_file + " 2>/dev/null");
  std::string number;
  for (int i = 0; i < 100 && number.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream(display_file) >> number;
  }
  std::filesystem::remove(display_file);
  if (number.empty()) {
    stop(xvfb);
    ADD_FAILURE() << "Xvfb did not start";
    return -1;
  }
  const std::string name = ":" + number;
  pid_t host = -1;
  if (with_tray_host) {
    host = start("env DISPLAY=" + name + " trayer --edge top --align right --widthtype request >/dev/null 2>&1");
    std::this_thread::sleep_for(700ms);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = "/tmp/korvane-tray-child-" + std::to_string(::getpid()) + ".log";
  const std::string command = std::string("env DISPLAY=") + name + " QT_QPA_PLATFORM=xcb " + CHILD_ENV + "=" +
                              (with_tray_host ? "tray" : "none") + " timeout 60 " + self +
                              " --gtest_filter=TrayChild.* >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  if (status == 0) std::filesystem::remove(log);  // kept for reading when the child failed
  stop(host);
  stop(xvfb);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TrayOnXvfb, WithATrayHostAndWithout) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  if (!on_path("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/setup installs it)";
  EXPECT_EQ(run_child_on_xvfb(true), 0) << "see /tmp/korvane-tray-child-" << ::getpid() << ".log";
  EXPECT_EQ(run_child_on_xvfb(false), 0) << "see /tmp/korvane-tray-child-" << ::getpid() << ".log";
}

// ---- the child's side ---------------------------------------------------------------------

TEST(TrayChild, WindowBehaviourFollowsTheTray) {
  const char* expectation = std::getenv(CHILD_ENV);
  if (!expectation) GTEST_SKIP() << "runs only inside TrayOnXvfb";
  const bool expect_tray = std::string(expectation) == "tray";
  testing::PrivateProfile profile("tray-child");
  HubTimings timings;
  timings.auto_login_delay_ms = 60'000;  // no sign-in here
  App app(/*start_in_background=*/true, timings);
  auto tray = start_tray(QString(), QStringLiteral("Ventrolux Agent 0.24.29"), QStringLiteral("Abrir coletor"),
                         QStringLiteral("Encerrar coletor"), [&] { app.show_window(); }, [&] { app.quit_app(); });
  ASSERT_EQ(tray != nullptr, expect_tray);
  if (expect_tray) {
    TrayIcon* icon = tray.get();
    app.set_tray(std::move(tray));
    ASSERT_TRUE(icon->icon()->isVisible());
    app.show_window();
    ASSERT_TRUE(testing::wait_until([&] { return app.root()->isVisible(); }, 3s));
    app.root()->close();
    EXPECT_FALSE(app.root()->isVisible());
    EXPECT_TRUE(app.background_notice_shown);
    EXPECT_FALSE(app.quitting());
  } else {
    app.use_no_tray_behaviour();
    testing::run_events_for(500ms);
    EXPECT_FALSE(app.root()->isVisible());
    ASSERT_TRUE(testing::wait_until([&] { return app.root()->isMinimized(); }, 3s));
    app.root()->close();
    ASSERT_TRUE(testing::wait_until([&] { return app.quitting(); }, 2s));
  }
}

}  // namespace
}  // namespace korvane::hub
