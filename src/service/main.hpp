// Entry of the headless agent: options, profile, config file, then the collection cycle
// in the foreground until interrupted.
#pragma once

#include "service/config.hpp"

#include <string>
#include <variant>

namespace korvane::service {

// The agent's command line once read.
struct CommandLine {
  StartOptions start;
  std::string profile;   // KORVANE_PROFILE when --profile is not given, else "default"
  bool verbose = false;  // one line of figures per cycle
};

// Reads the options; an option given twice takes its last value. For --help, or a usage
// error, prints the usage and gives the exit status instead (0, or 2).
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv);

int main(int argc, char** argv);

}  // namespace korvane::service
