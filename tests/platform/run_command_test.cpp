// Running external programs: output captured without a shell, exit status ignored,
// missing programs and time-outs give nothing, and a time-out does not wait for programs
// the command started.
#include "platform/run_command.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef _WIN32

TEST(RunCommand, CapturesStandardOutputOnly) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"arguments reach the program unchanged, no shell", "printf", {"%s|", "a b", "$HOME;echo x"}, "a b|$HOME;echo x|"},
      {"exit status ignored, standard error dropped", "sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n"},
      {"program given by path", "/bin/sh", {"-c", "echo path"}, "path\n"},
      {"no output", "true", {}, ""},
      {"missing program", "korvane-no-such-program", {}, std::nullopt},
      {"path that is not executable", "/etc/hostname", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_command(c.program, c.args, 5.0), c.expected) << c.what;
}

TEST(RunCommand, LargeOutputIsReadWhileTheProgramRuns) {
  auto out = run_command("sh", {"-c", "i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done"}, 10.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 20000u * 11);
}

TEST(RunCommand, TimeOutKillsTheProgramAndWhatItStarted) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"silent program", {"-c", "sleep 30"}},
      {"background child keeps the output open", {"-c", "sleep 30 & echo started; exit 0"}},
      {"program that closed its output", {"-c", "exec >/dev/null; sleep 30"}},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    EXPECT_EQ(run_command("sh", c.args, 0.3), std::nullopt) << c.what;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.what;
  }
}

TEST(FindOnPath, FindsExecutablesByNameOnly) {
  auto sh = find_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(find_on_path("korvane-no-such-program"), std::nullopt);
  EXPECT_EQ(find_on_path("/bin/sh"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
}

#endif

}  // namespace
}  // namespace korvane::platform
