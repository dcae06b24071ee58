#include "platform/platform.hpp"
#include "platform/windows_edge.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform {
namespace {

using testing::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("korvane-platform-" + std::to_string(rd()) + std::to_string(rd()));
    if (!fs::create_directory(path_)) throw std::runtime_error("temporary folder exists");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// False when the system cannot set the folder's access list.
bool make_folder_public(const fs::path& dir) {
#ifdef _WIN32
  // Everyone may do everything, passed on to the files created in it.
  return set_file_access(dir, "D:(A;OICI;GA;;;WD)");
#else
  fs::permissions(dir, fs::perms(0755));
  return true;
#endif
}

#ifndef _WIN32
// Waits up to 5 s for a file that a spawned process writes.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
#endif

TEST(Executable, PathIsResolvedAndInsideTheSourceTreeInThisBuild) {
  fs::path exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(exe));
  EXPECT_EQ(exe, fs::canonical(exe));
  EXPECT_EQ(exe.stem(), "platform_platform_test");
  EXPECT_TRUE(fs::is_directory(source_root() / "src"));
  EXPECT_TRUE(is_development_build());  // the tests run from a build folder of the tree
}

TEST(Executable, PathIsUnderComparesWholeFolders) {
  struct Case {
    fs::path exe, root;
    bool under;
  };
  const std::vector<Case> cases = {
      {"/work/main/build/bin/agent", "/work/main", true},
      {"/work/main/build/bin/agent", "/work/main/", true},
      {"/work/mainline/bin/agent", "/work/main", false},  // a shared prefix is not a folder
      {"/work/main", "/work/main", false},
      {"/usr/bin/agent", "/work/main", false},
      {"/work/main/../other/agent", "/work/main", false},
      {"/work/main/agent", "", false},
      {"", "/work/main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string() + " under " + c.root.string());
    EXPECT_EQ(path_is_under(c.exe, c.root), c.under);
  }
}

TEST(Environment, MissingEmptyAndSetAreDistinct) {
  {
    ScopedEnv v("KORVANE_PLATFORM_TEST_VAR", std::nullopt);
    EXPECT_EQ(env("KORVANE_PLATFORM_TEST_VAR"), std::nullopt);
  }
  {
    ScopedEnv v("KORVANE_PLATFORM_TEST_VAR", "");
    EXPECT_EQ(env("KORVANE_PLATFORM_TEST_VAR"), std::optional<std::string>(""));
  }
  ScopedEnv v("KORVANE_PLATFORM_TEST_VAR", "São Paulo");
  EXPECT_EQ(env("KORVANE_PLATFORM_TEST_VAR"), std::optional<std::string>("São Paulo"));
}

TEST(Environment, UserFolders) {
  ScopedEnv home(home_variable(), "/home/farm");
  EXPECT_EQ(home_dir(), fs::path("/home/farm"));
  {
    ScopedEnv appdata("APPDATA", "");
    EXPECT_EQ(appdata_dir(), std::nullopt);
    EXPECT_EQ(startup_dir(), std::nullopt);
  }
  ScopedEnv appdata("APPDATA", "/data/Roaming");
  EXPECT_EQ(appdata_dir(), fs::path("/data/Roaming"));
  EXPECT_EQ(startup_dir(), fs::path("/data/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"));
}

#ifndef _WIN32
TEST(FdLimit, SoftLimitRaisedToHard) {
  std::uint64_t now = raise_fd_limit();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(now, static_cast<std::uint64_t>(lim.rlim_cur));
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}
#endif

TEST(PrivateFile, CreatedOwnerOnlyInAPublicFolder) {
  TempDir dir;
  if (!make_folder_public(dir.path())) GTEST_SKIP() << "the system cannot set a folder's access list";
  const fs::path target = dir.path() / "config.json";
#ifndef _WIN32
  mode_t old_mask = ::umask(0);
#endif
  std::error_code ec;
  bool ok = write_file_private(target, "{\n  \"a\": \"ção\"\n}", ec);
#ifndef _WIN32
  ::umask(old_mask);
#endif
  ASSERT_TRUE(ok) << ec.message();
  EXPECT_EQ(read_all(target), "{\n  \"a\": \"ção\"\n}");
  const auto owner_only = file_is_owner_only(target);
  if (!owner_only) GTEST_SKIP() << "the system cannot read this file's access list back";
  EXPECT_TRUE(*owner_only);
  // Only the target is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PrivateFile, ReplacesAWiderFileWithAPrivateOne) {
  TempDir dir;
  const fs::path target = dir.path() / "last_login.json";
  if (!make_folder_public(dir.path())) GTEST_SKIP() << "the system cannot set a folder's access list";
  { std::ofstream(target) << "old content that is longer"; }
  fs::permissions(target, fs::perms(0644));
  const auto wide_open = file_is_owner_only(target);
  if (!wide_open) GTEST_SKIP() << "the system cannot read this file's access list back";
  EXPECT_FALSE(*wide_open);
  ASSERT_TRUE(write_file_private(target, "new"));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(file_is_owner_only(target), std::optional<bool>(true));
}

// On Windows the private file's access list is exactly one entry for the current user,
// protected from what the folder passes on. Wine does not keep the list a program sets; it
// derives one from the Unix mode bits, so there the exact list cannot be checked.
TEST(PrivateFile, AccessListIsExactlyTheCurrentUser) {
  if (!is_windows()) GTEST_SKIP() << "access lists are a Windows notion; the mode bits are checked above";
  TempDir dir;
  const fs::path probe = dir.path() / "probe";
  { std::ofstream(probe) << "x"; }
  const auto everyone_only = set_file_access(probe, "D:P(A;;FA;;;WD)") ? file_access(probe) : std::nullopt;
  if (!everyone_only || everyone_only->inherits || everyone_only->allowed != std::vector<std::string>{"S-1-1-0"})
    GTEST_SKIP() << "this system does not keep a file's access list as set (Wine derives it from Unix mode bits)";
  const fs::path target = dir.path() / "config.json";
  ASSERT_TRUE(write_file_private(target, "{}"));
  const auto access = file_access(target);
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->inherits);
  EXPECT_EQ(access->allowed, std::vector<std::string>{current_user_sid()});
}

