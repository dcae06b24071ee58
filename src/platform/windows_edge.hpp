// Where the program meets the Windows console and user account: the command line as
// UTF-8 (read from the wide command line, so letters outside the ANSI code page survive),
// UTF-8 console output, the current user's Run key, and the access list of a private
// file. Elsewhere the arguments pass through unchanged, the console needs nothing, the
// Run key does not exist and a private file is described by its mode bits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// The program's arguments (program name first) in UTF-8, with a C-style argv view that
// lives as long as this object. Converted once, at the start of main.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, char** argv);
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Makes the console show this program's UTF-8 output as text (Windows' console otherwise
// reads it in the OEM code page). Nothing to do elsewhere.
void use_utf8_console();

// ---- the current user's Run key (HKCU\Software\Microsoft\Windows\CurrentVersion\Run) --
// Sets the string value `name` to `command`; the key is opened, not created. False on any
// failure, and always outside Windows.
bool set_run_key_value(const std::string& name, const std::string& command);
// The value's text; nullopt when it is missing (and always outside Windows).
std::optional<std::string> run_key_value(const std::string& name);
// Deletes the value; a missing value or key is not an error.
void remove_run_key_value(const std::string& name);

// Who may open a file. True when nobody but the current user is granted access (on Windows
// the system account, which can read every file anyway, is allowed too); elsewhere when the
// mode bits allow the owner only. nullopt when the system cannot tell.
std::optional<bool> file_is_owner_only(const std::filesystem::path& path);

// A file's access list as the system reports it (Windows): whether it takes entries from
// its folder, and the SIDs (as "S-1-...") of its allowing entries, in order. nullopt
// elsewhere or when it cannot be read.
struct FileAccess {
  bool inherits = true;
  std::vector<std::string> allowed;
};
std::optional<FileAccess> file_access(const std::filesystem::path& path);
// Replaces a file's access list by `sddl` (a security descriptor string such as
// "D:P(A;;FA;;;WD)"); false when the system refuses. Windows only.
bool set_file_access(const std::filesystem::path& path, const std::string& sddl);
// The SID of the user this process runs as, as text; empty outside Windows.
std::string current_user_sid();

}  // namespace korvane::platform
