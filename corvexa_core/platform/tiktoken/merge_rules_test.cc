#include "corvexa_core/platform/tiktoken/internal/merge_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/byte_pair.h"
#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

namespace corvexa_core::tiktoken {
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

// The tokens that merging the bytes of `token` leaves just before its last
// merge: the plain merge with `token` itself taken out of the table.
std::vector<Rank> parts_before_last_merge(const RankTable& ranks, Rank token) {
  const std::string_view bytes = ranks.token(token);
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < bytes.size(); ++i) parts.push_back(bytes.substr(i, 1));
  auto rank_of = [&](size_t i) {
    const std::string_view joined(parts[i].data(), parts[i].size() + parts[i + 1].size());
    const Rank rank = ranks.find(joined);
    return rank == token ? kNoRank : rank;
  };
  for (;;) {
    size_t best = 0;
    Rank best_rank = kNoRank;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (const Rank rank = rank_of(i); rank < best_rank) {
        best_rank = rank;
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    parts[best] = std::string_view(parts[best].data(), parts[best].size() + parts[best + 1].size());
    parts.erase(parts.begin() + static_cast<ptrdiff_t>(best) + 1);
  }
  std::vector<Rank> out;
  for (std::string_view part : parts) out.push_back(ranks.find(part));
  return out;
}

TEST(MergeRulesTest, EveryTokenIsMadeByTheLastMergeOfItsBytes) {
  // What the rules rest on, checked for every token of both encodings: the
  // last merge found for it is the one that merging its bytes makes, from
  // two tokens ranked before it.
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    ASSERT_NE(e.rules, nullptr) << e.name;
    for (Rank token = 0; token < e.ranks.size(); ++token) {
      const auto [left, right] = e.rules->last_merge(token);
      if (e.ranks.token(token).size() == 1) {
        ASSERT_EQ(left, token);
        ASSERT_EQ(right, token);
        continue;
      }
      ASSERT_LT(left, token);
      ASSERT_LT(right, token);
      ASSERT_EQ(parts_before_last_merge(e.ranks, token), (std::vector<Rank>{left, right}))
          << e.name << " " << token;
    }
  }
}

TEST(MergeRulesTest, EveryTokenWithABytePastEitherEnd) {
  // Covers every token's boundaries with the bytes most pieces hold.
  for (int which : {0, 1}) {
    const Encoding& e = encoding(which);
    std::mt19937 random(which + 1);
    for (Rank token = 0; token < e.ranks.size(); ++token) {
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
}  // namespace corvexa_core::tiktoken
