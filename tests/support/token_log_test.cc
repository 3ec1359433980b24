/*
 * Runs token_log_messages over a table of small logs and compares the whole optional result, so an
 * empty list and a refusal count as different outcomes.
 */
#include "tests/support/token_log.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(TokenLogTest, ReadsWholeRecordsAndRefusesAnythingElse) {
  // The first message is a prefix of the second, so a match on the shorter one must be dropped
  // when " | INFO: x" follows instead of a line break. The third has a line break inside, so
  // records cannot be split by line.
  const std::vector<std::string> known = {"\nentry", "\nentry | INFO: x", "two\nlines"};
  using Messages = std::optional<std::vector<std::string>>;
  struct Case {
    const char* log;
    Messages messages;
  };
  // In the last case the first record is whole, yet the torn second one makes the entire result
  // nullopt.
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"2024-01-02 03:04:05 | \nentry\n", std::vector<std::string>{"\nentry"}},
      {"2024-01-02 03:04:05 | \nentry | INFO: x\n2024-01-02 03:04:06 | two\nlines\n",
       std::vector<std::string>{"\nentry | INFO: x", "two\nlines"}},
      {"2024-01-02 03:04:05 | \nentry", std::nullopt},           // no line break
      {"2024-01-02 03:04:05 | \nentry | INFO\n", std::nullopt},  // torn
      {"2024-01-02 03:04:05 | two\n2024-01-02 03:04:06 | lines\n", std::nullopt},
      {"2024-01-02 03:04:05 | other\n", std::nullopt},      // unknown
      {"2024-01-02 03:04 | \nentry\n", std::nullopt},       // short stamp
      {"2024-01-02 03:04:05 | \nentry\n\n", std::nullopt},  // trailing text
      {"2024-01-02 03:04:05 | \nentry\n2024-01-02 03:04:05 | \nen", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(token_log_messages(c.log, known), c.messages);
  }
}

}  // namespace
}  // namespace testing_support
