// Any page: the extracted log and any decoded text are never longer than their input
// (no reference expands), and the log parser accepts what comes out.
#include "chips/chips.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  std::string log = chips::extract_syslog(page);
  if (log.size() > page.size()) __builtin_trap();
  std::string decoded = chips::decode_html_entities(page);
  if (decoded.size() > page.size()) __builtin_trap();
  (void)chips::parse_btminer_log(log);
  return 0;
}
