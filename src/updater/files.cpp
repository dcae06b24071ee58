// The update files beside the executable: writability probe, swap and undo, restart and
// the clean-up of what an earlier update left behind.
#include "updater/updater.hpp"

#include "platform/platform.hpp"
#include "platform/process_replace.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace korvane::updater {

namespace {

long process_id() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool folder_writable(const fs::path& folder) {
  const fs::path probe = folder / (".update-write-test-" + std::to_string(process_id()));
#ifdef _WIN32
  std::FILE* file = _wfopen(probe.c_str(), L"wb");
#else
  std::FILE* file = std::fopen(probe.c_str(), "wb");
#endif
  if (file == nullptr) return false;
  const bool written = std::fwrite("ok", 1, 2, file) == 2;
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  const bool removed = fs::remove(probe, ec) && !ec;
  if (!removed) remove_quietly(probe);
  return written && closed && removed;
}

bool can_self_update(std::optional<fs::path> executable) {
  const fs::path exe = executable.value_or(platform::executable_path());
  if (exe.empty()) return false;
  // On Linux the program folder is the executable's own folder.
  if (is_source_gui()) return folder_writable(exe.parent_path());
  if (!platform::is_windows()) return false;
  return folder_writable(exe.parent_path());
}

fs::path swap_executable(const fs::path& current, const fs::path& new_executable) {
  const fs::path old = with_suffix(current, ".old");
  remove_quietly(old);
  if (const auto ec = platform::rename_replacing(current, old)) throw UpdateError("replace", ec.message());
  if (const auto ec = platform::rename_replacing(new_executable, current)) {
    (void)platform::rename_replacing(old, current);
    throw UpdateError("replace", ec.message());
  }
  return old;
}

void rollback_swap(const fs::path& current, const fs::path& old, const fs::path& new_path) noexcept {
  try {
    if (platform::rename_replacing(current, new_path)) return;
    (void)platform::rename_replacing(old, current);
  } catch (...) {
  }
}

std::vector<std::string> restart_arguments(std::optional<std::vector<std::string>> args) {
  std::vector<std::string> out;
  if (args) {
    out = std::move(*args);
  } else {
    const auto mine = platform::current_arguments();
    if (mine.size() > 1) out.assign(mine.begin() + 1, mine.end());
  }
  if (std::find(out.begin(), out.end(), AFTER_UPDATE_ARG) == out.end()) out.emplace_back(AFTER_UPDATE_ARG);
  return out;
}

bool restart(const fs::path& executable, std::optional<std::vector<std::string>> args) {
  return platform::spawn_detached_in(executable, restart_arguments(std::move(args)), executable.parent_path(),
                                     {{FRESH_START_ENV, "1"}});
}

void cleanup_old(std::optional<fs::path> executable, double wait_s) noexcept {
  try {
    const fs::path exe = executable ? *executable : platform::executable_path();
    if (exe.empty()) return;
    remove_quietly(with_suffix(exe, ".new"));
    remove_quietly(with_suffix(exe, ".new.part"));
    const fs::path old = with_suffix(exe, ".old");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(wait_s, 0.0));
    std::error_code ec;
    while (fs::exists(old, ec) || ec) {
      remove_quietly(old);
      if (!fs::exists(old, ec) && !ec) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
  }
}

void restart_in_place() {
  const fs::path exe = platform::executable_path();
  const auto argv = platform::current_arguments();
  if (exe.empty() || argv.empty()) throw UpdateError("replace", "the running program cannot be found");
  const auto ec = platform::replace_process(exe, argv);
  throw UpdateError("replace", ec.message());
}

}  // namespace korvane::updater
