// Placeholder until the neighbour table lands: MACs come from the entries only.
#include "miners/neighbors.hpp"
namespace korvane::miners {
awaitable<Json> neighbor_table() { co_return Json::object(); }
Json refresh_ips(const Json& miners, const Json&) { return miners; }
Json attach_macs(Json records, const Json&) { return records; }
}  // namespace korvane::miners
