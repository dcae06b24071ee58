// Self-update of the collector: the cloud's update manifest and the version rules, the
// record of an available update, a verified streamed download beside the executable, the
// two-rename swap of the executable with its undo, the detached restart with the
// "--after-update" marker and the clean-up of left-over update files.
// The network operations are coroutines on the caller's event loop, each with a blocking
// twin that runs its own io_context for callers on worker threads. Only the manifest's
// own server is ever asked (https, or plain http to a loopback name), and a download is
// never renamed into place before its status, size, "MZ" signature and SHA-256 passed.
#pragma once

#include "core/net.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::updater {

namespace fs = std::filesystem;

// ---- constants -----------------------------------------------------------------------
inline constexpr char MANIFEST_PATH[] = "/api/agent/update";
inline constexpr char GUI_SOURCE_MANIFEST_KEY[] = "linux_gui_zip";
inline constexpr char WINDOWS_MANIFEST_KEY[] = "windows";
inline constexpr std::string_view LOCAL_HOSTS[] = {"localhost", "127.0.0.1", "::1"};
inline constexpr int CHECK_FIRST_DELAY_S = 25;
inline constexpr int CHECK_INTERVAL_S = 21600;
inline constexpr int AUTO_UPDATE_HOUR_UTC = 6;
inline constexpr int AUTO_UPDATE_JITTER_S = 900;
inline constexpr int AUTO_UPDATE_LATE_LIMIT_S = 3600;
inline constexpr int AUTO_UPDATE_BUSY_RETRY_S = 300;
// The Linux program-folder archive (no installer for it exists yet).
inline constexpr std::int64_t LINUX_GUI_ZIP_MAX_BYTES = 20000000;
inline constexpr char LINUX_GUI_ZIP_TOP_FOLDER[] = "korvane-agent-gui-linux/";

inline constexpr std::int64_t MIN_EXE_BYTES = 1000000;
// A download larger than this is refused, so a misbehaving server cannot fill the disk.
inline constexpr std::int64_t MAX_DOWNLOAD_BYTES = 1024LL * 1024 * 1024;
inline constexpr std::size_t DOWNLOAD_CHUNK = 65536;
inline constexpr char AFTER_UPDATE_ARG[] = "--after-update";
// Set in the restarted program's environment: its start-up must not reuse anything the
// previous process prepared (such as unpacked resources).
inline constexpr char FRESH_START_ENV[] = "KORVANE_FRESH_START";
inline constexpr double MANIFEST_TIMEOUT_S = 10.0;
inline constexpr double DOWNLOAD_TIMEOUT_S = 120.0;

// ---- records -------------------------------------------------------------------------

// An available update: trimmed version, absolute URL on the manifest's server, 64
// lower-case hex digits, size in bytes (0 when unknown).
struct Update {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  bool operator==(const Update&) const = default;
};

// Failure of an update step. code: "hash", "origin", "network" or "replace"; what() is
// the ready-to-show message: the code, or "code: detail".
class UpdateError : public std::runtime_error {
 public:
  UpdateError(std::string code, std::string detail = {});
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::string message() const { return what(); }

 private:
  std::string code_;
  std::string detail_;
};

// ---- version rules -------------------------------------------------------------------
using VersionTuple = std::vector<std::uint64_t>;

// "0.24.0-beta" -> (0, 24, 0); "2.10rc1" -> (2, 101); "" -> (0). A piece too long for
// 64 bits counts as the largest number.
VersionTuple parse_version(std::string_view text);
// Strictly newer, the shorter tuple padded with zeros.
bool is_newer(std::string_view candidate, std::string_view current);

// ---- servers and origins -------------------------------------------------------------

// "https://host/api/agent/metrics" -> "https://host".
std::string base_url_from_api_url(std::string_view api_url);
// Lower-cased scheme + "://" + lower-cased authority (user part and port kept).
std::string url_origin(std::string_view url);
// https to any host, or plain http to localhost / 127.0.0.1 / ::1.
bool allowed_update_base(std::string_view base);

// True on Linux, where the collector runs from its unpacked program folder.
bool is_source_gui();
// "linux_gui_zip" on Linux, "windows" elsewhere.
std::string manifest_key();

// ---- manifest ------------------------------------------------------------------------

// The update described by one manifest entry, or nullopt when the entry is missing or not
// newer. Raises UpdateError "hash" / "origin" for a newer entry with a malformed digest or
// a download address off the base's origin.
std::optional<Update> update_from_manifest(const Json& manifest, std::string_view base,
                                           std::string_view current_version, std::string_view entry_name);

