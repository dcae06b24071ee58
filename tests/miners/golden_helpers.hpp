// Fixture loading and golden-record comparison shared by the reader tests: a record is
// compared whole with its golden file, last_update masked. KORVANE_UPDATE_GOLDEN=1 rewrites
// the golden files instead (review the diff before committing).
#pragma once

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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
  const std::string rel = "golden/" + name + ".json";
  const Json actual = masked(record);
  if (const char* update = std::getenv("KORVANE_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(std::string(KORVANE_FIXTURES) + "/" + rel, std::ios::binary) << dump_json(actual, 2) << "\n";
    return;
  }
  const Json expected = fixture_json(rel);
  EXPECT_EQ(actual, expected) << name << ": got\n" << dump_json(actual, 2);
}

}  // namespace korvane::testing
