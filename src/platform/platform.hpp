// The thin operating-system layer: the running executable and the source tree of a
// development build, environment and user folders, the open-file limit, detached process
// start, private file writes and loopback listening sockets. Linux is the tested target;
// the Windows forms sit behind _WIN32. Pure helpers take their inputs as arguments so
// they can be tested anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvane::platform {

namespace fs = std::filesystem;

constexpr bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Full path of the running executable, links resolved; empty when it cannot be learnt.
fs::path executable_path();

// The value of an environment variable; nullopt when it is not set (an empty value is "").
std::optional<std::string> env(const std::string& name);

// Sets (or, given nullopt, removes) an environment variable of this process; UTF-8 on
// every system. False when the system refuses.
bool set_env(const std::string& name, const std::optional<std::string>& value);

// The folder named by APPDATA; nullopt when the variable is missing or empty.
std::optional<fs::path> appdata_dir();
// The environment variable naming the user's home folder: USERPROFILE on Windows, HOME
// elsewhere.
constexpr const char* home_variable() { return is_windows() ? "USERPROFILE" : "HOME"; }
// The user's home folder: home_variable(), else (not on Windows) the password database.
fs::path home_dir();
// APPDATA/Microsoft/Windows/Start Menu/Programs/Startup; nullopt without APPDATA.
std::optional<fs::path> startup_dir();
std::optional<fs::path> startup_dir_under(const std::optional<fs::path>& appdata);

// Raises the soft limit of open files to the hard limit; returns the soft limit in force
// afterwards (0 where the system has no such limit).
std::uint64_t raise_fd_limit();

// Sets the C library's heap up for a program that allocates and frees much the same memory
// every cycle: freed memory stays with the process for the next cycle instead of going
// back to the system and faulting in again, multi-megabyte blocks come from the heap, and
// the main thread's heap asks for transparent huge pages, so that growing it costs a fault
// per 2 MB rather than per 4 kB. Call it once, early. Only the GNU C library's heap is
// tuned (not under AddressSanitizer, which has its own allocator).
void keep_heap_between_cycles();

// One argument quoted so that Windows' CommandLineToArgvW reads it back unchanged.
std::wstring quote_windows_argument(const std::wstring& arg);

// Starts `path` with `args` (argv[1..]) in a new session / process group, inheriting the
// environment, without a shell and without waiting for it (the child is reaped in the
// background). True when the system started the program.
bool spawn_detached(const fs::path& path, const std::vector<std::string>& args);

// Writes `text` to `path` through a temporary file in the same folder that is created
// readable and writable by the owner only (0600 from its creation), then renamed over the
// target. The folder must exist. False (with `ec` set) on any failure; the target is then
// left as it was.
bool write_file_private(const fs::path& path, std::string_view text, std::error_code& ec);
bool write_file_private(const fs::path& path, std::string_view text);

// The source tree this program was built from (empty when unknown).
fs::path source_root();
// True when the executable runs from inside its source tree (a developer's build), not
// from an installed location.
bool is_development_build();
// The pure rule behind is_development_build: `exe` lies under `root`.
bool path_is_under(const fs::path& exe, const fs::path& root);

// UTF-8 text of a path on every system.
std::string path_text(const fs::path& p);

// ---- loopback sockets ----------------------------------------------------------------
// True when a TCP socket can be bound to 127.0.0.1:port right now (the socket is closed
// again at once). No address-reuse option is set.
bool loopback_port_free(std::uint16_t port);

// A listening TCP socket on 127.0.0.1:port (no address-reuse option, not inherited by
// child processes). Closed when the object is destroyed.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds and listens; false when the port is taken or the socket cannot be made.
  bool listen(std::uint16_t port, int backlog);
  bool is_open() const { return handle_ != invalid_handle; }
  void close();
  // The native socket (an fd on Linux, a SOCKET on Windows).
  std::intptr_t native_handle() const { return handle_; }

 private:
  static constexpr std::intptr_t invalid_handle = -1;
  std::intptr_t handle_ = invalid_handle;
};

}  // namespace korvane::platform
