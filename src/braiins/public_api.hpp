// Braiins OS from 25.07 serves its public API as REST/JSON on port 80: a bearer token from
// POST /api/v1/auth/login, then the miner's stats, details, hashboards, pools and cooling
// state. The Braiins OS route reads it when the GraphQL miner block gives nothing; the
// replies become the same record as the GraphQL reader's, with `source`
// "braiins_public_api". Tokens are kept per machine until the machine refuses one.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"
#include "core/settings.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvane::braiins {

inline constexpr int PUBLIC_API_PORT = 80;
inline constexpr const char* SOURCE_PUBLIC_API = "braiins_public_api";

inline constexpr const char* LOGIN_PATH = "/api/v1/auth/login";
inline constexpr const char* MINER_STATS_PATH = "/api/v1/miner/stats";
inline constexpr const char* MINER_DETAILS_PATH = "/api/v1/miner/details";
inline constexpr const char* HASHBOARDS_PATH = "/api/v1/miner/hw/hashboards";
inline constexpr const char* POOLS_PATH = "/api/v1/pools";
inline constexpr const char* COOLING_PATH = "/api/v1/cooling/state";

// ---- reader (pure) ----------------------------------------------------------------------
// The record from the five replies (any but stats may be null): type "antminer", the narrow
// Braiins board shape, pool fields from the active pool of the pool groups (no `pools`
// list), MAC from the details.
Json parse_braiins_public_api(const std::string& name, const std::string& ip, const Json& stats,
                              const Json& details, const Json& hashboards, const Json& pools, const Json& cooling);

// ---- transport ----------------------------------------------------------------------------
// The login pairs tried in order: the configured fallback pairs, else the configured user
// with an empty password.
std::vector<CredentialPair> public_api_pairs(const Settings& settings);

// The route: nullopt when no pair is accepted or the stats do not answer; else the record.
// A kept token is used first; a refused one is dropped and the login made again once. Every
// request waits at most timeout_s; the whole route ends within three time-outs, or by
// machine_deadline when that is earlier.
awaitable<std::optional<Json>> public_api_route(std::string name, std::string ip, std::vector<CredentialPair> pairs,
                                                double timeout_s = HTTP_TIMEOUT, Deadline machine_deadline = NO_DEADLINE,
                                                int port = PUBLIC_API_PORT);

// Forgets every kept token (tests).
void forget_public_api_tokens();

}  // namespace korvane::braiins
