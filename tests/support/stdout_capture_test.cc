/*
 * Checks that a StdoutCapture collects what is written to std::cout, hands it over through take(),
 * and puts the earlier stream buffer back when its scope ends. The tests go from one capture, to
 * two nested ones, to one capture shared by several writing threads.
 */
#include "tests/support/stdout_capture.h"

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(StdoutCaptureTest, TakeReturnsAndEmpties) {
  StdoutCapture capture;
  std::cout << "[Tag] one " << 2 << ' ' << 2.5 << std::endl;
  std::cout << "second\n";
  EXPECT_EQ(capture.take(), "[Tag] one 2 2.5\nsecond\n");
  EXPECT_EQ(capture.take(), "");
  std::cout << "third\n";
  EXPECT_EQ(capture.take(), "third\n");
}

TEST(StdoutCaptureTest, DestructorRestoresThePreviousBuffer) {
  std::streambuf* const original = std::cout.rdbuf();
  {
    StdoutCapture outer;
    {
      // Had the inner capture passed its text on, the outer take() below would return
      // "inner\nouter\n".
      StdoutCapture inner;
      std::cout << "inner\n";
      EXPECT_EQ(inner.take(), "inner\n");
    }
    std::cout << "outer\n";
    EXPECT_EQ(outer.take(), "outer\n");
  }
  EXPECT_EQ(std::cout.rdbuf(), original);
}

TEST(StdoutCaptureTest, LinesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Joined into one string first, so the line is a single insertion; separate << calls could
        // interleave with other threads.
        std::cout << ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      }
    });
  }
  // Join before take(), or late lines would be missed.
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> seen;
  std::istringstream lines(capture.take());
  for (std::string line; std::getline(lines, line);) ++seen[line];
  // Expects 8 * 500 = 4000 distinct lines; a torn or merged line changes the keys.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen["thread " + std::to_string(t) + " line " + std::to_string(i)], 1);
    }
  }
}

}  // namespace
}  // namespace testing_support
