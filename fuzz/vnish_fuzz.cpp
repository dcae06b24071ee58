// libFuzzer target: arbitrary bytes, parsed as JSON, read as a VNish /api/v1/summary
// document (both as the whole document and as its "miner" block). The reader may refuse a
// shape with VnishShapeError; any other exception or a crash is a finding.
#include "core/json.hpp"
#include "miners/vnish.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void read_document(const korvane::Json& doc) {
  try {
    korvane::Json record = korvane::miners::parse_antminer_vnish("fuzz", "127.0.0.1", 4028, doc);
    (void)korvane::dump_json(record);
  } catch (const korvane::miners::VnishShapeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = korvane::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  read_document(*doc);
  read_document(korvane::Json{{"miner", *doc}});
  return 0;
}
