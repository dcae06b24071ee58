// The network half of the Braiins OS module: GraphQL reads, the poll route and the pool
// writer with its cookie-kept login session.
#include "braiins/braiins.hpp"
#include "braiins/public_api.hpp"

#include "core/settings.hpp"
#include "core/values.hpp"
#include "miners/stages.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace korvane::braiins {

const std::string MODEL_QUERY = "{ bosminer { info { modelName } } }";

const std::string SOLVER_FIELDS =
    "\nname\n"
    "realHashrate { mhs5S: last5S { mhs } mhs1M: last1M { mhs } mhs5M: last5M { mhs } "
    "mhs15M: last15M { mhs } mhs24H: last24H { mhs } }\n"
    "temperatures { name degreesC }\n";

const std::string BOSMINER_QUERY =
    "\n{\n"
    "  bosminer {\n"
    "    info {\n"
    "      modelName\n"
    "      summary {\n"
    "        power { approxConsumptionW limitW }\n"
    "        temperature { name degreesC }\n"
    "        fans { name rpm speed }\n"
    "        solver {\n"
    "          " + SOLVER_FIELDS + "\n"
    "          children {\n"
    "            " + SOLVER_FIELDS + "\n"
    "          }\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

const std::string POOL_GROUPS_QUERY =
    "{ bosminer { config { groups { id name pools { id enabled url user password } } } } }";

const std::string LOGIN_MUTATION =
    "mutation($u: String!, $p: String!) { auth { login(username: $u, password: $p) "
    "{ __typename ... on Error { message } } } }";

const std::string POOL_EDIT =
    "mutation($g: ID!, $id: ID!, $url: String!, $user: String!, $pw: String) { bosminer { config "
    "{ updatePool(groupId: $g, id: $id, enabled: true, url: $url, user: $user, password: $pw) "
    "{ __typename ... on Error { message } } } } }";

const std::string POOL_ADD =
    "mutation($g: ID!, $url: String!, $user: String!, $pw: String) { bosminer { config "
    "{ addPool(groupId: $g, enabled: true, url: $url, user: $user, password: $pw) "
    "{ __typename ... on Error { message } } } } }";

const std::string POOL_REMOVE =
    "mutation($g: ID!, $id: ID!) { bosminer { config { removePool(groupId: $g, id: $id) "
    "{ __typename ... on Error { message } } } } }";

namespace {

const Json& member(const Json& obj, std::string_view key) {
  static const Json absent;
  if (!obj.is_object()) return absent;
  auto it = obj.find(key);
  return it == obj.end() ? absent : *it;
}

const Json& level(const Json& obj, std::string_view key) {
  static const Json empty_object = Json::object();
  const Json& v = member(obj, key);
  return is_empty(v) ? empty_object : v;
}

std::string endpoint(const std::string& ip) { return "http://" + ip + "/graphql"; }

// An unauthenticated read: the reply object on status 200, null on anything else.
awaitable<Json> graphql_read(std::string ip, const std::string& document, double timeout_s, Deadline deadline) {
  try {
    auto ex = co_await asio::this_coro::executor;
    HttpOptions options;
    options.timeout_s = timeout_s;
    options.deadline = deadline;
    HttpClient client(ex, options);
    Json body = {{"query", document}};
    std::string url = endpoint(ip);
    HttpResponse response = co_await client.post_json(url, body);
    if (response.status != 200) co_return nullptr;
    auto reply = parse_received_json(response.body);
    if (!reply || !reply->is_object()) co_return nullptr;
    co_return std::move(*reply);
  } catch (const std::exception&) {
    co_return nullptr;
  }
}

struct DesiredPool {
  std::string url;
  std::string user;
  std::string pw;
};

std::vector<DesiredPool> desired_pools(const Json& pools) {
  std::vector<DesiredPool> out;
  if (!pools.is_array()) return out;
  const std::string& placeholder = settings().pool_password_placeholder;
  for (std::size_t i = 0; i < pools.size() && i < 3; ++i) {
    const Json& entry = pools[i];
    DesiredPool p;
    p.url = braiins_pool_url(text_of(member(entry, "url")));
    p.user = trim(text_of(else_(member(entry, "worker"), member(entry, "user"))));
    const Json& pw = member(entry, "password");
    p.pw = is_empty(pw) ? placeholder : text_of(pw);
    if (!p.url.empty() && !p.user.empty()) out.push_back(std::move(p));
  }
  return out;
}

// One pool-writing session: one client, its cookie jar holding the login.
class PoolSession {
 public:
  PoolSession(asio::any_io_executor ex, std::string ip, double timeout_s, const Json& credentials)
      : client_(ex, options_for(timeout_s)), url_(endpoint(ip)) {
    const Json& user = member(credentials, "username");
    const Json& password = member(credentials, "password");
    pairs_.emplace_back(is_empty(user) ? settings().braiins_user : text_of(user),
                        is_empty(password) ? std::string() : text_of(password));
    for (const auto& pair : settings().braiins_fallback_pairs) pairs_.push_back(pair);
  }

  // Tries each credential pair until one is accepted; a refusal of all of them is left for
  // the next call to show.
  awaitable<void> login() {
    for (const auto& [user, password] : pairs_) {
      Json variables = {{"u", user}, {"p", password}};
      Json reply = co_await call(LOGIN_MUTATION, variables);
      if (is_empty(member(reply, "errors")) && !first_graphql_error(member(reply, "data"))) co_return;
    }
  }

