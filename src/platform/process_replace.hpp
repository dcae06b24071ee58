// Process and file operations of the self-update: this process's command line, a
// detached start with a working folder and extra environment, replacing the running
// process by a new program image, and a rename that replaces its target (on Windows also
// the file of the running executable, which may be renamed but not deleted).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::platform {

// This process's command line, program name first; empty when it cannot be learnt.
std::vector<std::string> current_arguments();

// Starts `path` with `args` (argv[1..]) in `folder`, in a new session / process group and
// detached from the console, with this process's environment plus `extra_env` (name,
// value; replacing a variable of the same name). Does not wait. True when started.
bool spawn_detached_in(const std::filesystem::path& path, const std::vector<std::string>& args,
                       const std::filesystem::path& folder,
                       const std::vector<std::pair<std::string, std::string>>& extra_env);

// Replaces this process by `path` run with `argv` (argv[0] included). Returns only on
// failure, with the reason. Where the system cannot replace a process (Windows), it
// starts the program detached and ends this process.
std::error_code replace_process(const std::filesystem::path& path, const std::vector<std::string>& argv);

// Renames `from` to `to`, replacing an existing `to` (also a running executable's file on
// Windows). An empty code on success.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvane::platform
