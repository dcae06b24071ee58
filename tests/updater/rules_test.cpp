// Version comparison, server base and origin rules, and how one manifest entry becomes an
// Update (or nothing, or a "hash" / "origin" error).
#include "updater/updater.hpp"

#include <gtest/gtest.h>

namespace korvane::updater {
namespace {

TEST(Version, ParsesPiecesByTheirDigits) {
  const std::vector<std::pair<std::string, VersionTuple>> cases = {
      {"0.23.26", {0, 23, 26}},   {"0.24.0-beta", {0, 24, 0}}, {"v1.2", {1, 2}},
      {"2.10rc1", {2, 101}},      {"", {0}},                   {"  0.24.29 \n", {0, 24, 29}},
      {"1..2", {1, 0, 2}},        {"beta", {0}},               {"1.", {1, 0}},
      {"99999999999999999999999", {UINT64_MAX}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(Version, NewerComparesPaddedTuples) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.24.30", "0.24.29", true}, {"0.25", "0.25.0", false},  {"0.24.100", "0.24.99", true},
      {"1.0", "1.0.0", false},      {"1.0.1", "1.0", true},     {"0.24.29", "0.24.29", false},
      {"0.24.28", "0.24.29", false}, {"", "0", false},          {"1", "", true},
      {"0.24.0-beta", "0.24.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(ServerBase, CutsBeforeTheAgentPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/api/agent/metrics", "https://host"},
      {"https://host//api/agent/metrics", "https://host"},
      {"  http://localhost:3080/api/agent/metrics  ", "http://localhost:3080"},
      {"https://host/prefix/api/agent/metrics", "https://host/prefix"},
      {"https://host/other/", "https://host/other"},
      {"/api/agent/metrics", "/api/agent/metrics"},  // only a later occurrence cuts
      {"", ""},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(base_url_from_api_url(url), base) << url;
}

TEST(Origins, OriginKeepsUserAndPortInLowerCase) {
  EXPECT_EQ(url_origin("HTTPS://Host.Example:8443/x?y"), "https://host.example:8443");
  EXPECT_EQ(url_origin("https://User@Host/x"), "https://user@host");
  EXPECT_EQ(url_origin("https://host:443/x"), "https://host:443");
  EXPECT_NE(url_origin("https://host:443/x"), url_origin("https://host/x"));
}

TEST(Origins, OnlyHttpsOrLoopbackNamesAreAllowed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://cloud.example", true},     {"HTTPS://cloud.example", true},
      {"http://localhost:3080", true},     {"http://LOCALHOST", true},
      {"http://127.0.0.1:3080", true},     {"http://[::1]:3080", true},
      {"http://192.168.0.5:3080", false},  {"http://127.0.0.2:3080", false},
      {"http://cloud.example", false},     {"ftp://localhost", false},
      {"localhost:3080", false},           {"", false},
      {"http://localhost.evil.example", false},
  };
  for (const auto& [base, allowed] : cases) EXPECT_EQ(allowed_update_base(base), allowed) << base;
}

constexpr char DIGEST[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json manifest_with(Json entry) { return Json{{"latest_version", "0.24.30"}, {"windows", std::move(entry)}}; }

TEST(Manifest, NewerValidEntryBecomesAnUpdate) {
  const Json manifest = manifest_with(
      {{"version", " 0.24.30 "}, {"url", "/downloads/hub.exe"}, {"sha256", " " + std::string(DIGEST) + " "}, {"size", 1234567}});
  const auto update = update_from_manifest(manifest, "https://host", "0.24.29", "windows");
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (Update{"0.24.30", "https://host/downloads/hub.exe", DIGEST, 1234567}));
}

TEST(Manifest, AbsentForMissingOrNotNewerEntries) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"not an object", Json::array()},
      {"no entry", Json{{"latest_version", "9.9.9"}}},
      {"entry not an object", Json{{"windows", "0.25.0"}}},
      {"no version", manifest_with({{"url", "/x"}, {"sha256", DIGEST}})},
      {"same version, bad digest ignored", manifest_with({{"version", "0.24.29"}, {"sha256", "zz"}})},
      {"older, foreign url ignored", manifest_with({{"version", "0.24.1"}, {"url", "https://evil/x"}, {"sha256", DIGEST}})},
      {"other entry only", Json{{"linux_gui_zip", {{"version", "1.0"}, {"sha256", DIGEST}}}}},
  };
  for (const auto& [name, manifest] : cases)
    EXPECT_FALSE(update_from_manifest(manifest, "https://host", "0.24.29", "windows")) << name;
}

