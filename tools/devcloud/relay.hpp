// The development cloud's relay side, beyond what Cloud keeps (cloud.hpp): queuing a
// command on a development cloud that already runs, as `korvane-devcloud --queue` does.
#pragma once

#include <string>

namespace korvane::devcloud {

// POSTs command_json to http://host:port/dev/commands, prints the answer and returns the
// process exit status: 0 when the command was queued, 1 otherwise (not JSON, refused,
// nothing listening).
int queue_on_running_cloud(const std::string& host, unsigned short port, const std::string& command_json);

}  // namespace korvane::devcloud
