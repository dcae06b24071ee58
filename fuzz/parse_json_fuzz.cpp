// Any bytes: the bounded parse takes and refuses what the library's own parser does, with
// the same values of the same kinds, except where a structure limit refuses the text.
#include "core/json.hpp"
#include "../tests/core/identical_json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using korvane::Json;

// Too few brackets to pass the depth limit and too short to hold an object past the member
// limit (a member takes at least five bytes).
bool within_structure_limits(std::string_view text) {
  std::size_t brackets = 0;
  for (const char c : text) brackets += (c == '[' || c == '{');
  return brackets <= korvane::MAX_JSON_DEPTH && text.size() < 5 * korvane::MAX_JSON_MEMBERS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> ours = korvane::parse_json(text);
  // The library's parser takes time quadratic in an object's width: a text that may pass a
  // structure limit, and that the bounded parse refused, is not compared.
  if (!ours && !within_structure_limits(text)) return 0;
  const Json library = Json::parse(text.begin(), text.end(), nullptr, false);
  if (ours) {
    if (library.is_discarded() || !korvane::testing::identical_json(*ours, library)) __builtin_trap();
  } else if (!library.is_discarded()) {
    __builtin_trap();
  }
  return 0;
}
