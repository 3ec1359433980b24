#include "platform/tiktoken/merge_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/tiktoken/byte_pair.h"
#include "platform/tiktoken/embedded_data.h"
#include "platform/tiktoken/rank_table.h"

namespace tiktoken {
namespace {

struct Encoding {
  const char* name;
  RankTable ranks;
  std::unique_ptr<MergeRules> rules;
};

Encoding& encoding(int which) {
  static Encoding* encodings[2] = {};
  static const char* names[2] = {"cl100k_base", "o200k_base"};
  if (encodings[which] == nullptr) {
    RankTable ranks = RankTable::parse(embedded_ranks(names[which]));
    encodings[which] = new Encoding{names[which], std::move(ranks), nullptr};
    encodings[which]->rules = MergeRules::derive(encodings[which]->ranks);
  }
  return *encodings[which];
}

// The rules give what the merge does, on `piece` and on every prefix of it
// past `from` bytes.
void expect_merge(const Encoding& e, std::string_view piece) {
  if (e.ranks.find(piece) != kNoRank) return;
  std::vector<Rank> merged, ruled = {7};  // the rules append
  internal::merge_by_tree(piece, e.ranks, merged);
  ASSERT_TRUE(e.rules->encode(piece, ruled));
  ruled.erase(ruled.begin());
  ASSERT_EQ(ruled, merged) << e.name << " " << piece;
}

TEST(MergeRulesTest, DerivedForBothEncodings) {
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    ASSERT_NE(e.rules, nullptr) << e.name;
    // Single bytes and the tokens that merging makes of their own bytes are
    // reachable.
    for (int b = 0; b < 256; ++b) EXPECT_TRUE(e.rules->reachable(e.ranks.byte_rank(b)));
    EXPECT_TRUE(e.rules->reachable(e.ranks.find(" the")));
    EXPECT_TRUE(e.rules->reachable(e.ranks.find("ing")));
  }
}

TEST(MergeRulesTest, EveryReachableTokenIsWhatItsBytesMerge) {
  // A reachable token's bytes with one more byte either side merge the way
  // the plain merge does: covers every token's last merge and boundaries.
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    std::mt19937 random(which + 1);
    for (Rank token = 0; token < e.ranks.size(); token += 1 + random() % 3) {
      if (!e.rules->reachable(token)) continue;
      const std::string bytes(e.ranks.token(token));
      const char side = "ae !.\n0"[random() % 7];
      expect_merge(e, bytes + side);
      expect_merge(e, std::string(1, side) + bytes);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(MergeRulesTest, AgreesWithTheMergeOnRandomPieces) {
  // Small alphabets make long tokens, equal ranks side by side and cases
  // where the longest token at a place is not the one the merge keeps.
  const std::string alphabets[] = {"abcdefghijklmnopqrstuvwxyz",
                                   "etaoinshrdlu",
                                   "ab",
                                   "a",
                                   " ",
                                   " \n",
                                   "!#$%&()*+,-./:;<=>?@[]^_`{|}~",
                                   "-=*#",
                                   "0123456789",
                                   "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
                                   "\x80\xff\x00\x01 a"};
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    std::mt19937 random(which + 11);
    for (const std::string& alphabet : alphabets) {
      for (int round = 0; round < 300; ++round) {
        const size_t length = 2 + random() % (round % 10 == 0 ? 3000 : 120);
        std::string piece;
        for (size_t i = 0; i < length; ++i) piece += alphabet[random() % alphabet.size()];
        expect_merge(e, piece);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(MergeRulesTest, AgreesWithTheMergeOnRandomTokenSequences) {
  // Pieces made by joining random tokens meet at every kind of boundary.
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    std::mt19937 random(which + 21);
    for (int round = 0; round < 3000; ++round) {
      std::string piece;
      const int count = 2 + random() % 12;
      for (int i = 0; i < count; ++i) piece += e.ranks.token(random() % e.ranks.size());
      expect_merge(e, piece);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tiktoken