// GET base + MANIFEST_PATH (redirects followed while they stay on allowed servers). Absent
// for an empty or disallowed base (nothing sent), any transfer failure, non-200 status,
// invalid JSON or unusable shape. `client` is used when given and left open.
awaitable<std::optional<Update>> fetch_update(std::string api_url, std::string current_version,
                                              double timeout_s = MANIFEST_TIMEOUT_S, HttpClient* client = nullptr,
                                              std::optional<std::string> entry_name = std::nullopt);
std::optional<Update> fetch_update_blocking(const std::string& api_url, const std::string& current_version,
                                            double timeout_s = MANIFEST_TIMEOUT_S,
                                            std::optional<std::string> entry_name = std::nullopt);

// The next moment strictly after `now` at which a UTC clock shows hour:00:00.
std::chrono::system_clock::time_point next_auto_update_time(
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt, int hour = AUTO_UPDATE_HOUR_UTC);

// ---- download ------------------------------------------------------------------------

// (bytes received so far, expected total or 0)
using Progress = std::function<void(std::int64_t, std::int64_t)>;

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);
// Lower-case hex SHA-256 of a file's content; nullopt when it cannot be read.
std::optional<std::string> sha256_file(const fs::path& path);

// Streams update.url (no redirects) into destination + ".part", checks status 200, at
// least MIN_EXE_BYTES, the "MZ" start and the digest, then renames the part file onto
// destination. On any failure the part file is gone and destination is untouched.
// Raises UpdateError ("origin" for a URL off the allowed servers, "network", "hash").
awaitable<void> download(Update update, fs::path destination, Progress progress = {},
                         double timeout_s = DOWNLOAD_TIMEOUT_S);
void download_blocking(const Update& update, const fs::path& destination, Progress progress = {},
                       double timeout_s = DOWNLOAD_TIMEOUT_S);

// ---- files beside the executable -----------------------------------------------------

// path + suffix, in the same folder ("VentroluxHub.exe" + ".new").
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// Deletes a file; every error (a missing file too) is ignored.
void remove_quietly(const fs::path& path);
// A probe file ".update-write-test-<pid>" can be created and deleted in folder.
bool folder_writable(const fs::path& folder);
// This installation can replace its own files (default: the running executable).
bool can_self_update(std::optional<fs::path> executable = std::nullopt);

// current -> current.old, then new_executable -> current; gives the ".old" path. On a
// failure of the second rename the first is undone. Raises UpdateError "replace".
fs::path swap_executable(const fs::path& current, const fs::path& new_executable);
// current -> new_path, then old -> current; stops at the first failure; never raises.
void rollback_swap(const fs::path& current, const fs::path& old, const fs::path& new_path) noexcept;

// The command line `restart` uses: args (default: this process's arguments after the
// program name) with AFTER_UPDATE_ARG appended unless present.
std::vector<std::string> restart_arguments(std::optional<std::vector<std::string>> args = std::nullopt);
// Starts executable detached, in its own folder, with FRESH_START_ENV set; does not wait.
// False when the system could not start it.
bool restart(const fs::path& executable, std::optional<std::vector<std::string>> args = std::nullopt);
// Removes name.new, name.new.part and name.old beside the executable (default: the
// running one), retrying the ".old" every 0.25 s for up to wait_s. Never raises.
void cleanup_old(std::optional<fs::path> executable = std::nullopt, double wait_s = 0) noexcept;
// ---- the install step ------------------------------------------------------------------

// This program can install a published build of itself: the packaged Windows executable in
// a folder it can write. (The Linux program folder has no installer.)
bool can_install_update(std::optional<fs::path> executable = std::nullopt);

// Installs `update` over `executable`: downloads it to executable + ".new" (progress as
// download's), swaps it in and restarts it with AFTER_UPDATE_ARG added to args (default:
// this process's arguments). A restart the system refuses rolls the swap back. Raises the
// UpdateError of the failed step; on return the new build runs and this process should end.
void install_update(const Update& update, const fs::path& executable, Progress progress = {},
                    std::optional<std::vector<std::string>> args = std::nullopt);

// fetch_update_blocking for `entry_name`, then install_update. Raises UpdateError "network"
// when the server no longer publishes a newer build for this installation.
void install_published_update(const std::string& api_url, const std::string& current_version,
                              const fs::path& executable, Progress progress = {},
                              const std::string& entry_name = WINDOWS_MANIFEST_KEY);

// Replaces this process by a fresh start of the same program with the same command line.
// Returns only by raising UpdateError "replace" when the system refused.
[[noreturn]] void restart_in_place();

}  // namespace korvane::updater
