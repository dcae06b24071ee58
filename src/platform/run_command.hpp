// Running an external program and capturing its standard output: no shell (arguments go
// to the program as they are), the program looked up on the search path, a time limit
// after which the program is killed, no console window on Windows. Used for the system
// tools that print the neighbour table ("ip", "arp").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// Largest captured output kept; the rest is read and discarded.
inline constexpr std::size_t MAX_COMMAND_OUTPUT = 16u * 1024 * 1024;

// Runs `program` (a name looked up on PATH, or a path) with `args` (argv[1..]), standard
// input empty and standard error discarded, and returns what it wrote on standard output.
// The exit status is not looked at. nullopt when the program cannot be started or has not
// finished within timeout_s seconds (it is then killed).
std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args,
                                       double timeout_s);

// Full path of an executable named `name` found in the folders of PATH (on Windows also
// with the extensions of PATHEXT); nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace korvane::platform
