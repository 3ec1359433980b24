#include "corvexa_core/platform/tiktoken/internal/byte_pair.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"
#include "corvexa_core/platform/tiktoken/internal/merge_rules.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

namespace corvexa_core::tiktoken {
namespace {

// The merge rule written the plain way: repeatedly join the leftmost of the
// lowest-ranked adjacent pairs.
std::vector<Rank> naive_merge(std::string_view piece, const RankTable& ranks) {
  if (Rank whole = ranks.find(piece); whole != kNoRank) return {whole};
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  std::vector<Rank> pair_ranks;  // of parts[i] + parts[i + 1]
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    pair_ranks.push_back(ranks.find(parts[i] + parts[i + 1]));
  for (;;) {
    size_t best = 0;
    Rank best_rank = kNoRank;
    for (size_t i = 0; i < pair_ranks.size(); ++i) {
      if (pair_ranks[i] < best_rank) {
        best_rank = pair_ranks[i];
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + best + 1);
    pair_ranks.erase(pair_ranks.begin() + best);
    if (best + 1 < parts.size()) pair_ranks[best] = ranks.find(parts[best] + parts[best + 1]);
    if (best > 0) pair_ranks[best - 1] = ranks.find(parts[best - 1] + parts[best]);
  }
  std::vector<Rank> out;
  for (const std::string& part : parts) out.push_back(ranks.find(part));
  return out;
}

std::vector<Rank> encode(std::string_view piece, const RankTable& ranks) {
  std::vector<Rank> out;
  byte_pair_encode(piece, ranks, out);
  return out;
}

// byte_pair_encode, the tree merge and the merge rules (where the ranks
// have them) each agree with the plain merge.
void expect_plain_merge(std::string_view piece, const RankTable& ranks,
                        const MergeRules* rules = nullptr) {
  const std::vector<Rank> expected = naive_merge(piece, ranks);
  EXPECT_EQ(encode(piece, ranks), expected);
  if (piece.size() < 2 || expected.size() == 1) return;
  std::vector<Rank> tree, ruled;
  internal::merge_by_tree(piece, ranks, tree);
  EXPECT_EQ(tree, expected);
  if (rules != nullptr) {
    EXPECT_TRUE(rules->encode(piece, ruled));
    EXPECT_EQ(ruled, expected);
  }
}

// Ranks 0-255 are the bytes, then `merges` in order from 256.
RankTable small_table(std::initializer_list<const char*> merges) {
  std::string text;
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto base64 = [&](std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
      out += kDigits[v >> 18];
      out += kDigits[(v >> 12) & 63];
      out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
  };
  Rank rank = 0;
  for (int b = 0; b < 256; ++b) {
    text += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(rank++) + "\n";
  }
  for (const char* merge : merges) text += base64(merge) + " " + std::to_string(rank++) + "\n";
  return RankTable::parse(text);
}

TEST(BytePairTest, SmallTableMergesLowestRankLeftmostFirst) {
  // "aa" 256, "bc" 257, "ab" 258, "aab" 259.
  const RankTable ranks = small_table({"aa", "bc", "ab", "aab"});
  const struct {
    const char* piece;
    std::vector<Rank> ids;
  } cases[] = {
      {"a", {'a'}},
      {"aab", {259}},            // a whole token
      {"aaa", {256, 'a'}},       // equal pairs: the leftmost merges
      {"abc", {'a', 257}},       // "bc" outranks "ab"
      {"aabc", {256, 257}},      // "aa" first, then "bc"; "aab" never forms
      {"xyz", {'x', 'y', 'z'}},  // nothing merges
      {"aaaaa", {256, 256, 'a'}},
  };
  const std::unique_ptr<MergeRules> rules = MergeRules::derive(ranks);
  ASSERT_NE(rules, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(encode(c.piece, ranks), c.ids);
    expect_plain_merge(c.piece, ranks, rules.get());
  }
}

TEST(BytePairTest, APairOfLowerRankMadeByAMergeGoesFirst) {
  // "cab" 256 outranks "ab" 257: merging "ab" can make a lower-ranked pair,
  // which then merges before the other "ab" pairs.
  const RankTable ranks = small_table({"cab", "ab", "abab", "cc"});
  const struct {
    const char* piece;
    std::vector<Rank> ids;
  } cases[] = {
      {"cabab", {256, 257}},
      {"ababcab", {258, 256}},
      {"ccabab", {'c', 256, 257}},  // "cc" never forms
      {"cabcabab", {256, 256, 257}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(encode(c.piece, ranks), c.ids);
    expect_plain_merge(c.piece, ranks);
  }
  // Merging here is out of rank order, so there are no merge rules.
  EXPECT_EQ(MergeRules::derive(ranks), nullptr);
  // Long runs of the same: through every merge.
  std::string piece;
  for (int i = 0; i < 3000; ++i) piece += i % 7 == 0 ? "cab" : i % 3 == 0 ? "cc" : "ab";
  expect_plain_merge(piece, ranks);
}

TEST(BytePairTest, AgreesWithPlainMergeOnRealRanks) {
  // Covers both the short-piece and the long-piece merge.
  const RankTable ranks = RankTable::parse(embedded_ranks("o200k_base"));
  const std::unique_ptr<MergeRules> rules = MergeRules::derive(ranks);
  const std::string alphabets[] = {"abcdefghijklmnopqrstuvwxyz", "etaoin shrdlu", "0123456789.,",
                                   "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 ab"};
  std::mt19937 random(12345);
  for (const std::string& alphabet : alphabets) {
    for (size_t length :
         {2, 3, 7, 20, 64, 65, 127, 128, 129, 200, 256, 257, 600, 2000, 4097, 6000}) {
      std::string piece;
      for (size_t i = 0; i < length; ++i) piece += alphabet[random() % alphabet.size()];
      SCOPED_TRACE(piece);
      expect_plain_merge(piece, ranks, rules.get());
    }
  }
}

TEST(BytePairTest, AgreesWithPlainMergeOnRepeats) {
  // Runs of one letter or a few merge in long chains of equal ranks, across
  // the blocks of the long-piece merge.
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const RankTable ranks = RankTable::parse(embedded_ranks(name));
    const std::unique_ptr<MergeRules> rules = MergeRules::derive(ranks);
    for (const std::string unit : {"a", " ", "ab", "!", "\xe4\xb8\xad", "\n\n "}) {
      for (size_t bytes : {65, 1000, 4097}) {
        std::string piece;
        while (piece.size() < bytes) piece += unit;
        SCOPED_TRACE(std::string(name) + " " + unit + " " + std::to_string(piece.size()));
        expect_plain_merge(piece, ranks, rules.get());
      }
    }
  }
}

TEST(BytePairTest, PiecesPastAMebibyteTakeTheRules) {
  // Such pieces are encoded by the rules when given; the tree merge, held to
  // the plain merge above, must give the same tokens.
  const RankTable ranks = RankTable::parse(embedded_ranks("cl100k_base"));
  const std::unique_ptr<MergeRules> rules = MergeRules::derive(ranks);
  ASSERT_NE(rules, nullptr);
  std::mt19937 random(7);
  std::string letters;
  for (size_t i = 0; i < kRulesFrom + 4099; ++i) letters += "etaoinshrdlu"[random() % 12];
  for (const std::string& piece : {std::string(kRulesFrom + 3, 'a'), letters}) {
    std::vector<Rank> tree, ruled;
    internal::merge_by_tree(piece, ranks, tree);
    byte_pair_encode(piece, ranks, ruled, rules.get());
    EXPECT_EQ(ruled, tree) << piece.substr(0, 20);
    EXPECT_EQ(encode(piece, ranks), tree) << piece.substr(0, 20);
  }
}

TEST(BytePairTest, EmptyPieceGivesNothing) {
  const RankTable ranks = RankTable::parse(embedded_ranks("cl100k_base"));
  EXPECT_TRUE(encode("", ranks).empty());
}

}  // namespace
}  // namespace corvexa_core::tiktoken
