#include "platform/platform.hpp"

#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <algorithm>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

extern char** environ;
#endif

namespace korvane::platform {

std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path executable_path() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  fs::path p(buf);
#else
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
#endif
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p : resolved;
}

std::optional<std::string> env(const std::string& name) {
#ifdef _WIN32
  std::wstring wname(name.begin(), name.end());
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return path_text(fs::path(value));
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

bool set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _wputenv_s keeps the C runtime's copy (getenv) and the process environment in step.
  const std::wstring wname = fs::path(std::u8string(name.begin(), name.end())).wstring();
  const std::wstring wvalue = value ? fs::path(std::u8string(value->begin(), value->end())).wstring() : std::wstring();
  if (!value) return _wputenv_s(wname.c_str(), L"") == 0 && SetEnvironmentVariableW(wname.c_str(), nullptr);
  if (wvalue.empty()) return SetEnvironmentVariableW(wname.c_str(), L"") != 0;
  return _wputenv_s(wname.c_str(), wvalue.c_str()) == 0;
#else
  if (!value) return ::unsetenv(name.c_str()) == 0;
  return ::setenv(name.c_str(), value->c_str(), 1) == 0;
#endif
}

namespace {

std::optional<fs::path> non_empty_env_path(const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(std::u8string(v->begin(), v->end()));
}

}  // namespace

std::optional<fs::path> appdata_dir() { return non_empty_env_path("APPDATA"); }

fs::path home_dir() {
  if (auto p = non_empty_env_path(home_variable())) return *p;
#ifdef _WIN32
  return {};
#else
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return fs::path(pw->pw_dir);
  return {};
#endif
}

std::optional<fs::path> startup_dir_under(const std::optional<fs::path>& appdata) {
  if (!appdata || appdata->empty()) return std::nullopt;
  return *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
}

std::optional<fs::path> startup_dir() { return startup_dir_under(appdata_dir()); }

std::uint64_t raise_fd_limit() {
#ifdef _WIN32
  return 0;
#else
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
#endif
}

#ifdef _WIN32
namespace {

std::error_code last_windows_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// A security descriptor whose access list grants the current user full access and no one
// else anything, protected from the entries a folder would pass on.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace
#endif

std::wstring quote_windows_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool spawn_detached(const fs::path& path, const std::vector<std::string>& args) {
#ifdef _WIN32
  std::wstring cmd = quote_windows_argument(path.wstring());
  for (const auto& a : args) cmd += L" " + quote_windows_argument(wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(path.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                      &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  std::string program = path.string();
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
#ifdef POSIX_SPAWN_SETSID
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#else
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
#endif
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Nobody waits for the child, so a small thread collects its exit status to keep it
  // from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
#endif
}

bool write_file_private(const fs::path& path, std::string_view text, std::error_code& ec) {
  ec.clear();
#ifdef _WIN32
  // The temporary file is created with its own access list (only this user, nothing
  // inherited from the folder); the rename keeps it.
  OwnerOnlySecurity security;
  if (!security.ok()) {
    ec = last_windows_error();
    return false;
  }
  fs::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ec = last_windows_error();
    return false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  bool written = true;
  while (written && left > 0) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
    written = WriteFile(file, p, chunk, &n, nullptr) && n > 0;
    p += n;
    left -= n;
  }
  if (written) written = FlushFileBuffers(file);
  if (!written) ec = last_windows_error();
  CloseHandle(file);
  if (written && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = last_windows_error();
    written = false;
  }
  if (!written) DeleteFileW(tmp.c_str());
  return written;
#else
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  return true;
#endif
}

bool write_file_private(const fs::path& path, std::string_view text) {
  std::error_code ec;
  return write_file_private(path, text, ec);
}

fs::path source_root() {
#ifdef KORVANE_SOURCE_ROOT
  return fs::path(KORVANE_SOURCE_ROOT);
#else
  return {};
#endif
}

bool path_is_under(const fs::path& exe, const fs::path& root) {
  if (exe.empty() || root.empty()) return false;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path e = fs::weakly_canonical(exe, ec);
  if (ec) return false;
  auto ri = r.begin(), re = r.end();
  auto ei = e.begin(), ee = e.end();
  // A trailing separator shows up as an empty last element.
  if (ri != re && std::prev(re)->empty()) --re;
  for (; ri != re; ++ri, ++ei) {
    if (ei == ee || *ri != *ei) return false;
  }
  return ei != ee;
}

bool is_development_build() {
  fs::path root = source_root();
  if (root.empty()) return false;
  std::error_code ec;
  if (!fs::is_directory(root / "src", ec)) return false;
  return path_is_under(executable_path(), root);
}

// ---- loopback sockets ----------------------------------------------------------------

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
bool ensure_winsock() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
void close_socket(native_socket s) { closesocket(s); }
native_socket open_tcp_socket() {
  if (!ensure_winsock()) return INVALID_SOCKET;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) {
    BOOL exclusive = TRUE;  // keeps other programs from binding the same port alongside
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  }
  return s;
}
constexpr native_socket no_socket = INVALID_SOCKET;
#else
using native_socket = int;
void close_socket(native_socket s) { ::close(s); }
native_socket open_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
constexpr native_socket no_socket = -1;
#endif

bool bind_loopback(native_socket s, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

bool loopback_port_free(std::uint16_t port) {
  native_socket s = open_tcp_socket();
  if (s == no_socket) return false;
  bool ok = bind_loopback(s, port);
  close_socket(s);
  return ok;
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : handle_(other.handle_) {
  other.handle_ = invalid_handle;
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = invalid_handle;
  }
  return *this;
}

bool LoopbackListener::listen(std::uint16_t port, int backlog) {
  close();
  native_socket s = open_tcp_socket();
  if (s == no_socket) return false;
  if (!bind_loopback(s, port) || ::listen(s, backlog) != 0) {
    close_socket(s);
    return false;
  }
  handle_ = static_cast<std::intptr_t>(s);
  return true;
}

void LoopbackListener::close() {
  if (handle_ != invalid_handle) {
    close_socket(static_cast<native_socket>(handle_));
    handle_ = invalid_handle;
  }
}

}  // namespace korvane::platform
