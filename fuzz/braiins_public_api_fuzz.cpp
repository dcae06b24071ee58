// libFuzzer target: arbitrary bytes, parsed as JSON, read as every reply of the Braiins OS
// public REST API (stats, details, hashboards, pools, cooling). Any exception or crash is a
// finding: the reader takes every shape.
#include "braiins/public_api.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = korvane::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const korvane::Json record =
      korvane::braiins::parse_braiins_public_api("fuzz", "127.0.0.1", *reply, *reply, *reply, *reply, *reply);
  (void)korvane::dump_json(record);
  return 0;
}
