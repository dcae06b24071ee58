// Any JSON answer of the chains endpoint (also used as the factory-information answer):
// no crash, and a snapshot always has boards, each with a state and a chip list (empty when
// the chain listed no chip objects), and serialises.
#include "chips/chips.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  auto answer = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  auto snapshot = chips::parse_vnish_chains(*answer);
  if (!snapshot) return 0;
  const Json& boards = (*snapshot)["boards"];
  if (!boards.is_array() || boards.empty()) __builtin_trap();
  for (const auto& board : boards)
    if (!board["chips"].is_array() || !board["state"].is_string()) __builtin_trap();
  chips::attach_factory_info(*snapshot, *answer);
  (void)dump_json(*snapshot);
  return 0;
}
