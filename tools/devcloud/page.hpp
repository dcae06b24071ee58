// The development cloud's status page: one self-contained HTML document (inline style and
// script, no external assets) that shows the farm and each machine's latest reading,
// refreshes itself from /dev/state every 5 seconds and offers a form to queue a command.
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

namespace korvane::devcloud {

// Text safe inside HTML elements and quoted attributes: & < > " ' become references.
std::string html_escape(std::string_view text);

// One machine per row: each farm entry merged with the latest reading of its ip (the
// reading's keys win), then readings of ips that are not in the farm list.
Json page_rows(const Json& state);

// The page for a state as given by Cloud::state(); every value is escaped.
std::string render_page(const Json& state);

}  // namespace korvane::devcloud
