#include "platform/run_command.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
extern char** environ;
#endif

namespace korvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double timeout_s) {
  if (!(timeout_s > 0)) timeout_s = 0;
  if (timeout_s > 86400.0) timeout_s = 86400.0;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
}

void append_capped(std::string& out, const char* data, std::size_t n) {
  if (out.size() >= MAX_COMMAND_OUTPUT) return;
  out.append(data, std::min(n, MAX_COMMAND_OUTPUT - out.size()));
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    parts.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

}  // namespace

#ifndef _WIN32

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Kills the program's whole process group and reaps the program.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the program to exit until the deadline; false (program killed) when it does not.
bool reap_before(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args,
                                       double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  std::string path;
  if (program.find('/') != std::string::npos) {
    if (!is_executable_file(program)) return std::nullopt;
    path = program;
  } else if (auto found = find_on_path(program)) {
    path = *found;
  } else {
    return std::nullopt;
  }

  Pipe out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  out.read_end = fds[0];
  out.write_end = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that a time-out also ends whatever the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  ::close(out.write_end);
  out.write_end = -1;

  std::string captured;
  char buf[65536];
  while (true) {
    int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    pollfd p{out.read_end, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::read(out.read_end, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;  // the program closed its output
    append_capped(captured, buf, static_cast<std::size_t>(n));
  }
  if (!reap_before(pid, deadline)) return std::nullopt;
  return captured;
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::optional<std::wstring> env_w(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(got);
  return v;
}

bool is_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  auto path = env_w(L"PATH");
  if (!path) return std::nullopt;
  std::wstring exts = env_w(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
  std::vector<std::wstring> suffixes{L""};
  for (const auto& e : split(narrow(exts), ';'))
    if (!e.empty()) suffixes.push_back(widen(e));
  std::wstring wname = widen(name);
  for (const auto& dir : split(narrow(*path), ';')) {
    if (dir.empty()) continue;
    for (const auto& suffix : suffixes) {
      std::wstring candidate = widen(dir) + L"\\" + wname + suffix;
      if (is_file(candidate)) return narrow(candidate);
    }
  }
  return std::nullopt;
}

std::optional<std::string> run_command(const std::string& program, const std::vector<std::string>& args,
                                       double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  std::string path = program;
  if (program.find_first_of("/\\") == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) return std::nullopt;
    path = *found;
  }

  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end, nul_in, nul_err;
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return std::nullopt;
  SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  nul_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  nul_err.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul_in.h;
  si.hStdOutput = write_end.h;
  si.hStdError = nul_err.h;

  std::wstring cmdline = quote_windows_argument(widen(program));
  for (const auto& a : args) cmdline += L" " + quote_windows_argument(widen(a));
  std::wstring wpath = widen(path);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return std::nullopt;
  Handle process{pi.hProcess}, thread{pi.hThread};
  CloseHandle(write_end.h);
  write_end.h = nullptr;

  std::string captured;
  char buf[65536];
  bool exited = false;
  while (true) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: all read
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(read_end.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      append_capped(captured, buf, n);
      continue;
    }
    if (exited) break;
    if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) {
      exited = true;  // one more pass drains what is left in the pipe
      continue;
    }
    if (Clock::now() >= deadline) {
      TerminateProcess(process.h, 1);
      WaitForSingleObject(process.h, 1000);
      return std::nullopt;
    }
    Sleep(10);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (WaitForSingleObject(process.h, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, 1);
    return std::nullopt;
  }
  return captured;
}

#endif

}  // namespace korvane::platform