  // A call that logs in again and repeats once when the reply shows an authentication
  // problem; a refusal then fails the operation.
  awaitable<Json> run(const std::string& document, const Json& variables) {
    Json reply = co_await call(document, variables);
    if (is_auth_problem(reply)) {
      co_await login();
      reply = co_await call(document, variables);
    }
    const Json& errors = member(reply, "errors");
    if (!is_empty(errors)) throw BraiinsError("Braiins OS recusou: " + render_errors(errors));
    if (auto message = first_graphql_error(member(reply, "data"))) throw BraiinsError("Braiins OS recusou: " + *message);
    const Json& data = member(reply, "data");
    co_return is_empty(data) ? Json::object() : data;
  }

 private:
  static HttpOptions options_for(double timeout_s) {
    HttpOptions o;
    o.timeout_s = timeout_s;
    return o;
  }

  awaitable<Json> call(const std::string& document, const Json& variables) {
    Json body = {{"query", document}, {"variables", variables.is_null() ? Json::object() : variables}};
    HttpResponse response = co_await client_.post_json(url_, body);
    // The same failure texts as the transport's own JSON requests.
    if (!response.ok()) throw HttpError("HTTP status " + std::to_string(response.status));
    auto reply = parse_received_json(response.body);
    if (!reply) throw HttpError("response is not JSON");
    if (!reply->is_object()) throw HttpError("response is not a JSON object");
    co_return std::move(*reply);
  }

  HttpClient client_;
  std::string url_;
  std::vector<CredentialPair> pairs_;
};

const Json& groups_of(const Json& data) {
  return level(level(level(data, "bosminer"), "config"), "groups");
}

}  // namespace

awaitable<std::optional<std::string>> fetch_model_name(std::string ip, double timeout_s, Deadline deadline) {
  Json reply = co_await graphql_read(ip, MODEL_QUERY, timeout_s, deadline);
  const Json& name = member(level(level(level(reply, "data"), "bosminer"), "info"), "modelName");
  if (!name.is_string()) co_return std::nullopt;
  std::string model = trim(name.get<std::string>());
  if (model.empty()) co_return std::nullopt;
  co_return model;
}

awaitable<Json> fetch_bosminer(std::string ip, double timeout_s, Deadline deadline) {
  Json reply = co_await graphql_read(ip, BOSMINER_QUERY, timeout_s, deadline);
  if (!member(reply, "data").is_object()) co_return nullptr;
  Json& block = reply["data"]["bosminer"];
  if (!block.is_object()) co_return nullptr;
  co_return std::move(block);  // taken out of the reply, which is dropped
}

awaitable<bool> is_braiins_web(std::string ip, double timeout_s) {
  auto model = co_await fetch_model_name(ip, timeout_s);
  co_return model.has_value();
}

awaitable<Json> braiins_route(std::string name, std::string ip, Json summary, Json pools, Deadline deadline) {
  Json temps = co_await api_call(ip, 4028, "temps", SOCKET_TIMEOUT, deadline);
  Json block = co_await fetch_bosminer(ip, BOSMINER_TIMEOUT, deadline);
  if (block.is_null()) {
    auto rest = co_await public_api_route(name, ip, public_api_pairs(settings()), HTTP_TIMEOUT, deadline);
    if (rest) co_return std::move(*rest);
  }
  std::optional<std::string> model = co_await fetch_model_name(ip, MODEL_TIMEOUT, deadline);
  co_return parse_braiins(name, ip, 4028, summary, pools, block, temps, model);
}

awaitable<std::string> set_pools(std::string ip, Json credentials, Json pools, double timeout_s) {
  std::vector<DesiredPool> desired = desired_pools(pools);
  if (desired.empty()) throw BraiinsError("Nenhuma pool informada.");

  auto ex = co_await asio::this_coro::executor;
  PoolSession session(ex, ip, timeout_s, credentials);
  co_await session.login();

  const Json empty_variables = Json::object();
  Json data = co_await session.run(POOL_GROUPS_QUERY, empty_variables);
  const Json& groups = groups_of(data);
  if (!groups.is_array() || groups.empty()) throw BraiinsError("Braiins OS sem grupo de pools configurado.");
  const Json group = groups.front();
  const Json group_id = member(group, "id");
  const Json& listed = member(group, "pools");
  const Json existing = listed.is_array() ? listed : Json::array();

  for (std::size_t i = 0; i < desired.size(); ++i) {
    const DesiredPool& p = desired[i];
    if (i < existing.size()) {
      Json variables = {{"g", group_id}, {"id", member(existing[i], "id")}, {"url", p.url},
                        {"user", p.user}, {"pw", p.pw}};
      co_await session.run(POOL_EDIT, variables);
    } else {
      Json variables = {{"g", group_id}, {"url", p.url}, {"user", p.user}, {"pw", p.pw}};
      co_await session.run(POOL_ADD, variables);
    }
  }
  for (std::size_t i = desired.size(); i < existing.size(); ++i) {
    Json variables = {{"g", group_id}, {"id", member(existing[i], "id")}};
    co_await session.run(POOL_REMOVE, variables);
  }

  Json after = co_await session.run(POOL_GROUPS_QUERY, empty_variables);
  std::string urls;
  const Json& groups_after = groups_of(after);
  if (groups_after.is_array()) {
    for (const Json& g : groups_after) {
      if (member(g, "id") != group_id) continue;
      const Json& held = member(g, "pools");
      if (held.is_array()) {
        for (const Json& pool : held) {
          if (!urls.empty()) urls += ", ";
          urls += text_of(member(pool, "url"));
        }
      }
      break;
    }
  }
  co_return "Pools gravadas na Braiins OS: " + urls;
}

}  // namespace korvane::braiins
