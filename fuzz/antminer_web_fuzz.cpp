// libFuzzer target: arbitrary bytes, parsed as JSON, read as every page of the stock
// Antminer web API (summary.cgi, stats.cgi, pools.cgi, get_system_info.cgi). Any exception
// or crash is a finding: the reader takes every shape.
#include "core/json.hpp"
#include "miners/antminer_web.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = korvane::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!page) return 0;
  const korvane::Json record = korvane::miners::parse_antminer_web("fuzz", "127.0.0.1", *page, *page, *page, *page);
  (void)korvane::dump_json(record);
  return 0;
}
