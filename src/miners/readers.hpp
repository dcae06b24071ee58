// Socket-reply helpers and the readers of the stock Antminer, Whatsminer and Avalon
// families. Every reader is a pure function of the replies and returns a finalised record.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::miners {

// Section list of a socket reply ("SUMMARY", "POOLS", ...), looking inside a "Msg" wrapper;
// an empty list when there is none. Refers into reply.
const Json& reply_section(const Json& reply, std::string_view section);
// First "SUMMARY" entry when it is an object, else {}. Refers into reply.
const Json& first_summary(const Json& reply);
// Fills pools/pool/worker/pool_url/pool_user from a "pools" reply.
void apply_socket_pools(Json& record, const Json& pools_reply);
// For interfaces whose summary has no share counts: the pool rows (objects only), each put in
// the shape of a socket "POOLS" row, applied like a socket reply, with `accepted` and
// `rejected` the sums over the pools.
void apply_pools_with_totals(Json& record, const Json& pools, Json (*as_socket_pool)(const Json&));

Json parse_antminer_stock(const std::string& name, const std::string& ip, int port, const Json& summary,
                          const Json& stats, const Json& pools);

// The members of a reply's rows that its readers read, so that a reply can be read without
// the rest (parse_json's row filter): of "stats" rows, what parse_antminer_stock and
// parse_avalon read; of Whatsminer "devs" rows, what parse_whatsminer reads; of "pools"
// rows, what apply_socket_pools (and so every family's reader) and the Braiins OS reader
// read. A reader that comes to read a further member must be given it here as well.
bool is_read_antminer_stats_member(std::string_view key);
bool is_read_avalon_stats_member(std::string_view key);
bool is_read_devs_member(std::string_view key);
bool is_read_pools_member(std::string_view key);

Json parse_whatsminer(const std::string& name, const std::string& ip, int port, const Json& summary,
                      const Json& pools, const Json& devs, const Json& version);
Json parse_avalon(const std::string& name, const std::string& ip, int port, const Json& summary,
                  const Json& stats, const Json& pools);
// Items name[value] of an Avalon module text, in their order, as views into text.
using AvalonItems = std::vector<std::pair<std::string_view, std::string_view>>;
AvalonItems parse_avalon_items(std::string_view text);
// The value of a named item; a later repeat of a name wins.
std::optional<std::string_view> avalon_item(const AvalonItems& items, std::string_view name);

}  // namespace korvane::miners
