// Sets (or, given nullopt, unsets) an environment variable for one scope and restores its
// earlier value afterwards. UTF-8 on every system.
#pragma once

#include "platform/platform.hpp"

#include <optional>
#include <string>
#include <utility>

namespace korvane::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::env(name_)) {
    platform::set_env(name_, value);
  }
  ~ScopedEnv() { platform::set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvane::testing