TEST(Manifest, NewerEntryWithBadDigestOrForeignUrlRaises) {
  struct Case {
    const char* name;
    Json entry;
    const char* code;
    const char* message;
  };
  const std::string short_digest(DIGEST, 63);
  std::string with_g = DIGEST;
  with_g[10] = 'g';
  const std::vector<Case> cases = {
      {"63 digits", {{"version", "0.25"}, {"url", "/x"}, {"sha256", short_digest}}, "hash",
       "hash: SHA-256 inválido no manifesto"},
      {"letter g", {{"version", "0.25"}, {"url", "/x"}, {"sha256", with_g}}, "hash", "hash: SHA-256 inválido no manifesto"},
      {"missing digest", {{"version", "0.25"}, {"url", "/x"}}, "hash", "hash: SHA-256 inválido no manifesto"},
      {"other host", {{"version", "0.25"}, {"url", "https://evil.example/x"}, {"sha256", DIGEST}}, "origin",
       "origin: URL de atualização fora do servidor"},
      {"scheme-relative other host", {{"version", "0.25"}, {"url", "//evil.example/x"}, {"sha256", DIGEST}}, "origin",
       "origin: URL de atualização fora do servidor"},
      {"explicit default port", {{"version", "0.25"}, {"url", "https://host:443/x"}, {"sha256", DIGEST}}, "origin",
       "origin: URL de atualização fora do servidor"},
      {"plain http on same host", {{"version", "0.25"}, {"url", "http://host/x"}, {"sha256", DIGEST}}, "origin",
       "origin: URL de atualização fora do servidor"},
      {"user part", {{"version", "0.25"}, {"url", "https://host@evil.example/x"}, {"sha256", DIGEST}}, "origin",
       "origin: URL de atualização fora do servidor"},
  };
  for (const auto& c : cases) {
    try {
      update_from_manifest(manifest_with(c.entry), "https://host", "0.24.29", "windows");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Manifest, DigestCaseAndSizeForms) {
  std::string upper = DIGEST;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<Json, std::int64_t>> sizes = {
      {Json("12.5"), 0}, {Json(nullptr), 0}, {Json(""), 0},      {Json("abc"), 0}, {Json(-5), 0},
      {Json(12.5), 0},   {Json(2000000), 2000000}, {Json(" 2000000 "), 2000000}, {Json(2e6), 2000000},
  };
  for (const auto& [size, expected] : sizes) {
    const auto update = update_from_manifest(
        manifest_with({{"version", "0.25"}, {"url", "/x"}, {"sha256", upper}, {"size", size}}), "https://host",
        "0.24.29", "windows");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->sha256, DIGEST);
    EXPECT_EQ(update->size, expected) << dump_json(size);
  }
}

TEST(UpdateErrorText, CodeAloneOrCodeColonDetail) {
  EXPECT_STREQ(UpdateError("network").what(), "network");
  EXPECT_STREQ(UpdateError("network", "HTTP 404").what(), "network: HTTP 404");
  EXPECT_EQ(UpdateError("replace", "busy").detail(), "busy");
}

TEST(Schedule, NextDueTimeIsStrictlyLater) {
  using namespace std::chrono;
  const sys_days day = year{2024} / 3 / 10;
  struct Case {
    system_clock::duration at;
    system_clock::duration due;
  };
  const std::vector<Case> cases = {
      {hours(5) + minutes(59), hours(6)},
      {hours(6), hours(30)},
      {hours(6) + seconds(1), hours(30)},
      {hours(23) + minutes(59), hours(30)},
      {hours(0), hours(6)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_auto_update_time(day + c.at), day + c.due) << duration_cast<minutes>(c.at).count();
  EXPECT_EQ(next_auto_update_time(day + hours(7), 8), day + hours(8));
  EXPECT_GT(next_auto_update_time(), system_clock::now());
}

TEST(Platform, ManifestEntryFollowsTheInstallationKind) {
  EXPECT_EQ(manifest_key(), is_source_gui() ? "linux_gui_zip" : "windows");
}

}  // namespace
}  // namespace korvane::updater
