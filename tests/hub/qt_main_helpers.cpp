// The hub tests' main: one QApplication for the whole run, on the offscreen platform
// unless QT_QPA_PLATFORM says otherwise (test discovery runs the binary without a display).
#include "service/collector.hpp"

#include <QApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Collectors of the tests' windows were stopped; their threads end within about a second,
  // before the process takes its static data away.
  for (int waited = 0; korvane::service::running_collectors() > 0 && waited < 100; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return status;
}
