#include "platform/process_replace.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <cstdlib>
#include <cwchar>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace korvane::platform {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// This process's environment block with extra_env set, sorted as Windows expects.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra_env) {
    const std::wstring key = widen(name) + L"=";
    std::erase_if(entries, [&](const std::wstring& e) { return _wcsnicmp(e.c_str(), key.c_str(), key.size()) == 0; });
    entries.push_back(key + widen(value));
  }
  std::sort(entries.begin(), entries.end(),
            [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  return out + L'\0';
}
#else
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
#endif

}  // namespace

std::vector<std::string> current_arguments() {
#ifdef _WIN32
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
#endif
}

bool spawn_detached_in(const fs::path& path, const std::vector<std::string>& args, const fs::path& folder,
                       const std::vector<std::pair<std::string, std::string>>& extra_env) {
#ifdef _WIN32
  std::wstring cmd = quote_windows_argument(path.wstring());
  for (const auto& a : args) cmd += L" " + quote_windows_argument(widen(a));
  std::wstring env = environment_block(extra_env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  const std::wstring cwd = folder.wstring();
  if (!CreateProcessW(path.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, env.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  std::vector<std::string> argv_storage;
  argv_storage.push_back(path.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || extra.first == name;
    if (!replaced) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (!folder.empty() && posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv_storage.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  reap_in_background(pid);
  return true;
#endif
}

std::error_code replace_process(const fs::path& path, const std::vector<std::string>& argv_in) {
#ifdef _WIN32
  std::vector<std::string> rest;
  if (argv_in.size() > 1) rest.assign(argv_in.begin() + 1, argv_in.end());
  if (!spawn_detached_in(path, rest, fs::current_path(), {}))
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  std::exit(0);
#else
  std::vector<std::string> storage = argv_in;
  if (storage.empty()) storage.push_back(path.string());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return std::error_code(errno, std::generic_category());
#endif
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
#endif
}

}  // namespace korvane::platform
