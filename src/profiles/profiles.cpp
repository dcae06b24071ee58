#include "profiles/profiles.hpp"

#include "platform/platform.hpp"

#include <utf8proc.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace korvane::profiles {

namespace {

// Code points of UTF-8 text; a byte that does not start a valid sequence is dropped.
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string to_utf8(const std::vector<utf8proc_int32_t>& cps) {
  std::string out;
  utf8proc_uint8_t buf[4];
  for (auto cp : cps) {
    auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_ascii_alnum(utf8proc_int32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool kept_in_clean_name(utf8proc_int32_t c) {
  return is_ascii_alnum(c) || (c >= 0xC0 && c <= 0xFF) || c == ' ' || c == '_' || c == '-';
}

template <class Pred>
void strip_ends(std::vector<utf8proc_int32_t>& cps, Pred strip) {
  std::size_t begin = 0, end = cps.size();
  while (begin < end && strip(cps[begin])) ++begin;
  while (end > begin && strip(cps[end - 1])) --end;
  cps = std::vector<utf8proc_int32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                      cps.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string nfkd(const std::string& text) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  if (n < 0 || out == nullptr) return text;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_combining_mark(utf8proc_int32_t c) { return utf8proc_get_property(c)->combining_class != 0; }

// " --profile \"<clean>\"" for a named profile, "" for the default one.
std::string profile_part(const ProfileName& name) {
  if (is_default_profile(name)) return "";
  return " " + std::string(PROFILE_ARG) + " \"" + sanitize_profile_name(name) + "\"";
}

// A batch file expands %NAME% even inside quotes; a literal percent sign is written %%.
std::string batch_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::string sanitize_profile_name(const ProfileName& name) {
  if (!name || name->empty()) return std::string(DEFAULT_PROFILE);
  std::vector<utf8proc_int32_t> kept;
  for (auto c : code_points(*name)) {
    if (kept_in_clean_name(c)) kept.push_back(c);
  }
  strip_ends(kept, [](utf8proc_int32_t c) { return c == ' ' || c == '.' || c == '-' || c == '_'; });
  if (kept.size() > PROFILE_NAME_MAX) kept.resize(PROFILE_NAME_MAX);
  if (kept.empty()) return std::string(DEFAULT_PROFILE);
  return to_utf8(kept);
}

bool is_default_profile(const ProfileName& name) { return sanitize_profile_name(name) == DEFAULT_PROFILE; }

std::string profile_slug(const ProfileName& name) {
  std::vector<utf8proc_int32_t> folded;
  for (auto c : code_points(nfkd(sanitize_profile_name(name)))) {
    if (is_combining_mark(c)) continue;
    if (is_ascii_alnum(c) || c == '_' || c == '-') {
      folded.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      folded.push_back('-');
    }
  }
  strip_ends(folded, [](utf8proc_int32_t c) { return c == '-'; });
  if (folded.empty()) return std::string(DEFAULT_PROFILE);
  return to_utf8(folded);
}

std::filesystem::path profile_dir(const std::filesystem::path& base, const ProfileName& name) {
  if (is_default_profile(name)) return base;
  std::filesystem::path root;
  if (auto appdata = platform::appdata_dir()) {
    root = *appdata;
  } else {
    root = platform::home_dir() / ".config";
  }
  return root / "KorvaneAgent" / "profiles" / profile_slug(name);
}

std::filesystem::path last_login_path(const std::filesystem::path& base, const ProfileName& name) {
  return profile_dir(base, name) / "last_login.json";
}

std::uint16_t instance_lock_port(const ProfileName& name) {
  std::string slug = profile_slug(name);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(slug.data()), static_cast<uInt>(slug.size()));
  auto value = static_cast<std::uint32_t>(crc);
  return static_cast<std::uint16_t>(INSTANCE_LOCK_PORT + value % INSTANCE_LOCK_SPAN);
}

bool profile_running(const ProfileName& name) { return !platform::loopback_port_free(instance_lock_port(name)); }

std::string startup_launcher_name(const ProfileName& name) {
  if (is_default_profile(name)) return std::string(STARTUP_LAUNCHER_NAME);
  return "KorvaneAgent-" + profile_slug(name) + ".bat";
}

std::string startup_launcher_command(const std::string& exe_path, const ProfileName& name) {
  return "@echo off\r\nstart \"\" /min \"" + batch_literal(exe_path) + "\"" + profile_part(name) + "\r\n";
}

std::string startup_registry_value_name(const ProfileName& name) {
  if (is_default_profile(name)) return "KorvaneAgent";
  return "KorvaneAgent-" + profile_slug(name);
}

std::string startup_registry_command(const std::string& exe_path, const ProfileName& name) {
  return "\"" + exe_path + "\"" + profile_part(name);
}

bool spawn_collector(const ProfileName& name) {
  auto exe = platform::executable_path();
  if (exe.empty()) return false;
  return platform::spawn_detached(exe, {std::string(PROFILE_ARG), sanitize_profile_name(name)});
}

}  // namespace korvane::profiles
