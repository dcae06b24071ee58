// Fixture loading and golden-record comparison shared by the fallback reader tests: a record
// is compared whole with its reviewed file under tests/fixtures/golden/, last_update masked.
// On a mismatch the record read is written beside the binaries (golden-actual/) for review.
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvane::testing {

inline std::string fixture_text(const std::string& rel) {
  std::ifstream in(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + rel);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline Json fixture_json(const std::string& rel) {
  auto parsed = parse_json(fixture_text(rel));
  if (!parsed) throw std::runtime_error("fixture is not JSON: " + rel);
  return *parsed;
}

inline Json masked(Json record) {
  if (record.is_object() && record.contains("last_update")) record["last_update"] = "<masked>";
  return record;
}

// Compares the record with golden/<name>.json.
inline void expect_golden(const Json& record, const std::string& name) {
  const Json actual = masked(record);
  const Json expected = fixture_json("golden/" + name + ".json");
  if (actual == expected) return;
  const std::filesystem::path out = std::filesystem::path(KORVANE_BIN_DIR) / "golden-actual" / (name + ".json");
  std::filesystem::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary) << dump_json(actual, 2) << "\n";
  ADD_FAILURE() << name << ": the record read differs from its golden file; it is in " << out.string();
}

}  // namespace korvane::testing
