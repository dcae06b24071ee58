// Any estats answer: the first byte chooses between a whole JSON answer and a module text
// placed under "MM ID0" (which reaches the array patterns directly). A snapshot has boards
// numbered 0 to 3, each with chips, and serialises.
#include "chips/chips.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json answer;
  if (data[0] & 1) {
    auto parsed = parse_json(rest);
    if (!parsed) return 0;
    answer = std::move(*parsed);
  } else {
    answer = Json{{"STATS", Json::array({Json{{"MM ID0", std::string(rest)}}})}};
  }
  auto snapshot = chips::parse_avalon_estats(answer);
  if (!snapshot) return 0;
  const Json& boards = (*snapshot)["boards"];
  if (!boards.is_array() || boards.empty()) __builtin_trap();
  for (const auto& board : boards) {
    long long i = board["i"].get<long long>();
    if (i < 0 || i > 3 || board["chips"].empty()) __builtin_trap();
  }
  (void)dump_json(*snapshot);
  return 0;
}
