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

// Who may open a file. On Windows: true when the file's access list is protected from
// inheritance and has exactly one entry, granting full access to the current user. Elsewhere:
// true when the mode bits allow the owner only. nullopt when the system cannot tell.
std::optional<bool> file_is_owner_only(const std::filesystem::path& path);

}  // namespace korvane::platform
