#include "core/settings.hpp"

#include "core/json.hpp"
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace korvane {
namespace {

// A fake environment for parse_settings.
std::map<std::string, std::string>& fake_env() {
  static std::map<std::string, std::string> vars;
  return vars;
}
const char* fake_getenv(const char* name) {
  auto it = fake_env().find(name);
  return it == fake_env().end() ? nullptr : it->second.c_str();
}

class SettingsParse : public ::testing::Test {
 protected:
  void SetUp() override { fake_env().clear(); }
  void TearDown() override { fake_env().clear(); }
};

const char* FULL_FILE = R"({
  "production_api_url": "https://cloud.example.test/api/agent/metrics",
  "default_farm_token": "farm-token-1",
  "vnish_web_password": "pw-vnish",
  "pool_password_placeholder": "y",
  "braiins_user": "operator",
  "braiins_fallback_pairs": [["root", ""], ["root", "pw2"]],
  "luci_pairs": [["admin", "pw3"]],
  "firmware_login": ["fw", "pw4"]
})";

TEST_F(SettingsParse, ReadsEveryField) {
  Settings s = parse_settings(FULL_FILE, &fake_getenv);
  EXPECT_EQ(s.production_api_url, "https://cloud.example.test/api/agent/metrics");
  EXPECT_EQ(s.default_farm_token, "farm-token-1");
  EXPECT_EQ(s.vnish_web_password, "pw-vnish");
  EXPECT_EQ(s.pool_password_placeholder, "y");
  EXPECT_EQ(s.braiins_user, "operator");
  EXPECT_EQ(s.braiins_fallback_pairs, (std::vector<CredentialPair>{{"root", ""}, {"root", "pw2"}}));
  EXPECT_EQ(s.luci_pairs, (std::vector<CredentialPair>{{"admin", "pw3"}}));
  EXPECT_EQ(s.firmware_login, (CredentialPair{"fw", "pw4"}));
}

TEST_F(SettingsParse, UnusableTextGivesDefaults) {
  for (const char* text : {"", "{", "[1,2]", "\"text\"", "null", "{}"}) {
    SCOPED_TRACE(text);
    Settings s = parse_settings(text, &fake_getenv);
    EXPECT_EQ(s.production_api_url, "");
    EXPECT_EQ(s.default_farm_token, "");
    EXPECT_EQ(s.vnish_web_password, "");
    EXPECT_EQ(s.pool_password_placeholder, "x");
    EXPECT_EQ(s.braiins_user, "root");
    EXPECT_TRUE(s.braiins_fallback_pairs.empty());
    EXPECT_TRUE(s.luci_pairs.empty());
    EXPECT_EQ(s.firmware_login, CredentialPair{});
  }
}

TEST_F(SettingsParse, WrongTypesKeepDefaultsFieldByField) {
  Settings s = parse_settings(R"({
    "default_farm_token": 12345,
    "braiins_user": null,
    "braiins_fallback_pairs": [["root", ""], ["only-user"]],
    "luci_pairs": "admin:admin",
    "firmware_login": ["fw", 1],
    "vnish_web_password": "kept"
  })",
                              &fake_getenv);
  EXPECT_EQ(s.default_farm_token, "");
  EXPECT_EQ(s.braiins_user, "root");
  EXPECT_TRUE(s.braiins_fallback_pairs.empty());  // one bad pair rejects the list
  EXPECT_TRUE(s.luci_pairs.empty());
  EXPECT_EQ(s.firmware_login, CredentialPair{});
  EXPECT_EQ(s.vnish_web_password, "kept");
}

TEST_F(SettingsParse, EnvironmentOverridesTheFile) {
  fake_env() = {
      {"KORVANE_PRODUCTION_API_URL", "https://other.example.test/api/agent/metrics"},
      {"KORVANE_DEFAULT_FARM_TOKEN", "env-token"},
      {"KORVANE_VNISH_WEB_PASSWORD", "env-vnish"},
      {"KORVANE_POOL_PASSWORD_PLACEHOLDER", "z"},
      {"KORVANE_BRAIINS_USER", "env-user"},
      {"KORVANE_BRAIINS_FALLBACK_PAIRS", R"([["a","b"],["c",""]])"},
      {"KORVANE_LUCI_PAIRS", R"([["luci","pw"]])"},
      {"KORVANE_FIRMWARE_LOGIN", R"(["fwu","fwp"])"},
  };
  Settings s = parse_settings(FULL_FILE, &fake_getenv);
  EXPECT_EQ(s.production_api_url, "https://other.example.test/api/agent/metrics");
  EXPECT_EQ(s.default_farm_token, "env-token");
  EXPECT_EQ(s.vnish_web_password, "env-vnish");
  EXPECT_EQ(s.pool_password_placeholder, "z");
  EXPECT_EQ(s.braiins_user, "env-user");
  EXPECT_EQ(s.braiins_fallback_pairs, (std::vector<CredentialPair>{{"a", "b"}, {"c", ""}}));
  EXPECT_EQ(s.luci_pairs, (std::vector<CredentialPair>{{"luci", "pw"}}));
  EXPECT_EQ(s.firmware_login, (CredentialPair{"fwu", "fwp"}));
}

TEST_F(SettingsParse, EmptyOrMalformedEnvironmentValuesAreIgnored) {
  fake_env() = {
      {"KORVANE_DEFAULT_FARM_TOKEN", ""},
      {"KORVANE_BRAIINS_FALLBACK_PAIRS", "root:root"},
      {"KORVANE_LUCI_PAIRS", R"([["luci"]])"},
      {"KORVANE_FIRMWARE_LOGIN", R"([["fwu","fwp"]])"},
  };
  Settings s = parse_settings(FULL_FILE, &fake_getenv);
  EXPECT_EQ(s.default_farm_token, "farm-token-1");
  EXPECT_EQ(s.braiins_fallback_pairs, (std::vector<CredentialPair>{{"root", ""}, {"root", "pw2"}}));
  EXPECT_EQ(s.luci_pairs, (std::vector<CredentialPair>{{"admin", "pw3"}}));
  EXPECT_EQ(s.firmware_login, (CredentialPair{"fw", "pw4"}));
}

TEST_F(SettingsParse, EnvironmentAppliesWithoutAFile) {
  fake_env() = {{"KORVANE_DEFAULT_FARM_TOKEN", "only-env"}};
  EXPECT_EQ(parse_settings("", &fake_getenv).default_farm_token, "only-env");
  EXPECT_EQ(parse_settings("", nullptr).default_farm_token, "");
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process-wide settings: the shipped file beside the executable plus the real
// environment (read once, so this is the only test that calls settings()).
TEST(ProcessSettings, ShippedFileBesideExecutableWithEnvironmentOverride) {
  const char* old = std::getenv("KORVANE_BRAIINS_USER");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KORVANE_BRAIINS_USER", "from-env", 1);

  auto path = settings_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path(), platform::executable_path().parent_path());
  auto shipped = parse_json(read_all(platform::source_root() / "config" / "korvane-settings.json"));
  ASSERT_TRUE(shipped && shipped->is_object());

  const Settings& s = settings();
  EXPECT_EQ(&s, &settings());
  EXPECT_EQ(s.production_api_url, shipped->value("production_api_url", ""));
  EXPECT_EQ(s.braiins_user, "from-env");

  if (saved) ::setenv("KORVANE_BRAIINS_USER", saved->c_str(), 1);
  else ::unsetenv("KORVANE_BRAIINS_USER");
}

}  // namespace
}  // namespace korvane
