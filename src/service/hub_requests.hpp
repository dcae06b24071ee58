// The window's requests to the cloud besides signing in: registering machines (found by a
// scan or typed by hand), removing one, and the unauthenticated check for a newer hub.
// Every call blocks its caller for at most its time limit: the window runs them on worker
// threads. Error texts are ready to show and never hold the farm token.
#pragma once

#include "core/json.hpp"

#include <stdexcept>
#include <string>

namespace korvane::service {

inline constexpr double FARM_EDIT_TIMEOUT_S = 10.0;
inline constexpr double HUB_UPDATE_CHECK_TIMEOUT_S = 4.0;

// A refused or failed add or removal; what() is the text the error box shows.
class FarmEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"name", "ip", "port": 4028, "type"}: name and IP trimmed, type trimmed and lower-cased.
Json manual_machine_record(const std::string& name, const std::string& ip, const std::string& type);

// POST {"miners": machines} to the farm's configuration endpoint with the farm token.
// Gives the answer's object. Throws FarmEditError for a status outside 2xx, a transfer
// failure or a body that is not a JSON object.
Json send_added_machines(const Json& config_data, const Json& machines, double timeout_s = FARM_EDIT_TIMEOUT_S);

// DELETE {"id", "ip"} on the same endpoint. Throws FarmEditError for a status outside 2xx
// or a transfer failure.
void send_machine_removal(const Json& config_data, const Json& id, const Json& ip,
                          double timeout_s = FARM_EDIT_TIMEOUT_S);

// `latest_version`, else `windows`.`version`, else "", as text, trimmed.
std::string detected_version(const Json& manifest);
// A list: one "• item" line per element; a text as it is; anything else as its JSON text;
// nothing for a missing changelog.
std::string changelog_text(const Json& manifest);

struct HubUpdateCheck {
  enum class Outcome { newer, up_to_date, refused, failed };
  Outcome outcome = Outcome::failed;
  Json manifest;      // newer, up_to_date: the manifest as served
  int status = 0;     // refused: the HTTP status
  std::string error;  // failed: what went wrong
};

// GET <web base of api_url>/api/agent/update, no credentials, no redirects. A 200 whose
// detected version is newer than current_version is `newer`; any other 200 with a JSON
// object is `up_to_date`; another status is `refused`; a transfer failure or a body that is
// not a JSON object is `failed`.
HubUpdateCheck check_hub_update(const std::string& api_url, const std::string& current_version,
                                double timeout_s = HUB_UPDATE_CHECK_TIMEOUT_S);

}  // namespace korvane::service
