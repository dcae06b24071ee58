// UTC conversions between time_t and broken-down time: timegm and gmtime_r, which Windows
// spells _mkgmtime and gmtime_s.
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

inline std::tm utc_fields(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace korvane::platform
