// The headless agent's command line: what each option shapes, and a repeated option.
#include "service/main.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::service {
namespace {

std::variant<CommandLine, int> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "korvane-agent");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ARepeatedOptionTakesItsLastValue) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> api_url, token;
    std::optional<long long> interval;
    std::string profile;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{"--api-url", "http://a/metrics", "--api-url", "http://b/metrics"}, "http://b/metrics", {}, {}, "default", false},
      // the two spellings are one option
      {{"--farm-hash-id", "first", "--agent-token", "second"}, {}, "second", {}, "default", false},
      {{"--agent-token", "first", "--farm-hash-id", "second"}, {}, "second", {}, "default", false},
      {{"--poll-interval", "5", "--poll-interval=45"}, {}, {}, 45, "default", false},
      {{"--profile", "farm a", "--profile", "farm b", "--verbose", "--verbose"}, {}, {}, {}, "farm b", true},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << c.args[0];
    const CommandLine& line = std::get<CommandLine>(parsed);
    EXPECT_EQ(line.start.api_url, c.api_url) << c.args[0];
    EXPECT_EQ(line.start.token, c.token) << c.args[0];
    EXPECT_EQ(line.start.poll_interval, c.interval) << c.args[0];
    EXPECT_EQ(line.profile, c.profile) << c.args[0];
    EXPECT_EQ(line.verbose, c.verbose) << c.args[0];
  }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoAndHelpWithZero) {
  EXPECT_EQ(std::get<int>(parse({"--no-such-option"})), 2);
  EXPECT_EQ(std::get<int>(parse({"--poll-interval", "12.5"})), 2);
  EXPECT_EQ(std::get<int>(parse({"--help"})), 0);
}

}  // namespace
}  // namespace korvane::service
