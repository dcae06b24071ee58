#include "platform/windows_edge.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <memory>
#include <vector>
#endif

namespace korvane::platform {

#ifdef _WIN32
namespace {

std::wstring utf8_to_wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string wide_to_utf8(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = wide_to_utf8(text, wcslen(text));
  LocalFree(text);
  return out;
}

KeyHandle open_run_key(REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return KeyHandle(key);
}

}  // namespace
#endif

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) texts_.push_back(wide_to_utf8(wide[i], wcslen(wide[i])));
    LocalFree(wide);
  }
#endif
  if (texts_.empty())
    for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i]);
  for (auto& t : texts_) pointers_.push_back(t.data());
  pointers_.push_back(nullptr);
}

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
}

bool set_run_key_value(const std::string& name, const std::string& command) {
#ifdef _WIN32
  KeyHandle key = open_run_key(KEY_SET_VALUE);
  if (!key) return false;
  const std::wstring data = utf8_to_wide(command);
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key.get(), utf8_to_wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        bytes) == ERROR_SUCCESS;
#else
  return false;
#endif
}

std::optional<std::string> run_key_value(const std::string& name) {
#ifdef _WIN32
  KeyHandle key = open_run_key(KEY_QUERY_VALUE);
  if (!key) return std::nullopt;
  const std::wstring wname = utf8_to_wide(name);
  DWORD type = 0;
  DWORD bytes = 0;
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ)
    return std::nullopt;
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  data.resize(wcsnlen(data.c_str(), bytes / sizeof(wchar_t)));
  return wide_to_utf8(data.data(), data.size());
#else
  return std::nullopt;
#endif
}

void remove_run_key_value(const std::string& name) {
#ifdef _WIN32
  if (KeyHandle key = open_run_key(KEY_SET_VALUE)) RegDeleteValueW(key.get(), utf8_to_wide(name).c_str());
#endif
}

std::string current_user_sid() {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!got) return {};
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
#else
  return {};
#endif
}

std::optional<FileAccess> file_access(const std::filesystem::path& path) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  std::unique_ptr<void, decltype(&LocalFree)> release(descriptor, &LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return std::nullopt;
  FileAccess access;
  access.inherits = (control & SE_DACL_PROTECTED) == 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return std::nullopt;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    access.allowed.push_back(sid_text(const_cast<DWORD*>(&allowed->SidStart)));
  }
  return access;
#else
  return std::nullopt;
#endif
}

bool set_file_access(const std::filesystem::path& path, const std::string& sddl) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(utf8_to_wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return false;
  const bool ok = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return ok;
#else
  return false;
#endif
}

std::optional<bool> file_is_owner_only(const std::filesystem::path& path) {
#ifdef _WIN32
  const auto access = file_access(path);
  const std::string user = current_user_sid();
  if (!access || user.empty()) return std::nullopt;
  constexpr char LOCAL_SYSTEM[] = "S-1-5-18";
  bool user_allowed = false;
  for (const auto& sid : access->allowed) {
    if (sid == user) user_allowed = true;
    else if (sid != LOCAL_SYSTEM) return false;
  }
  return user_allowed;
#else
  std::error_code ec;
  const auto mode = std::filesystem::status(path, ec).permissions();
  if (ec) return std::nullopt;
  using std::filesystem::perms;
  return (mode & (perms::group_all | perms::others_all)) == perms::none;
#endif
}

}  // namespace korvane::platform
