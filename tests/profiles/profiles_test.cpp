#include "profiles/profiles.hpp"

#include "../platform/scoped_env.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvane::profiles {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

struct WorkedName {
  ProfileName input;
  std::string clean;
  std::string slug;
  int port;
};

TEST(ProfileNames, WorkedTable) {
  const std::vector<WorkedName> cases = {
      {std::nullopt, "default", "default", 47739},
      {"", "default", "default", 47739},
      {"!!!", "default", "default", 47739},
      {"Default", "Default", "default", 47739},
      {"Fazenda São José", "Fazenda São José", "fazenda-sao-jose", 47476},
      {"Fazenda #2 (Sul)", "Fazenda 2 Sul", "fazenda-2-sul", 48851},
      {" --Fazenda.2_ ", "Fazenda2", "fazenda2", 48656},
      {"São  Paulo", "São  Paulo", "sao--paulo", 47477},
      {"Æsir×2", "Æsir×2", "sir-2", 47126},
      {"Obra 1", "Obra 1", "obra-1", 48784},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<missing>"));
    EXPECT_EQ(sanitize_profile_name(c.input), c.clean);
    EXPECT_EQ(profile_slug(c.input), c.slug);
    EXPECT_EQ(instance_lock_port(c.input), c.port);
  }
}

TEST(ProfileNames, CleanRuleWorksOnCodePointsNotBytes) {
  struct Case {
    std::string input, clean;
  };
  std::string thirty_accented, twenty_four_accented;
  for (int i = 0; i < 30; ++i) thirty_accented += "É";
  for (int i = 0; i < 24; ++i) twenty_four_accented += "É";
  const std::vector<Case> cases = {
      // The 24th character is a space: the cut comes after the strip and keeps it.
      {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw "},
      // 30 two-byte letters keep 24 letters (48 bytes), never half a letter.
      {thirty_accented, twenty_four_accented},
      // Outside U+00C0..U+00FF: Ā (U+0100), emoji, ª (U+00AA) and the no-break space go.
      {"Ā🚜ªObra\u00A01", "Obra1"},
      // Bytes that are not UTF-8 are dropped, the rest kept.
      {"Ob\xffra\xc3", "Obra"},
      {"Ç.", "Ç"},
      {"_-.  ", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_profile_name(c.input), c.clean);
  }
}

TEST(ProfileNames, SlugFoldsAccentsAndKeepsUnderscores) {
  EXPECT_EQ(profile_slug("ÀÉÎÕÜ_ç-ÿ"), "aeiou_c-y");
  EXPECT_EQ(profile_slug("ß÷Ø"), "default");  // nothing decomposes to ASCII: all hyphens, stripped
  EXPECT_EQ(profile_slug("Obra 1"), profile_slug("obra-1"));
  EXPECT_EQ(instance_lock_port("Obra 1"), instance_lock_port("  OBRA 1!"));
}

TEST(ProfileNames, DefaultProfileIsOnlyTheExactCleanName) {
  EXPECT_TRUE(is_default_profile(std::nullopt));
  EXPECT_TRUE(is_default_profile("  default  "));
  EXPECT_FALSE(is_default_profile("Default"));
  EXPECT_FALSE(is_default_profile("default2"));
}

TEST(ProfileFolders, DefaultUsesBaseAndNamedUseAppdataOrHomeConfig) {
  const fs::path base = "/opt/korvane";
  {
    ScopedEnv appdata("APPDATA", "/tmp/appdata-x");
    EXPECT_EQ(profile_dir(base, std::nullopt), base);
    EXPECT_EQ(profile_dir(base, "default"), base);
    EXPECT_EQ(profile_dir(base, "Fazenda São José"), fs::path("/tmp/appdata-x/KorvaneAgent/profiles/fazenda-sao-jose"));
    EXPECT_EQ(profile_dir(base, "Default"), fs::path("/tmp/appdata-x/KorvaneAgent/profiles/default"));
    EXPECT_EQ(last_login_path(base, "Obra 1"), fs::path("/tmp/appdata-x/KorvaneAgent/profiles/obra-1/last_login.json"));
    EXPECT_EQ(last_login_path(base, ""), base / "last_login.json");
  }
  ScopedEnv home(platform::home_variable(), "/home/farm");
  for (std::optional<std::string> appdata_value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv appdata("APPDATA", appdata_value);
    EXPECT_EQ(profile_dir(base, "Obra 1"), fs::path("/home/farm/.config/KorvaneAgent/profiles/obra-1"));
  }
  EXPECT_FALSE(fs::exists("/tmp/appdata-x"));  // nothing is created
}

TEST(StartupEntries, LauncherAndRegistryForNamedProfile) {
  const std::string exe = R"(C:\Apps\collector.exe)";
  EXPECT_EQ(startup_launcher_name("Obra 1"), "KorvaneAgent-obra-1.bat");
  EXPECT_EQ(startup_launcher_command(exe, "Obra 1"),
            "@echo off\r\nstart \"\" /min \"C:\\Apps\\collector.exe\" --profile \"Obra 1\"\r\n");
  EXPECT_EQ(startup_registry_value_name("Obra 1"), "KorvaneAgent-obra-1");
  EXPECT_EQ(startup_registry_command(exe, "Obra 1"), "\"C:\\Apps\\collector.exe\" --profile \"Obra 1\"");
}

TEST(StartupEntries, DefaultProfileHasNoProfilePartAndCleanNameIsQuoted) {
  const std::string exe = R"(C:\Apps\collector.exe)";
  EXPECT_EQ(startup_launcher_name(std::nullopt), STARTUP_LAUNCHER_NAME);
  EXPECT_EQ(startup_launcher_command(exe, ""), "@echo off\r\nstart \"\" /min \"C:\\Apps\\collector.exe\"\r\n");
  EXPECT_EQ(startup_registry_value_name("!!!"), "KorvaneAgent");
  EXPECT_EQ(startup_registry_command(exe, "default"), "\"C:\\Apps\\collector.exe\"");
  // Quotes and shell characters of the typed name never reach the command line.
  EXPECT_EQ(startup_registry_command(exe, "a\" & del *"), "\"C:\\Apps\\collector.exe\" --profile \"a  del\"");
  EXPECT_EQ(startup_launcher_name("Default"), "KorvaneAgent-default.bat");
}

TEST(StartupEntries, PercentInPathIsLiteralInLauncherOnly) {
  const std::string exe = R"(C:\100%\collector.exe)";
  EXPECT_EQ(startup_launcher_command(exe, ""), "@echo off\r\nstart \"\" /min \"C:\\100%%\\collector.exe\"\r\n");
  EXPECT_EQ(startup_registry_command(exe, ""), "\"C:\\100%\\collector.exe\"");
}

TEST(ProfileRunning, FollowsWhoHoldsTheLockPort) {
  const std::string name = "running-probe-" + std::to_string(::getpid());
  const auto port = instance_lock_port(name);
  if (!platform::loopback_port_free(port)) GTEST_SKIP() << "port " << port << " is busy on this machine";
  EXPECT_FALSE(profile_running(name));
  {
    platform::LoopbackListener holder;
    ASSERT_TRUE(holder.listen(port, 1));
    EXPECT_TRUE(profile_running(name));
    EXPECT_TRUE(profile_running(name));  // probing does not disturb the holder
    EXPECT_TRUE(holder.is_open());
  }
  EXPECT_FALSE(profile_running(name));
}

}  // namespace
}  // namespace korvane::profiles
