#include "service/output.hpp"

#include <cstdio>
#include <mutex>

namespace korvane::service {
namespace {
std::mutex output_mutex;
std::function<void(const std::string&)> output_sink;
}  // namespace

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  if (output_sink) {
    output_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void set_output(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(output_mutex);
  output_sink = std::move(sink);
}
}  // namespace korvane::service
