#include "devcloud/page.hpp"

#include <array>
#include <set>

namespace korvane::devcloud {

namespace {

constexpr std::array<const char*, 10> COLUMNS = {"name",         "ip",      "type",   "online",      "model",
                                                 "hashrate_ths", "power_w", "temp_c", "last_update", "error"};

constexpr std::array<const char*, 6> COMMAND_KINDS = {"reboot",      "stop_mining", "set_profile",
                                                      "set_preset", "pool_update", "firmware"};

// Same rule as cellText() in the page's script.
std::string cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

std::string text_of(const Json& state, const char* key) {
  const auto it = state.find(key);
  return it == state.end() ? std::string() : cell_text(*it);
}

const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string row_class(const Json& row) {
  const Json& online = member(row, "online");
  if (!online.is_boolean()) return "";
  return online.get<bool>() ? "online" : "offline";
}

std::string machine_rows_html(const Json& state) {
  const Json rows = page_rows(state);
  if (rows.empty()) return "<tr><td colspan=\"10\" class=\"empty\">no machines</td></tr>\n";
  std::string html;
  for (const auto& row : rows) {
    html += "<tr class=\"" + row_class(row) + "\">";
    for (const char* column : COLUMNS) html += "<td>" + html_escape(cell_text(member(row, column))) + "</td>";
    html += "</tr>\n";
  }
  return html;
}

std::string command_template(const Json& state) {
  const Json& machines = member(state, "machines");
  Json command = Json{{"kind", "reboot"}, {"miners", machines.is_array() ? machines : Json::array()},
                      {"credentials", Json::object()}};
  return dump_json(command, 2);
}

std::string last_replies(const Json& state, std::size_t count) {
  const Json& replies = member(state, "replies");
  if (!replies.is_array()) return "[]";
  Json recent = Json::array();
  for (auto it = replies.rbegin(); it != replies.rend() && recent.size() < count; ++it) recent.push_back(*it);
  return dump_json(recent, 2);
}

constexpr const char* STYLE = R"css(
body { font-family: system-ui, sans-serif; margin: 1.5em; background: #14161a; color: #e6e6e6; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { border-bottom: 1px solid #2c3038; padding: 0.35em 0.6em; text-align: left; white-space: nowrap; }
th { color: #9aa3b0; font-weight: 600; }
tr.online td:nth-child(4) { color: #52c77a; } tr.offline td:nth-child(4) { color: #e5534b; }
td:last-child { white-space: normal; color: #e5a04b; }
.empty { color: #9aa3b0; font-style: italic; }
#summary span { margin-right: 1.4em; } #summary b { color: #fff; }
textarea { width: 100%; max-width: 60em; font-family: ui-monospace, monospace; background: #1c1f25; color: #e6e6e6; }
pre { background: #1c1f25; padding: 0.8em; max-height: 20em; overflow: auto; }
#status { color: #e5534b; }
)css";

constexpr const char* SCRIPT = R"js(
const COLUMNS = ["name", "ip", "type", "online", "model", "hashrate_ths", "power_w", "temp_c", "last_update", "error"];
const TEMPLATES = {
  reboot: {}, stop_mining: {}, set_profile: {profile: "normal"}, set_preset: {params: {mode: "normal"}},
  pool_update: {pools: [{url: "stratum+tcp://pool.example:3333", worker: "farm.worker", password: "x"}]},
  firmware: {options: {}}
};
let lastState = {};

function cellText(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}
function setText(id, v) { document.getElementById(id).textContent = cellText(v); }
function rows(state) {
  const readings = (state.readings && typeof state.readings === "object") ? state.readings : {};
  const out = [], seen = new Set();
  for (const m of Array.isArray(state.machines) ? state.machines : []) {
    if (!m || typeof m !== "object") continue;
    const ip = typeof m.ip === "string" ? m.ip : "";
    if (ip) seen.add(ip);
    out.push(Object.assign({}, m, (ip && Object.prototype.hasOwnProperty.call(readings, ip)) ? readings[ip] : {}));
  }
  for (const ip of Object.keys(readings)) if (!seen.has(ip)) out.push(readings[ip]);
  return out;
}
function render(state) {
  lastState = state;
  setText("farm-name", state.farm_name);
  setText("reports", state.reports_received);
  setText("observed", state.last_observed_at);
  setText("agent", state.agent_version);
  setText("queued", (state.commands || []).length);
  setText("replies-count", (state.replies || []).length);
  const body = document.getElementById("machines");
  body.replaceChildren();
  const list = rows(state);
  if (list.length === 0) {
    const tr = document.createElement("tr"), td = document.createElement("td");
    td.colSpan = COLUMNS.length; td.className = "empty"; td.textContent = "no machines";
    tr.appendChild(td); body.appendChild(tr);
  }
  for (const row of list) {
    const tr = document.createElement("tr");
    tr.className = row.online === true ? "online" : row.online === false ? "offline" : "";
    for (const c of COLUMNS) {
      const td = document.createElement("td");
      td.textContent = cellText(row[c]);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  document.getElementById("commands").textContent = JSON.stringify(state.commands || [], null, 2);
  document.getElementById("replies").textContent = JSON.stringify((state.replies || []).slice(-10).reverse(), null, 2);
}
async function refresh() {
  try {
    const response = await fetch("/dev/state", {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    render(await response.json());
    setText("status", "");
  } catch (e) {
    setText("status", "state unavailable: " + e.message);
  }
}
function fillTemplate() {
  const kind = document.getElementById("kind").value;
  const command = Object.assign({kind: kind, miners: lastState.machines || [], credentials: {}}, TEMPLATES[kind] || {});
  document.getElementById("command").value = JSON.stringify(command, null, 2);
}
async function queueCommand(event) {
  event.preventDefault();
  let command;
  try { command = JSON.parse(document.getElementById("command").value); }
  catch (e) { setText("command-result", "not JSON: " + e.message); return; }
  try {
    const response = await fetch("/dev/commands", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(command)});
    const answer = await response.json();
    setText("command-result", response.ok ? "queued command " + cellText(answer.command.id) : "refused: " + answer.error);
    refresh();
  } catch (e) {
    setText("command-result", "failed: " + e.message);
  }
}
document.getElementById("kind").addEventListener("change", fillTemplate);
document.getElementById("command-form").addEventListener("submit", queueCommand);
refresh();
setInterval(refresh, 5000);
)js";

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Json page_rows(const Json& state) {
  Json rows = Json::array();
  const Json& readings = member(state, "readings");
  const Json& machines = member(state, "machines");
  std::set<std::string> seen;
  if (machines.is_array()) {
    for (const auto& machine : machines) {
      if (!machine.is_object()) continue;
      Json row = machine;
      const Json& ip = member(machine, "ip");
      if (ip.is_string() && !ip.get<std::string>().empty()) {
        seen.insert(ip.get<std::string>());
        const Json& reading = member(readings, ip.get<std::string>().c_str());
        if (reading.is_object())
          for (const auto& [key, value] : reading.items()) row[key] = value;
      }
      rows.push_back(std::move(row));
    }
  }
  if (readings.is_object())
    for (const auto& [ip, reading] : readings.items())
      if (!seen.count(ip)) rows.push_back(reading);
  return rows;
}

std::string render_page(const Json& state) {
  const std::string farm = html_escape(text_of(state, "farm_name"));
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>Korvane dev cloud: " + farm + "</title>\n<style>" + std::string(STYLE) + "</style>\n</head>\n<body>\n";
  html += "<h1>Korvane dev cloud: <span id=\"farm-name\">" + farm + "</span></h1>\n";
  html += "<p id=\"summary\">";
  html += "<span>Reports received: <b id=\"reports\">" + html_escape(text_of(state, "reports_received")) + "</b></span>";
  html += "<span>Last report: <b id=\"observed\">" + html_escape(text_of(state, "last_observed_at")) + "</b></span>";
  html += "<span>Agent version: <b id=\"agent\">" + html_escape(text_of(state, "agent_version")) + "</b></span>";
  html += "<span>Commands queued: <b id=\"queued\">" + std::to_string(member(state, "commands").size()) + "</b></span>";
  html += "<span>Replies: <b id=\"replies-count\">" + std::to_string(member(state, "replies").size()) + "</b></span>";
  html += "<span id=\"status\"></span></p>\n";

  html += "<table>\n<thead><tr>";
  for (const char* column : COLUMNS) html += std::string("<th>") + column + "</th>";
  html += "</tr></thead>\n<tbody id=\"machines\">\n" + machine_rows_html(state) + "</tbody>\n</table>\n";

  html += "<h2>Queue a command</h2>\n<form id=\"command-form\">\n<p><label>Template <select id=\"kind\">";
  for (const char* kind : COMMAND_KINDS) html += std::string("<option>") + kind + "</option>";
  html += "</select></label></p>\n<textarea id=\"command\" rows=\"14\" spellcheck=\"false\">" +
          html_escape(command_template(state)) + "</textarea>\n";
  html += "<p><button type=\"submit\">Queue command</button> <span id=\"command-result\"></span></p>\n</form>\n";

  html += "<h2>Queued commands</h2>\n<pre id=\"commands\">" +
          html_escape(dump_json(member(state, "commands").is_array() ? member(state, "commands") : Json::array(), 2)) +
          "</pre>\n";
  html += "<h2>Latest replies</h2>\n<pre id=\"replies\">" + html_escape(last_replies(state, 10)) + "</pre>\n";
  html += "<script>" + std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace korvane::devcloud