TEST(PrivateFile, FailsWithoutTouchingAnythingWhenFolderIsMissing) {
  TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(write_file_private(dir.path() / "missing" / "x.json", "secret", ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(write_file_private(dir.path(), "secret"));  // the target is a folder
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

#ifndef _WIN32
TEST(SpawnDetached, StartsProgramsAndReportsRefusal) {
  EXPECT_TRUE(spawn_detached("/bin/true", {}));
  EXPECT_FALSE(spawn_detached("/nonexistent/korvane-agent", {"--profile", "x"}));
}

TEST(SpawnDetached, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  TempDir dir;
  const fs::path odd = dir.path() / "a;b $(touch pwned) `x` 'q'";
  ASSERT_TRUE(spawn_detached("/usr/bin/touch", {odd.string()}));
  for (int i = 0; i < 500 && !fs::exists(odd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(SpawnDetached, ChildLeadsItsOwnSession) {
  TempDir dir;
  const fs::path out = dir.path() / "ids";
  // The child writes its session id (field 6 of /proc/<pid>/stat) and its pid.
  const std::string script = "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"$sid $$\" > \"$1\"";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", script, "sh", out.string()}));
  ASSERT_TRUE(wait_for_file(out));
  std::istringstream ids(read_all(out));
  long sid = 0, pid = 0;
  ids >> sid >> pid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
}
#endif

TEST(Loopback, ListenerHoldsPortUntilClosed) {
  LoopbackListener first;
  std::uint16_t port = 0;
  for (std::uint16_t p = 49100; p < 49200 && port == 0; ++p) {
    if (first.listen(p, 1)) port = p;
  }
  ASSERT_NE(port, 0) << "no free loopback port";
  EXPECT_FALSE(loopback_port_free(port));
  LoopbackListener second;
  EXPECT_FALSE(second.listen(port, 1));
  LoopbackListener moved = std::move(first);
  EXPECT_FALSE(first.is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_TRUE(loopback_port_free(port));
  EXPECT_TRUE(second.listen(port, 1));
}

// Another program asking for address reuse must not bind beside the holder of a lock
// port either (on Windows only exclusive address use keeps it out).
TEST(Loopback, HeldPortRefusesASocketAskingForAddressReuse) {
  LoopbackListener holder;
  std::uint16_t port = 0;
  for (std::uint16_t p = 49200; p < 49300 && port == 0; ++p) {
    if (holder.listen(p, 1)) port = p;
  }
  ASSERT_NE(port, 0) << "no free loopback port";
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor intruder(io);
  intruder.open(boost::asio::ip::tcp::v4());
  intruder.set_option(boost::asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  intruder.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "a second socket bound the held port " << port;
}

TEST(Environment, SetAndRemoveKeepNonAsciiText) {
  const std::string name = "KORVANE_PLATFORM_TEST_SET";
  ASSERT_TRUE(set_env(name, "Fazenda São José"));
  EXPECT_EQ(env(name), std::optional<std::string>("Fazenda São José"));
  ASSERT_TRUE(set_env(name, ""));
  EXPECT_EQ(env(name), std::optional<std::string>(""));
  ASSERT_TRUE(set_env(name, std::nullopt));
  EXPECT_EQ(env(name), std::nullopt);
}

// The value a start-with-Windows entry leaves in the current user's Run key, read back
// exactly; outside Windows there is no such key and nothing is written.
TEST(RunKey, ValueTextReadBackExactlyAndRemoved) {
  const std::string name = "KorvaneAgent-platform-test";
  const std::string command = "\"C:\\Apps\\Korvane São José\\collector.exe\" --profile \"Obra 1\"";
  if (!is_windows()) {
    EXPECT_FALSE(set_run_key_value(name, command));
    EXPECT_EQ(run_key_value(name), std::nullopt);
    return;
  }
  ASSERT_TRUE(set_run_key_value(name, command));
  EXPECT_EQ(run_key_value(name), std::optional<std::string>(command));
  remove_run_key_value(name);
  EXPECT_EQ(run_key_value(name), std::nullopt);
  remove_run_key_value(name);  // a missing value is not an error
}

// Windows command lines are rebuilt from single arguments; CommandLineToArgvW must read
// each one back unchanged (backslashes matter only before a quote).
TEST(WindowsCommandLine, ArgumentsQuotedOnlyWhenNeeded) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"C:\\Program Files\\Korvane\\korvane-agent.exe", L"\"C:\\Program Files\\Korvane\\korvane-agent.exe\""},
      {L"", L"\"\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"trailing dir\\", L"\"trailing dir\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"no\\space\\", L"no\\space\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
}

}  // namespace
}  // namespace korvane::platform
