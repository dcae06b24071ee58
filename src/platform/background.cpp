#include "platform/background.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace korvane::background {

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
constexpr native_socket no_socket = INVALID_SOCKET;
void close_socket(native_socket s) { closesocket(s); }
void set_timeouts(native_socket s, int seconds) {
  DWORD ms = static_cast<DWORD>(seconds * 1000);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}
#else
using native_socket = int;
constexpr native_socket no_socket = -1;
void close_socket(native_socket s) { ::close(s); }
void set_timeouts(native_socket s, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
#endif

struct InstanceLock {
  std::mutex mutex;
  std::uint16_t port = 0;
  std::shared_ptr<platform::LoopbackListener> listener;
};

InstanceLock& instance_lock() {
  // Never destroyed: the show listener thread may still use it while the process ends.
  static auto* lock = new InstanceLock();
  return *lock;
}

bool connect_with_timeout(native_socket s, std::uint16_t port, int seconds) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused loopback connection fails at once; the send time-out bounds the rest.
  set_timeouts(s, seconds);
  return ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

void answer_connection(native_socket connection, const std::function<void()>& on_show) {
  set_timeouts(connection, 2);
  char received[64];
  auto count = ::recv(connection, received, sizeof received, 0);
  if (count > 0 && is_show_message(std::string_view(received, static_cast<std::size_t>(count)))) on_show();
  close_socket(connection);
}

}  // namespace

fs::path install_dir_from(const std::optional<std::string>& localappdata, const std::optional<std::string>& appdata,
                          const fs::path& home) {
  if (localappdata && !localappdata->empty()) return fs::path(*localappdata) / APP_NAME;
  if (appdata && !appdata->empty()) return fs::path(*appdata) / APP_NAME;
  return home / ".ventrolux" / APP_NAME;
}

fs::path install_dir() {
  return install_dir_from(platform::env("LOCALAPPDATA"), platform::env("APPDATA"), platform::home_dir());
}

fs::path data_dir() {
  fs::path dir = install_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path installed_exe() { return install_dir() / EXE_NAME; }

bool is_frozen() { return !platform::is_development_build(); }

bool same_file(const fs::path& a, const fs::path& b) {
  auto folded = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::error_code ec_a;
  std::error_code ec_b;
  fs::path resolved_a = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
  fs::path resolved_b = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
  if (ec_a || ec_b) return folded(platform::path_text(a)) == folded(platform::path_text(b));
  return folded(platform::path_text(resolved_a)) == folded(platform::path_text(resolved_b));
}

std::string autostart_command(const std::string& exe) { return "\"" + exe + "\" " + BACKGROUND_ARG; }

bool self_install(const std::vector<std::string>& extra_args) {
#ifdef _WIN32
  if (!is_frozen()) return false;
  const fs::path current = platform::executable_path();
  const fs::path target = installed_exe();
  if (current.empty() || same_file(current, target)) return false;
  std::error_code ec;
  fs::create_directories(install_dir(), ec);
  if (ec) return false;
  // CopyFileW keeps the timestamps and attributes; it fails while the installed copy runs.
  if (!CopyFileW(current.wstring().c_str(), target.wstring().c_str(), FALSE)) return false;
  return platform::spawn_detached(target, extra_args);
#else
  (void)extra_args;
  return false;
#endif
}

bool register_autostart(const std::optional<fs::path>& exe) {
#ifdef _WIN32
  if (!is_frozen()) return false;
  const fs::path program = exe ? *exe : platform::executable_path();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  const std::wstring command = wide(autostart_command(platform::path_text(program)));
  const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  const bool ok = RegSetValueExW(key, wide(APP_NAME).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()), bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
#else
  (void)exe;
  return false;
#endif
}

void unregister_autostart() {
#ifdef _WIN32
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, wide(APP_NAME).c_str());
  RegCloseKey(key);
#endif
}

bool acquire_instance_lock(std::uint16_t port) {
  InstanceLock& lock = instance_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.listener && lock.listener->is_open()) return true;
  auto listener = std::make_shared<platform::LoopbackListener>();
  if (!listener->listen(port, 1)) return false;
  lock.port = port;
  lock.listener = std::move(listener);
  return true;
}

void release_instance_lock() {
  InstanceLock& lock = instance_lock();
  std::lock_guard guard(lock.mutex);
  if (!lock.listener) return;
#ifndef _WIN32
  // Wakes a thread blocked in accept(); closing alone does not on Linux.
  ::shutdown(static_cast<native_socket>(lock.listener->native_handle()), SHUT_RDWR);
#endif
  lock.listener->close();
  lock.listener.reset();
}

bool instance_lock_held() {
  InstanceLock& lock = instance_lock();
  std::lock_guard guard(lock.mutex);
  return lock.listener && lock.listener->is_open();
}

bool notify_running_instance(std::uint16_t port) {
#ifdef _WIN32
  native_socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  native_socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (s == no_socket) return false;
  bool sent = false;
  if (connect_with_timeout(s, port, 2)) {
    auto count = ::send(s, SHOW_MESSAGE.data(), static_cast<int>(SHOW_MESSAGE.size()), 0);
    sent = count == static_cast<decltype(count)>(SHOW_MESSAGE.size());
  }
  close_socket(s);
  return sent;
}

bool is_show_message(std::string_view received) {
  return received.starts_with(SHOW_MESSAGE.substr(0, SHOW_MESSAGE.size() - 1));
}

bool start_show_listener(std::function<void()> on_show) {
  std::shared_ptr<platform::LoopbackListener> listener;
  {
    InstanceLock& lock = instance_lock();
    std::lock_guard guard(lock.mutex);
    listener = lock.listener;
  }
  if (!listener || !listener->is_open()) return false;
  const auto handle = static_cast<native_socket>(listener->native_handle());
  std::thread([listener, handle, on_show = std::move(on_show)] {
    for (;;) {
      native_socket connection = ::accept(handle, nullptr, nullptr);
      if (connection == no_socket) {
        if (!listener->is_open()) return;
#ifndef _WIN32
        if (errno == EINTR || errno == ECONNABORTED) continue;
#endif
        return;
      }
      answer_connection(connection, on_show);
    }
  }).detach();
  return true;
}

}  // namespace korvane::background
