// The korvane-scan command: bad ranges, the JSON array, the table (127.150.30.x).
#include "core/json.hpp"
#include "minersim/fleet.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace korvane {
namespace {

struct ScanRun {
  int status = -1;
  std::string out;
  std::string err;
};

ScanRun run_scan(const std::string& args) {
  const std::string exe = std::string(KORVANE_BIN_DIR) + "/korvane-scan";
  const auto err_file = std::filesystem::temp_directory_path() / ("korvane-scan-err-" + std::to_string(getpid()));
  ScanRun r;
  FILE* p = popen((exe + " " + args + " 2>" + err_file.string()).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  std::filesystem::remove(err_file);
  return r;
}

class ScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(KORVANE_BIN_DIR) + "/korvane-scan"))
      GTEST_SKIP() << "korvane-scan is not built";
  }
};

TEST_F(ScanCommand, BadRangesPrintTheirMessageAndExitTwo) {
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.150.30.0 127.150.34.0", "Faixa grande demais (máximo 1024 endereços por vez).\n"},
      {"127.150.30 127.150.30.5", "Expected 4 octets in '127.150.30'\n"},
      {"127.150.30.1 127.150.30.300", "Octet 300 (> 255) not permitted in '127.150.30.300'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ScanRun r = run_scan(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run_scan("127.150.30.1").status, 2);
}

TEST_F(ScanCommand, JsonArraySortedWithModelsUnlessSkipped) {
  minersim::SimMachine a, w;
  a.ip = "127.150.30.10";
  a.model = "Antminer S19j Pro";
  w.ip = "127.150.30.9";
  w.type = "whatsminer";
  minersim::FleetRunner fleet({a, w});

  const ScanRun r = run_scan("127.150.30.1 127.150.30.12 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar when standard error is not a terminal
  const auto parsed = parse_json(r.out);
  ASSERT_TRUE(parsed && parsed->is_array()) << r.out;
  ASSERT_EQ(parsed->size(), 2u);
  const Json& first = (*parsed)[0];
  EXPECT_EQ(first["ip"], "127.150.30.9");
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "port", "type", "name", "board", "model"}));
  EXPECT_EQ(first["type"], "whatsminer");
  EXPECT_EQ(first["board"], "microbt");
  EXPECT_EQ((*parsed)[1]["ip"], "127.150.30.10");
  EXPECT_EQ((*parsed)[1]["model"], "Antminer S19j Pro");

  const ScanRun bare = run_scan("127.150.30.9 127.150.30.10 --json --no-models");
  ASSERT_EQ(bare.status, 0);
  const auto plain = parse_json(bare.out);
  ASSERT_TRUE(plain && plain->size() == 2);
  for (const auto& d : *plain) EXPECT_FALSE(d.contains("model"));

  const ScanRun table = run_scan("127.150.30.9 127.150.30.10");
  ASSERT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("127.150.30.9 "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Antminer S19j Pro"), std::string::npos) << table.out;
  EXPECT_LT(table.out.find("127.150.30.9 "), table.out.find("127.150.30.10 "));
  EXPECT_NE(table.out.find("2 dispositivo(s) confirmado(s)."), std::string::npos);

  const ScanRun empty = run_scan("127.150.31.1 127.150.31.3 --json");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(parse_json(empty.out), Json::array());
}

}  // namespace
}  // namespace korvane
