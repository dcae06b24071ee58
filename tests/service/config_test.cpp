#include "service/config.hpp"

#include "../platform/scoped_env.hpp"
#include "platform/platform.hpp"
#include "platform/windows_edge.hpp"
#include "profiles/profiles.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::service {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("korvane-config-" + std::to_string(rd()) + std::to_string(rd()));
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

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A new file's line breaks are the platform's (CR LF on Windows).
std::string platform_lines(const std::string& text) {
  if (!platform::is_windows()) return text;
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Restores the process-wide profile after a test changes it.
class ProfileScope {
 public:
  explicit ProfileScope(const std::string& name) : saved_(current_profile()) { set_current_profile(name); }
  ~ProfileScope() { set_current_profile(saved_); }

 private:
  std::string saved_;
};

TEST(CloudUrls, DerivedFromTheMetricsUrl) {
  struct Case {
    std::string api_url, config, commands, firmware;
  };
  const std::vector<Case> cases = {
      {"https://c.example.test/api/agent/metrics", "https://c.example.test/api/agent/config",
       "https://c.example.test/api/agent/commands", "https://c.example.test/api/agent/firmware"},
      {"https://c.example.test/api/agent/", "https://c.example.test/api/agent/config",
       "https://c.example.test/api/agent/commands", "https://c.example.test/api/agent/firmware"},
      {"https://c.example.test/metrics/", "https://c.example.test/metrics/config",
       "https://c.example.test/metrics/commands", "https://c.example.test/metrics/firmware"},
      {"http://127.0.0.1:3080/api/agent///", "http://127.0.0.1:3080/api/agent/config",
       "http://127.0.0.1:3080/api/agent/commands", "http://127.0.0.1:3080/api/agent/firmware"},
      {"https://c.example.test/api/Metrics", "https://c.example.test/api/Metrics/config",
       "https://c.example.test/api/Metrics/commands", "https://c.example.test/api/Metrics/firmware"},
      {"https://c.example.test/api/agent/metrics?x=1", "https://c.example.test/api/agent/metrics?x=1/config",
       "https://c.example.test/api/agent/metrics?x=1/commands", "https://c.example.test/api/agent/metrics?x=1/firmware"},
      {"/metrics", "/config", "/commands", "/firmware"},
      {"", "/config", "/commands", "/firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url);
    EXPECT_EQ(config_url_from_api_url(c.api_url), c.config);
    EXPECT_EQ(commands_url_from_api_url(c.api_url), c.commands);
    EXPECT_EQ(firmware_url_from_api_url(c.api_url), c.firmware);
  }
}

TEST(CycleRules, PollIntervalTable) {
  struct Case {
    const char* config;
    int seconds;
  };
  const std::vector<Case> cases = {
      {R"({})", 30},
      {R"({"poll_interval_seconds": null})", 30},
      {R"({"poll_interval_seconds": "45"})", 30},
      {R"({"poll_interval_seconds": true})", 30},
      {R"({"poll_interval_seconds": [60]})", 30},
      {R"({"poll_interval_seconds": 5})", 10},
      {R"({"poll_interval_seconds": 0})", 10},
      {R"({"poll_interval_seconds": -40})", 10},
      {R"({"poll_interval_seconds": 9.99})", 10},
      {R"({"poll_interval_seconds": 10})", 10},
      {R"({"poll_interval_seconds": 12.7})", 12},
      {R"({"poll_interval_seconds": 45})", 45},
      {R"({"poll_interval_seconds": 1e300})", INT_MAX},
      {R"([])", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(poll_interval(*parse_json(c.config)), c.seconds);
  }
}

TEST(CycleRules, HeadersCarryTokenAndVersion) {
  AgentConfig config = *parse_json(R"({"api_url": "x", "agent_token": "tok-123"})");
  Headers expected = {{"Authorization", "Bearer tok-123"}, {"X-Agent-Version", "0.24.29"}};
  EXPECT_EQ(cycle_headers(config), expected);
  EXPECT_EQ(AGENT_VERSION, "0.24.29");
}

TEST(CurrentProfile, StoresTheCleanName) {
  ProfileScope scope("default");
  EXPECT_EQ(current_profile(), "default");
  EXPECT_EQ(set_current_profile(" --Fazenda.2_ "), "Fazenda2");
  EXPECT_EQ(current_profile(), "Fazenda2");
  EXPECT_EQ(set_current_profile(""), "default");
  EXPECT_EQ(set_current_profile(std::nullopt), "default");
  EXPECT_EQ(current_profile(), "default");
}

TEST(ConfigFile, ExactBytesOfANewFile) {
  AgentConfig config = Json::object();
  config["api_url"] = "https://c.example.test/api/agent/metrics";
  config["agent_token"] = "Fazenda São José";
  config["poll_interval_seconds"] = 30;
  config["miners"] = Json::array();
  const std::string lf =
      "{\n  \"api_url\": \"https://c.example.test/api/agent/metrics\",\n  \"agent_token\": \"Fazenda São José\",\n"
      "  \"poll_interval_seconds\": 30,\n  \"miners\": []\n}";
  EXPECT_EQ(config_file_text(config, false), lf);
  const std::string crlf =
      "{\r\n  \"api_url\": \"https://c.example.test/api/agent/metrics\",\r\n  \"agent_token\": \"Fazenda São José\",\r\n"
      "  \"poll_interval_seconds\": 30,\r\n  \"miners\": []\r\n}";
  EXPECT_EQ(config_file_text(config, true), crlf);
}

TEST(ConfigFile, CreateWritesPrivateFileAndReturnsTheRecord) {
  TempDir dir;
  const fs::path path = dir.path() / "nested" / "profile" / "config.json";
  AgentConfig made = create_config_at(path, "http://127.0.0.1:3080/api/agent/metrics", "tok-ç", 15);
  EXPECT_EQ(dump_json(made),
            R"({"api_url":"http://127.0.0.1:3080/api/agent/metrics","agent_token":"tok-ç","poll_interval_seconds":15,"miners":[]})");
  EXPECT_EQ(read_all(path),
            platform_lines("{\n  \"api_url\": \"http://127.0.0.1:3080/api/agent/metrics\",\n  \"agent_token\": \"tok-ç\",\n"
                           "  \"poll_interval_seconds\": 15,\n  \"miners\": []\n}"));
  const auto owner_only = platform::file_is_owner_only(path);
  if (!owner_only) GTEST_SKIP() << "the system cannot read config.json's access list back";
  EXPECT_TRUE(*owner_only) << "config.json is readable by others";
  EXPECT_EQ(load_config(path), made);
}

TEST(ConfigFile, LoadKeepsTheFileAsItIs) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  write_text(path, R"({"miners": [{"ip": "10.0.0.5"}], "agent_token": "", "extra": 1, "api_url": "u"})");
  AgentConfig loaded = load_config(path);
  EXPECT_EQ(dump_json(loaded), R"({"miners":[{"ip":"10.0.0.5"}],"agent_token":"","extra":1,"api_url":"u"})");
}

TEST(ConfigFile, UnusableFilesGiveOneLineErrorsWithoutTheirContent) {
  TempDir dir;
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file at all
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"not JSON", "api_url=x secret-tok"},
      {"an array", R"(["secret-tok"])"},
      {"no api_url", R"({"agent_token": "secret-tok"})"},
      {"no token", R"({"api_url": "http://x/metrics"})"},
      {"api_url not text", R"({"api_url": 5, "agent_token": "secret-tok"})"},
      {"token not text", R"({"api_url": "u", "agent_token": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = dir.path() / (std::string(c.label) + ".json");
    if (c.content) write_text(path, *c.content);
    try {
      load_config(path);
      ADD_FAILURE() << "no ConfigError";
    } catch (const ConfigError& e) {
      std::string msg = e.what();
      EXPECT_FALSE(msg.empty());
      EXPECT_EQ(msg.find('\n'), std::string::npos);
      EXPECT_EQ(msg.find("secret-tok"), std::string::npos);
      EXPECT_NE(msg.find(c.label), std::string::npos);  // names the file
    }
  }
  EXPECT_THROW(load_config(dir.path()), ConfigError);  // a folder
}

TEST(ConfigFile, UnwritableLocationGivesConfigError) {
  TempDir dir;
  write_text(dir.path() / "blocker", "a file where a folder should be");
  EXPECT_THROW(create_config_at(dir.path() / "blocker" / "config.json", "u", "t"), ConfigError);
  EXPECT_THROW(create_config_at(dir.path(), "u", "t"), ConfigError);  // the path is a folder
}

TEST(ConfigPath, DefaultProfileInBaseDirNamedProfileUnderAppdata) {
  TempDir appdata;
  ScopedEnv env("APPDATA", appdata.path().string());
  // Tests run from a build folder of the source tree: a development build.
  EXPECT_EQ(base_dir(), platform::source_root());
  {
    ProfileScope scope("default");
    EXPECT_EQ(config_path(), platform::source_root() / "config.json");
  }
  ProfileScope scope("Obra 1");
  EXPECT_EQ(config_path(), appdata.path() / "KorvaneAgent" / "profiles" / "obra-1" / "config.json");
  AgentConfig made = create_config("u", "t");
  EXPECT_EQ(made["poll_interval_seconds"], 30);
  EXPECT_EQ(load_config(config_path()), made);
}

TEST(StartConfig, ExistingFileWinsOverOptions) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  write_text(path, R"({"api_url": "https://kept/metrics", "agent_token": "kept-token", "poll_interval_seconds": 60})");
  StartOptions options{"https://other/metrics", "other-token", 15};
  AgentConfig config = resolve_start_config(options, path, "default-token");
  EXPECT_EQ(config["api_url"], "https://kept/metrics");
  EXPECT_EQ(config["agent_token"], "kept-token");
  EXPECT_EQ(config["poll_interval_seconds"], 60);
  EXPECT_FALSE(config.contains("miners"));  // used unchanged, not rewritten
}

TEST(StartConfig, NewFileFromOptionsAndDefaults) {
  struct Case {
    const char* label;
    StartOptions options;
    std::string api_url, token;
    long long interval;
  };
  const std::vector<Case> cases = {
      {"all given", {"https://c/metrics", "farm-1", 5}, "https://c/metrics", "farm-1", 5},
      {"nothing given", {}, std::string(DEVELOPMENT_API_URL), "default-token", 30},
      {"empty texts", {"", "", std::nullopt}, std::string(DEVELOPMENT_API_URL), "default-token", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir.path() / "p" / "config.json";
    AgentConfig config = resolve_start_config(c.options, path, "default-token");
    EXPECT_EQ(config["api_url"], c.api_url);
    EXPECT_EQ(config["agent_token"], c.token);
    EXPECT_EQ(config["poll_interval_seconds"], c.interval);
    EXPECT_EQ(config["miners"], Json::array());
    EXPECT_EQ(load_config(path), config);
  }
  EXPECT_EQ(DEVELOPMENT_API_URL, "http://127.0.0.1:3080/api/agent/metrics");
}

TEST(StartConfig, NoTokenAnywhereWritesNoFile) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  for (const StartOptions& options : {StartOptions{}, StartOptions{"https://c/metrics", "", 30}}) {
    try {
      resolve_start_config(options, path, "");
      ADD_FAILURE() << "a config without a token was accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), MISSING_TOKEN_MESSAGE);
    }
    EXPECT_FALSE(fs::exists(path)) << "a file that the cloud would refuse forever";
  }
  // An existing file with its token still starts as before.
  write_text(path, R"({"api_url": "https://kept/metrics", "agent_token": "kept-token"})");
  EXPECT_EQ(resolve_start_config(StartOptions{}, path, "")["agent_token"], "kept-token");
}

TEST(StartConfig, BrokenExistingFileIsAnError) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  write_text(path, "{broken");
  EXPECT_THROW(resolve_start_config(StartOptions{"u", "t", 30}, path, "d"), ConfigError);
  EXPECT_EQ(read_all(path), "{broken");  // never overwritten
}

TEST(Redact, HidesEveryOccurrenceOfTheSecret) {
  struct Case {
    std::string text, secret, expected;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc123", "abc123", "Authorization: ***"},
      {"token abc123 and abc123abc123", "abc123", "token *** and ******"},
      {"Bearer abc123 then abc123", "abc123", "*** then ***"},
      {"nothing here", "abc123", "nothing here"},
      {"empty secret keeps text", "", "empty secret keeps text"},
      {"", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text, c.secret), c.expected);
  }
}

TEST(InstanceLock, HeldForTheProcessAndIdempotent) {
  const std::string name = "lock-probe-" + std::to_string(::getpid());
  if (!platform::loopback_port_free(profiles::instance_lock_port(name))) GTEST_SKIP() << "lock port busy";
  ProfileScope scope(name);
  EXPECT_FALSE(profiles::profile_running(name));
  EXPECT_TRUE(acquire_instance_lock());
  EXPECT_TRUE(profiles::profile_running(name));
  EXPECT_TRUE(acquire_instance_lock());  // already ours
  EXPECT_TRUE(profiles::profile_running(name));
}

TEST(InstanceLock, RefusedWhileAnotherHolderHasThePort) {
  const std::string name = "lock-other-" + std::to_string(::getpid());
  const auto port = profiles::instance_lock_port(name);
  platform::LoopbackListener other;
  if (!other.listen(port, 1)) GTEST_SKIP() << "lock port busy";
  ProfileScope scope(name);
  EXPECT_FALSE(acquire_instance_lock());
  other.close();
  EXPECT_TRUE(acquire_instance_lock());
}

TEST(StartupEntry, LauncherWrittenIntoFolderAndIntoTheStartupFolderOnWindowsOnly) {
  TempDir dir;
  const fs::path startup = dir.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  ASSERT_TRUE(write_startup_entry(startup, R"(C:\Apps\collector.exe)", "Obra 1"));
  EXPECT_EQ(read_all(startup / "KorvaneAgent-obra-1.bat"),
            "@echo off\r\nstart \"\" /min \"C:\\Apps\\collector.exe\" --profile \"Obra 1\"\r\n");
  write_text(dir.path() / "file", "x");
  EXPECT_FALSE(write_startup_entry(dir.path() / "file" / "Startup", "C:\\a.exe", std::nullopt));

  TempDir appdata;
  ScopedEnv env("APPDATA", platform::path_text(appdata.path()));
  ProfileScope profile("Fazenda São José");
  ensure_startup_entry();
  if (!platform::is_windows()) {
    EXPECT_TRUE(fs::is_empty(appdata.path()));
    return;
  }
  const fs::path launcher = appdata.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup" /
                            "KorvaneAgent-fazenda-sao-jose.bat";
  EXPECT_EQ(read_all(launcher), "@echo off\r\nstart \"\" /min \"" + platform::path_text(platform::executable_path()) +
                                    "\" --profile \"Fazenda São José\"\r\n");
}

}  // namespace
}  // namespace korvane::service
