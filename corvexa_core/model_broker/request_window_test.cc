/*
 * Checks that pruning removes expired times wherever they stand, keeps the rest in recording order
 * and leaves the smallest one readable. A table covers single prunes, a second test mixes record,
 * prune and clear on one window, and a third slides a window over many rising times.
 */
#include "corvexa_core/model_broker/request_window.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvexa_core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(RequestWindowTest, PruneKeepsTheYoungTimesInRecordingOrder) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double now;
    std::vector<double> after;
    double oldest;  // after pruning
  };
  // With a span of 60, "front and middle" at 62 gives ages 61, 32, 60, 22 and 59: 1 leaves from
  // the front, 2 by the pass over the sequence, and 3 just stays.
  const Case cases[] = {
      {"nothing expired", {10, 20, 30}, 65, {10, 20, 30}, 10},
      {"expired times at the front", {1, 2, 3, 50}, 62, {3, 50}, 3},
      {"exactly 60 s old is expired", {0, 30}, 60, {30}, 30},
      {"an expired time recorded late", {30, 40, 5, 50}, 70, {30, 40, 50}, 30},
      {"expired times front and middle", {1, 30, 2, 40, 3}, 62, {30, 40, 3}, 3},
      {"repeated times", {5, 5, 9, 5}, 65, {9}, 9},
      {"smallest not first", {20, 10, 30}, 50, {20, 10, 30}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestWindow window(c.times);
    window.prune(c.now, 60);
    EXPECT_THAT(window, ElementsAreArray(c.after));
    // Stops the case on a wrong size, since oldest() must not be called on an empty window.
    ASSERT_EQ(window.size(), c.after.size());
    EXPECT_EQ(window.oldest(), c.oldest);
  }
}

TEST(RequestWindowTest, RecordedTimesCountUntilTheyExpire) {
  RequestWindow window;
  EXPECT_TRUE(window.empty());
  for (double t : {100.0, 101.0, 90.0, 102.0}) window.record(t);
  EXPECT_THAT(window, ElementsAre(100, 101, 90, 102));
  EXPECT_EQ(window.oldest(), 90);

  window.prune(150.5, 60);  // 90 leaves from the middle
  EXPECT_THAT(window, ElementsAre(100, 101, 102));
  EXPECT_EQ(window.oldest(), 100);
  window.record(155);
  // Ages are now 61, 60, 59 and 6, so 100 and 101 go.
  window.prune(161, 60);
  EXPECT_THAT(window, ElementsAre(102, 155));
  EXPECT_EQ(window.oldest(), 102);
  EXPECT_EQ(window, (std::vector<double>{102, 155}));

  window.prune(1000, 60);
  EXPECT_THAT(window, IsEmpty());
  window.record(1000);
  window.clear();
  EXPECT_TRUE(window.empty());
  window.record(7);
  EXPECT_EQ(window.oldest(), 7);
}

TEST(RequestWindowTest, ManyTimesInOrderLeaveFromTheFront) {
  RequestWindow window;
  for (int t = 0; t < 100000; ++t) {
    window.prune(t, 60);
    window.record(t);
    // At t = 60 the time 0 is exactly 60 old and is pruned, leaving 1 = 60 - 59.
    ASSERT_EQ(window.oldest(), t < 60 ? 0 : t - 59);
  }
  EXPECT_EQ(window.size(), 60u);
}

}  // namespace
}  // namespace corvexa_core
