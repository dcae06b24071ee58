// Placeholder until the VNish reader lands: Antminers take the socket route.
#include "miners/stages.hpp"
namespace korvane::miners {
awaitable<std::optional<Json>> vnish_stage(std::string, std::string, int) { co_return std::nullopt; }
}  // namespace korvane::miners
