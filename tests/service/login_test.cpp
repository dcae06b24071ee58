// Signing in to a farm: the checks against the development cloud on loopback (success,
// 401, 500, 403, unreachable, bad scheme, empty ID), the ID as pasted, the saved login
// file and the URL rules.
#include "devcloud/server.hpp"
#include "i18n/i18n.hpp"
#include "service/login.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::login {
namespace {

namespace fs = std::filesystem;
constexpr const char* TOKEN = "farm-token-login-51d";

class LoginCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_locale("pt-BR");
    devcloud::DevCloudOptions options;
    options.host = "127.100.0.3";
    options.port = 0;
    options.token = TOKEN;
    cloud_ = std::make_unique<devcloud::DevCloud>(io_, options);
    server_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    cloud_->stop();
    server_.join();
  }

  // The message of the failed check (empty when it succeeded).
  std::string failure_of(const std::string& url, const std::string& id) {
    try {
      validate_login(url, id, 3.0);
      return "";
    } catch (const LoginError& e) {
      EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos);
      return e.what();
    }
  }

  boost::asio::io_context io_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::thread server_;
};

TEST_F(LoginCheck, AValidIdReturnsTheFarmConfiguration) {
  const Json farm = validate_login(cloud_->metrics_url(), TOKEN);
  EXPECT_TRUE(farm.contains("farm_name"));
  EXPECT_TRUE(farm["miners"].is_array());
}

TEST_F(LoginCheck, EveryFailureHasItsMessage) {
  EXPECT_EQ(failure_of(cloud_->metrics_url(), "wrong-id"), i18n::t("login.err_invalid_token"));
  cloud_->fail_next("/api/agent/config", 500);
  EXPECT_EQ(failure_of(cloud_->metrics_url(), TOKEN), "O servidor respondeu com erro (500).");
  cloud_->fail_next("/api/agent/config", 403);
  EXPECT_EQ(failure_of(cloud_->metrics_url(), TOKEN), "O servidor respondeu com erro (403).");
  EXPECT_EQ(failure_of("HTTPS://example.invalid/api/agent/metrics", TOKEN),
            "A URL precisa começar com http:// ou https://.");
  EXPECT_EQ(failure_of(cloud_->metrics_url(), ""), "Informe o Hash ID da Farm.");
  EXPECT_TRUE(failure_of("http://127.100.0.9:9/api/agent/metrics", TOKEN)
                  .starts_with("Não foi possível conectar ao servidor: "));
  i18n::set_locale("en");
  EXPECT_EQ(failure_of(cloud_->metrics_url(), "wrong-id"),
            "Invalid Farm Hash ID — copy the correct Hash ID from Local Collector in dashboard.");
  i18n::set_locale("pt-BR");
}

TEST_F(LoginCheck, AnIdPastedBetweenQuotesSignsIn) {
  const std::string pasted = std::string("  \"'") + TOKEN + "'\"\n";
  EXPECT_NO_THROW(validate_login(cloud_->metrics_url(), clean_farm_hash_id(pasted)));
}

TEST(LoginRules, PastedIdsLoseSurroundingSpaceAndQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"  abc  ", "abc"}, {"\"abc\"", "abc"}, {"'\"abc\"'", "abc"}, {" \" a b \" ", " a b "}, {"\"\"", ""}, {"", ""}};
  for (const auto& [typed, clean] : cases) EXPECT_EQ(clean_farm_hash_id(typed), clean) << typed;
}

TEST(LoginRules, WebBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cloud.example/api/agent/metrics", "https://cloud.example"},
      {"http://127.0.0.1:3080/api/agent/", "http://127.0.0.1:3080"},
      {"https://host/cloud/metrics", "https://host/cloud"},
      {"https://host/", "https://host"}};
  for (const auto& [api, web] : cases) EXPECT_EQ(web_base_url_from_api_url(api), web) << api;
}

TEST(LoginRules, DefaultApiUrlPrefersTheEnvironmentEvenWhenEmpty) {
  EXPECT_EQ(choose_default_api_url(std::string(""), true, "https://prod/api/agent/metrics"), "");
  EXPECT_EQ(choose_default_api_url(std::nullopt, true, "https://prod/api/agent/metrics"),
            "http://127.0.0.1:3080/api/agent/metrics");
  EXPECT_EQ(choose_default_api_url(std::nullopt, false, "https://prod/api/agent/metrics"),
            "https://prod/api/agent/metrics");
}

TEST(SavedLogin, IsWrittenOwnerOnlyAndReadBackWithOrWithoutAByteOrderMark) {
  const fs::path dir = fs::temp_directory_path() / ("korvane-login-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "profiles" / "x" / "last_login.json";
  save_last_login_to(file, "http://127.0.0.1:3080/api/agent/metrics", "ID-ção");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"api_url\": \"http://127.0.0.1:3080/api/agent/metrics\",\n  \"agent_token\": \"ID-\\u00e7\\u00e3o\",\n"
            "  \"farm_hash_id\": \"ID-\\u00e7\\u00e3o\"\n}");
  EXPECT_EQ(load_last_login_from(file)["farm_hash_id"], "ID-ção");

  save_last_login_to(file, "", "abc");
  EXPECT_EQ(load_last_login_from(file)["api_url"], default_api_url());

  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF{\"farm_hash_id\": \"bom\"}";
  EXPECT_EQ(load_last_login_from(file)["farm_hash_id"], "bom");
  std::ofstream(file, std::ios::binary) << "{broken";
  EXPECT_EQ(load_last_login_from(file), (Json{{"api_url", default_api_url()}, {"agent_token", ""}, {"farm_hash_id", ""}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::login
