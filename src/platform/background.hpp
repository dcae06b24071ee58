// Living in the background as the desktop hub: the per-user install and data folders,
// copying the executable into the install folder and relaunching from there, start with
// Windows through the current user's Run key (the last two only in an installed program on
// Windows; false elsewhere), the hub's single-instance lock on the profile's loopback port,
// and the show message a second launch sends to the running hub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::background {

namespace fs = std::filesystem;

inline constexpr char APP_NAME[] = "VentroluxHub";
inline constexpr char EXE_NAME[] = "VentroluxHub.exe";
inline constexpr char RUN_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char BACKGROUND_ARG[] = "--background";
inline constexpr std::string_view SHOW_MESSAGE{"VENTROLUX-SHOW\n", 15};

// LOCALAPPDATA, else APPDATA, else ~/.ventrolux; then APP_NAME.
fs::path install_dir();
// The rule behind install_dir, with its inputs given.
fs::path install_dir_from(const std::optional<std::string>& localappdata, const std::optional<std::string>& appdata,
                          const fs::path& home);
// install_dir(), created when missing (a failure is ignored).
fs::path data_dir();
fs::path installed_exe();

// True when the program is an installed build rather than a development tree's.
bool is_frozen();
// Both paths name the same file (letter case ignored, as Windows compares paths).
bool same_file(const fs::path& a, const fs::path& b);
// Copies the running executable into the install folder and starts the copy with
// `extra_args`; true means the copy runs and the caller must end. False outside an
// installed program on Windows.
bool self_install(const std::vector<std::string>& extra_args);
// Writes "\"<exe>\" --background" to the Run key value APP_NAME. False outside an installed
// program on Windows.
bool register_autostart(const std::optional<fs::path>& exe = std::nullopt);
void unregister_autostart();
// The start-up command for `exe`: the quoted path, a blank and BACKGROUND_ARG.
std::string autostart_command(const std::string& exe);

// ---- single instance -------------------------------------------------------------------
// Takes 127.0.0.1:<port> (listening, backlog 1, no address reuse) for the process. True
// when this process holds it (now or already).
bool acquire_instance_lock(std::uint16_t port);
// Closes the held socket (waking the show listener, which then ends); nothing when none.
void release_instance_lock();
bool instance_lock_held();

// Connects to 127.0.0.1:<port> (2 s limit), sends SHOW_MESSAGE and closes. False on any
// socket error.
bool notify_running_instance(std::uint16_t port);
// A thread (detached) that answers show messages on the held lock socket: each accepted
// connection is read once (2 s, at most 64 bytes) and `on_show` runs when it begins with
// "VENTROLUX-SHOW". Ends when the lock is released. False when no lock is held.
bool start_show_listener(std::function<void()> on_show);
// True when `received` is a show request.
bool is_show_message(std::string_view received);

}  // namespace korvane::background
