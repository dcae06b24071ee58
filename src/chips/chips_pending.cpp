// Placeholder until the chip reader lands: records carry no chips.
#include "miners/stages.hpp"
namespace korvane::chips {
awaitable<std::optional<Json>> read_chips(Json, Json) { co_return std::nullopt; }
}  // namespace korvane::chips
