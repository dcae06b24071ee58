// Placeholder until the Braiins OS reader lands.
#include "miners/stages.hpp"
namespace korvane::braiins {
bool is_braiins(const Json&) { return false; }
awaitable<Json> braiins_route(std::string, std::string, Json, Json) { co_return Json(); }
}  // namespace korvane::braiins
