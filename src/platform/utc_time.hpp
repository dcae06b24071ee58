// The time_t of a broken-down UTC time: timegm, which Windows spells _mkgmtime.
#pragma once

#include <ctime>

namespace korvane::platform {

inline std::time_t utc_time(std::tm& tm) {
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

}  // namespace korvane::platform
