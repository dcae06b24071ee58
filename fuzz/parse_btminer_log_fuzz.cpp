// Any miner log text: a snapshot, when there is one, has boards that all carry chips and
// serialises; board information whose texts come from the input attaches without harm.
#include "chips/chips.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = chips::parse_btminer_log(text);
  if (!snapshot) return 0;
  const Json& boards = (*snapshot)["boards"];
  if (!boards.is_array() || boards.empty()) __builtin_trap();
  Json devs = Json::array();
  Json details = Json::array();
  std::string first_line(text.substr(0, text.find('\n')));
  for (const auto& board : boards) {
    if (!board["chips"].is_array() || board["chips"].empty()) __builtin_trap();
    devs.push_back({{"ASC", board["i"]}, {"Chip Data", first_line}});
    details.push_back({{"DEVDETAILS", board["i"]}, {"Model", first_line}});
  }
  chips::attach_whatsminer_boards(*snapshot, Json{{"DEVS", devs}}, Json{{"Msg", {{"DEVDETAILS", details}}}});
  (void)dump_json(*snapshot);
  return 0;
}
