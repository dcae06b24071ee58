// The headless agent's messages: one line each on standard output, written out at once.
// Tests may redirect them.
#pragma once

#include <functional>
#include <string>

namespace korvane::service {
void say(const std::string& line);
// Replaces the line sink; an empty function restores standard output.
void set_output(std::function<void(const std::string&)> sink);
}  // namespace korvane::service
