// Antminers running Braiins OS (BOSminer / BOSer): recognition from the socket "version"
// reply, the record built from the socket replies plus the GraphQL miner block on
// http://<ip>/graphql, and the pool writer that logs in (session kept in cookies) and
// edits, adds and removes the pools of the first pool group.
#pragma once

#include "core/json.hpp"
#include "core/net.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::braiins {

// GraphQL documents, sent exactly as written.
extern const std::string MODEL_QUERY;
extern const std::string SOLVER_FIELDS;
extern const std::string BOSMINER_QUERY;
extern const std::string POOL_GROUPS_QUERY;
extern const std::string LOGIN_MUTATION;
extern const std::string POOL_EDIT;
extern const std::string POOL_ADD;
extern const std::string POOL_REMOVE;

// Pool URL schemes the firmware takes unchanged.
inline constexpr std::string_view SCHEMES[] = {"stratum+tcp://", "stratum+ssl://", "stratum2+tcp://",
                                                "stratum2+ssl://"};

inline constexpr double MODEL_TIMEOUT = 3.0;
inline constexpr double BOSMINER_TIMEOUT = 4.0;
inline constexpr double POOL_WRITE_TIMEOUT = 10.0;

// A refused or impossible pool change; what() is the message for people.
class BraiinsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- reading ----------------------------------------------------------------------
// True when a "VERSION" row holds a non-blank BOSer, BOSminer or Braiins member. Throws
// std::runtime_error when a row is not an object.
bool is_braiins(const Json& version_reply);
// The "version" row members is_braiins reads: the filter the reply is parsed with.
bool is_read_braiins_version_member(std::string_view key);

// Temperature name -> °C from a GraphQL node's "temperatures" list (a later duplicate wins).
std::map<std::string, double> temperatures_of(const Json& node);

struct SocketTemps {
  double max_chip = 0.0;   // highest chip temperature above zero, else 0.0
  double max_board = 0.0;  // highest board temperature above zero, else 0.0
  Json boards = Json::array();
};
// The socket "temps" reply as temperatures and narrow boards (hashrate 0.0).
SocketTemps socket_temperatures(const Json& temps_reply);

// The record from the socket summary and pools replies, the GraphQL "bosminer" block
// (null when refused), the socket temps reply and the model name answered without login.
// Throws std::runtime_error when a "POOLS" row is not an object.
Json parse_braiins(const std::string& name, const std::string& ip, int port, const Json& summary,
                   const Json& pools, const Json& block = nullptr, const Json& temps = nullptr,
                   const std::optional<std::string>& model_name = std::nullopt);

// The model name (MODEL_QUERY, no credentials); nullopt on any failure.
awaitable<std::optional<std::string>> fetch_model_name(std::string ip, double timeout_s = MODEL_TIMEOUT,
                                                       Deadline deadline = NO_DEADLINE);
// The "bosminer" object of BOSMINER_QUERY (no credentials); null on any failure.
awaitable<Json> fetch_bosminer(std::string ip, double timeout_s = BOSMINER_TIMEOUT, Deadline deadline = NO_DEADLINE);
// True when the machine's web API answers the model query.
awaitable<bool> is_braiins_web(std::string ip, double timeout_s = MODEL_TIMEOUT);

// The dispatcher's Braiins OS stage (declared in miners/stages.hpp): "temps" over the
// socket, then the GraphQL block and the model name, then parse_braiins with port 4028.
awaitable<Json> braiins_route(std::string name, std::string ip, Json summary, Json pools, Deadline deadline);

// ---- pool writer --------------------------------------------------------------------
// The URL with a stratum scheme: known schemes kept, any other scheme replaced by
// stratum+tcp://, none added; blank gives "".
std::string braiins_pool_url(std::string_view url);
// Depth-first: the message of the first object whose __typename ends in "Error".
std::optional<std::string> first_graphql_error(const Json& node);
// True when the reply's "errors" mention an authentication refusal.
bool is_auth_problem(const Json& reply);
// A GraphQL "errors" value as text: the messages of its error objects joined by "; ",
// or the whole value as JSON text when it carries no message.
std::string render_errors(const Json& errors);

// Writes up to 3 pools (objects with url, worker or user, password) into the first pool
// group: logs in with the command's credentials, then the configured fallback pairs,
// edits the existing pools by position, adds the missing ones and removes the surplus.
// Returns "Pools gravadas na Braiins OS: <urls the device holds afterwards>". Throws
// BraiinsError with the refusal, or HttpError with the transport's failure. Neither the
// credentials nor the pool passwords appear in any message.
awaitable<std::string> set_pools(std::string ip, Json credentials, Json pools,
                                 double timeout_s = POOL_WRITE_TIMEOUT);

}  // namespace korvane::braiins
