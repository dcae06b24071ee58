// The control actions. Failures become the result's message; nothing here throws, and
// neither the machine password nor the pool passwords reach a message.
#include "miners/control.hpp"

#include "braiins/braiins.hpp"
#include "core/settings.hpp"
#include "core/values.hpp"
#include "miners/poll.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>

namespace korvane::miners {

const std::map<std::string, std::string, std::less<>> WHATSMINER_PROFILES = {
    {"low", "0"}, {"normal", "1"}, {"high", "2"}};
const std::map<std::string, int, std::less<>> AVALON_WORKMODE = {{"normal", 0}, {"high", 1}};

namespace {

constexpr std::size_t MAX_POOLS = 3;

// A failure whose text is the whole message for people.
class ActionFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string entry_ip(const Json& entry) { return trim(text_of(member(entry, "ip"))); }

std::string no_answer_message(const std::string& name, const std::string& ip) {
  return "Sem resposta de " + name + " (" + ip + ").";
}

bool is_refusal(const ReplyStatus& status) { return status.code == "E" || status.code == "F"; }

std::string refusal_message(const ReplyStatus& status, const std::string& name, const std::string& ip) {
  return status.msg.empty() ? "Comando recusado por " + name + " (" + ip + ")." : status.msg;
}

// ---- VNish pool change --------------------------------------------------------------

// The settings body's pool objects: url, user (worker, else user) and pass (the given
// password even when empty; the placeholder only when there is none).
Json vnish_pool_objects(const Json& pools) {
  Json out = Json::array();
  for (std::size_t i = 0; i < pools.size() && i < MAX_POOLS; ++i) {
    const Json& p = pools[i];
    const Json& password = member(p, "password");
    out.push_back(Json{{"url", text_of(member(p, "url"))},
                       {"user", text_of(else_(member(p, "worker"), member(p, "user")))},
                       {"pass", password.is_null() ? settings().pool_password_placeholder : text_of(password)}});
  }
  return out;
}

std::string unlock_failure(const std::string& name, const std::string& ip, const std::string& why) {
  return "Não foi possível desbloquear a API VNish de " + name + " (" + ip + "). (" + why + ")";
}

// Unlocks the VNish API and writes the pools; throws ActionFailure or HttpError.
awaitable<void> vnish_write_pools(std::string name, std::string ip, Json credentials, Json pools) {
  HttpOptions options;
  options.timeout_s = HTTP_TIMEOUT;
  options.max_body = MACHINE_BODY_CAP;
  HttpClient client(co_await asio::this_coro::executor, options);
  const std::string base = "http://" + ip;

  std::string password = text_of(member(credentials, "password"));
  if (password.empty()) password = settings().vnish_web_password;

  std::optional<HttpResponse> unlock;
  std::string unlock_error;
  try {
    unlock = co_await client.post_json(base + "/api/v1/unlock", Json{{"pw", password}});
  } catch (const HttpError& e) {
    unlock_error = e.what();
  }
  if (!unlock) throw ActionFailure(unlock_failure(name, ip, unlock_error));
  if (unlock->status != 200) throw ActionFailure(unlock_failure(name, ip, "HTTP " + std::to_string(unlock->status)));
  const std::optional<Json> body = parse_json(unlock->body);
  if (!body) throw ActionFailure(unlock_failure(name, ip, "resposta de desbloqueio não é JSON"));
  const Json& token = member(*body, "token");
  if (is_empty(token)) throw ActionFailure(unlock_failure(name, ip, "HTTP 200 sem token"));

  Json settings_body = {{"miner", {{"pools", vnish_pool_objects(pools)}}}};
  HttpHeaders headers{{"Authorization", "Bearer " + text_of(token)}};
  HttpResponse written = co_await client.post_json(base + "/api/v1/settings", settings_body, headers);
  if (!written.ok()) throw HttpError("HTTP status " + std::to_string(written.status));
}

// ---- socket actions -------------------------------------------------------------------

// Sends a command whose effect may drop the connection (restart): a machine that took the
// command counts as done unless its reply says the command was refused.
awaitable<CommandResult> fire_and_confirm(Json entry, std::string command, std::string done_prefix) {
  CommandResult result = make_result(entry);
  const EntryTarget t = entry_target(entry);
  if (!t.port_error.empty()) {
    result.message = t.port_error;
    co_return result;
  }
  const SocketOutcome outcome = co_await deliver_command(t.ip, t.port, command);
  switch (outcome.delivery) {
    case Delivery::not_connected:
    case Delivery::not_sent:
      result.message = no_answer_message(result.name, t.ip);
      break;
    case Delivery::replied:
      if (const ReplyStatus status = reply_status(outcome.reply); is_refusal(status)) {
        result.message = refusal_message(status, result.name, t.ip);
        break;
      }
      [[fallthrough]];
    case Delivery::no_reply:
      result.success = true;
      result.message = done_prefix + result.name + " (" + t.ip + ").";
      break;
  }
  co_return result;
}

awaitable<CommandResult> avalon_workmode(CommandResult result, EntryTarget t, std::string profile, int mode) {
  const SocketOutcome outcome = co_await deliver_command(t.ip, t.port, "ascset|0,workmode," + std::to_string(mode));
  if (outcome.delivery != Delivery::replied) {
    result.message = no_answer_message(result.name, t.ip);
    co_return result;
  }
  const ReplyStatus status = reply_status(outcome.reply);
  if (status.code == "S" || status.code == "I") {
    result.success = true;
    result.message = "Perfil '" + profile + "' aplicado em " + result.name + ".";
  } else if (is_refusal(status)) {
    result.message = refusal_message(status, result.name, t.ip);
  } else {
    result.message = "Resposta inválida de " + result.name + " (" + t.ip + ").";
  }
  co_return result;
}

}  // namespace

Json CommandResult::to_json() const {
  return Json{{"miner_id", miner_id}, {"name", name}, {"success", success}, {"message", message}};
}

std::string result_name(const Json& entry) {
  const Json& name = member(entry, "name");
  if (!is_empty(name)) return text_of(name);
  std::string ip = entry_ip(entry);
  return ip.empty() ? std::string("Máquina") : ip;
}

CommandResult make_result(const Json& entry) {
  CommandResult result;
  result.miner_id = member(entry, "id");
  result.name = result_name(entry);
  return result;
}

awaitable<CommandResult> apply_pool_config(Json entry, Json credentials, Json pools) {
  CommandResult result = make_result(entry);
  if (!credentials.is_object()) credentials = Json::object();
  if (!pools.is_array()) pools = Json::array();
  const std::string ip = entry_ip(entry);
  const Json& type_value = member(entry, "type");
  const std::string type = lower(is_empty(type_value) ? std::string("antminer") : text_of(type_value));
  try {
    if (pools.empty()) throw ActionFailure("Nenhuma pool informada.");
    if (type == "antminer" && co_await braiins::is_braiins_web(ip)) {
      result.message = co_await braiins::set_pools(ip, credentials, pools);
      result.success = true;
      co_return result;
    }
    co_await vnish_write_pools(result.name, ip, credentials, pools);
    result.success = true;
    result.message = "Pool alterada via API VNish.";
  } catch (const std::exception& e) {
    result.message = e.what();
  }
  co_return result;
}

awaitable<CommandResult> reboot_miner(Json entry, Json) {
  co_return co_await fire_and_confirm(std::move(entry), "restart", "Comando de reinício enviado para ");
}

awaitable<CommandResult> stop_mining_miner(Json entry, Json) {
  co_return co_await fire_and_confirm(std::move(entry), "ascdisable|0", "Mineração pausada em ");
}

awaitable<CommandResult> set_profile_miner(Json entry, Json, std::string profile) {
  CommandResult result = make_result(entry);
  const EntryTarget t = entry_target(entry);
  if (t.type == "avalon") {
    auto mode = AVALON_WORKMODE.find(lower(trim(profile)));
    if (mode != AVALON_WORKMODE.end()) {
      if (!t.port_error.empty()) {
        result.message = t.port_error;
        co_return result;
      }
      co_return co_await avalon_workmode(std::move(result), t, profile, mode->second);
    }
  }
  result.message = "Perfil '" + profile + "' não suportado em " + result.name + ".";
  co_return result;
}

awaitable<CommandResult> set_preset_miner(Json entry, Json, Json params) {
  CommandResult result = make_result(entry);
  const Json& mode = member(params, "mode");
  const std::string mode_text = mode.is_null() ? std::string("reduce") : text_of(mode);
  result.message = "Preset térmico (" + mode_text + ") não suportado em " + result.name + ".";
  co_return result;
}

}  // namespace korvane::miners
