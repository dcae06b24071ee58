// Collector profiles: one PC may run one collector per farm, each under a profile name.
// This module turns the name a user typed into a clean display name, a lower-case ASCII
// slug, the profile's folder, its single-instance lock port, the Windows start-up entries
// (launcher file and Run-key value), and can start a collector for another profile.
// Every function takes the name as typed (missing or "" mean the default profile) and
// cleans it first; names never fail: anything unusable becomes "default".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::profiles {

// Texts as character arrays so they fit std::string and std::string_view parameters alike
// (compare them through a std::string, never pointer to pointer).
inline constexpr char DEFAULT_PROFILE[] = "default";
inline constexpr char PROFILE_ARG[] = "--profile";
inline constexpr char STARTUP_LAUNCHER_NAME[] = "KorvaneAgent.bat";
inline constexpr int INSTANCE_LOCK_PORT = 47100;  // first lock port
inline constexpr int INSTANCE_LOCK_SPAN = 2000;   // lock ports run from 47100 to 49099
inline constexpr std::size_t PROFILE_NAME_MAX = 24;  // code points kept by the clean name

// The name as typed; nullopt (or "") is the default profile.
using ProfileName = std::optional<std::string>;

// Keeps ASCII letters and digits, U+00C0..U+00FF, space, '_' and '-'; strips spaces, full
// stops, hyphens and underscores from both ends; keeps the first 24 code points; "default"
// when nothing is left. Letter case is kept ("Default" is a named profile).
std::string sanitize_profile_name(const ProfileName& name);
// The clean name folded to lower-case ASCII: NFKD without combining marks, every other
// code point outside [A-Za-z0-9_-] becomes one '-', hyphens stripped from both ends.
std::string profile_slug(const ProfileName& name);
// True when the clean name is exactly "default".
bool is_default_profile(const ProfileName& name);

// The default profile uses `base`; any other uses APPDATA (else ~/.config)
// /KorvaneAgent/profiles/<slug>. Nothing is created.
std::filesystem::path profile_dir(const std::filesystem::path& base, const ProfileName& name);
std::filesystem::path last_login_path(const std::filesystem::path& base, const ProfileName& name);

// 47100 + CRC-32 of the slug's bytes modulo 2000.
std::uint16_t instance_lock_port(const ProfileName& name);
// True when 127.0.0.1 on the profile's lock port cannot be bound (anything holding it
// counts as a running collector).
bool profile_running(const ProfileName& name);

// Windows start-up folder launcher: "KorvaneAgent.bat" or "KorvaneAgent-<slug>.bat", and
// its two CR LF lines for the executable at `exe_path`.
std::string startup_launcher_name(const ProfileName& name);
std::string startup_launcher_command(const std::string& exe_path, const ProfileName& name);
// Run-key value: "KorvaneAgent" or "KorvaneAgent-<slug>", data: quoted path plus profile part.
std::string startup_registry_value_name(const ProfileName& name);
std::string startup_registry_command(const std::string& exe_path, const ProfileName& name);

// Starts this program's executable with `--profile <clean name>`, detached; true when the
// system started it.
bool spawn_collector(const ProfileName& name);

}  // namespace korvane::profiles
