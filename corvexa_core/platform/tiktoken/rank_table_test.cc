/*
 * Checks that the embedded rank texts have the expected SHA-256 digests and that RankTable::parse
 * builds a table that maps token bytes to ranks and back. The parser tests use the real
 * single-byte lines from byte_lines as a valid base and mostly append one line, so an error can
 * come only from that line.
 */
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"
#include "corvexa_core/platform/tiktoken/internal/sha256.h"

namespace corvexa_core::tiktoken {
namespace {

using ::testing::HasSubstr;

// The first 256 lines of the cl100k_base rank text: every byte.
std::string byte_lines() {
  const std::string_view text = embedded_ranks("cl100k_base");
  size_t end = 0;
  // Each search starts one past the newline just found, so after 256 rounds `end` lies after the
  // 256th newline and a test can append its own line directly.
  for (int i = 0; i < 256; ++i) end = text.find('\n', end) + 1;
  return std::string(text.substr(0, end));
}

TEST(RankTableTest, EmbeddedDataHasThePublishedDigests) {
  EXPECT_EQ(sha256_hex(embedded_ranks("cl100k_base")),
            "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7");
  EXPECT_EQ(sha256_hex(embedded_ranks("o200k_base")),
            "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d");
  EXPECT_TRUE(embedded_ranks("p50k_base").empty());
}

TEST(RankTableTest, DigestMismatchNamesBothDigests) {
  EXPECT_NO_THROW(check_sha256("abc", "abc",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  try {
    check_sha256("rank data of x", "abd",
                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("rank data of x is corrupt: SHA-256 "));
    EXPECT_THAT(
        e.what(),
        HasSubstr("expected ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  }
}

TEST(RankTableTest, FindsEveryTokenOfARealEncoding) {
  const RankTable ranks = RankTable::parse(embedded_ranks("cl100k_base"));
  ASSERT_EQ(ranks.size(), 100256u);
  for (Rank rank = 0; rank < ranks.size(); ++rank) {
    // Going from rank to token and back shows that no two ranks share a token.
    ASSERT_EQ(ranks.find(ranks.token(rank)), rank);
  }
  EXPECT_EQ(ranks.token(ranks.find(" hello")), " hello");
  EXPECT_EQ(ranks.byte_rank('!'), 0u);
  EXPECT_EQ(ranks.find("no such token, surely"), kNoRank);
  EXPECT_EQ(ranks.find(""), kNoRank);
}

TEST(RankTableTest, RefusesMalformedText) {
  const std::string bytes = byte_lines();
  // The appended line must carry rank 256, the next one after the 256 byte lines. "aGk=" is base64
  // for "hi"; "IQ==" is "!", which already has rank 0. The `size() - 2` in the second case steps
  // over the final newline, so rfind finds the one before it and the last whole line goes.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "byte 0 is no token"},
      {bytes.substr(0, bytes.rfind('\n', bytes.size() - 2) + 1), "is no token"},  // drops a line
      {bytes + "aGk=256\n", "no space"},
      {bytes + "aGk 256\n", "bad base64"},
      {bytes + "a=Gk 256\n", "bad base64"},
      {bytes + "aG*= 256\n", "bad base64"},
      {bytes + "aGk= 25x\n", "bad rank"},
      {bytes + "aGk= \n", "bad rank"},
      {bytes + "aGk= 257\n", "not 0, 1, 2"},
      {bytes + "\naGk= 256\n", "line 257"},
      {bytes + "IQ== 256\n", "repeats rank 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      RankTable::parse(c.text);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(RankTableTest, LastLineMayLackItsNewline) {
  const RankTable ranks = RankTable::parse(byte_lines() + "aGk= 256");
  EXPECT_EQ(ranks.find("hi"), 256u);
}

}  // namespace
}  // namespace corvexa_core::tiktoken
