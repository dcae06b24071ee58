// Helpers shared by the benchmarks: child processes (the simulated fleet, the development
// cloud) and the CPUs they run on, the build's executable folder and waiting for a ready file.
#pragma once

#include "platform/platform.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::bench {

// A child process with its standard output discarded, terminated and reaped at destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &quiet, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Children started while one is in place run on the last CPU this process may use, and this
// process, once they are started, on the first. Left to the scheduler, whether the collector
// shares a CPU with the simulated fleet changes from run to run, and the CPU time of the
// same exchanges changes with it, the floor's most: a ratio of the two then tells more about
// the placement than about the collector. With a single CPU nothing changes. The process
// gets its CPUs back at destruction.
class SeparateCpus {
 public:
  SeparateCpus() {
    if (sched_getaffinity(0, sizeof original_, &original_) != 0 || CPU_COUNT(&original_) < 2) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &original_)) continue;
      if (first_ < 0) first_ = cpu;
      last_ = cpu;
    }
    pin_to(last_);
  }
  ~SeparateCpus() {
    if (first_ >= 0) sched_setaffinity(0, sizeof original_, &original_);
  }
  SeparateCpus(const SeparateCpus&) = delete;
  SeparateCpus& operator=(const SeparateCpus&) = delete;

  // The children are started: this process moves to its own CPU.
  void children_started() {
    if (first_ >= 0) pin_to(first_);
  }

 private:
  static void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }

  cpu_set_t original_{};
  int first_ = -1;
  int last_ = -1;
};

inline std::filesystem::path bin_dir() { return platform::executable_path().parent_path(); }

inline bool wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace korvane::bench
