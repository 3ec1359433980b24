// What byte-pair merging does where two tokens meet, worked out once from the
// ranks, so that a long piece can be encoded left to right instead of by
// merging it whole.
//
// The tokens of a piece are the one way to cover it with tokens in which
// every two neighbours are "compatible": merging the bytes of the two alone
// gives exactly those two. MergeRules keeps what that test needs (each
// token's last merge, and which pairs of tokens merge into which) and a
// prefix tree for the tokens that start at a position, longest first.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_MERGE_RULES_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_MERGE_RULES_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/hash_index.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

namespace corvexa_core::tiktoken {

class MergeRules {
 public:
  // The rules of `ranks`, which must outlive them. They hold for ranks where
  // every merge makes a token ranked after its two parts, as trained ranks
  // have; null where a token is not made that way, or for tables of 2^21
  // tokens or more.
  static std::unique_ptr<MergeRules> derive(const RankTable& ranks);

  // Appends the tokens of `piece` (not empty, not itself a token): the same
  // tokens byte_pair_encode gives. Memory beyond `out` is one bit per byte
  // of the piece. False, with `out` as it was, if no compatible cover is
  // found, which only ranks that break the rule in derive() could cause.
  bool encode(std::string_view piece, std::vector<Rank>& out) const;

  // Whether merging the bytes of `left` followed by `right` leaves those two
  // tokens.
  bool compatible(Rank left, Rank right) const;

  // The two tokens whose merge makes `token` last when its bytes are
  // merged; a single byte is its own two.
  std::pair<Rank, Rank> last_merge(Rank token) const {
    return {tokens_[token].left, tokens_[token].right};
  }

 private:
  // What encoding needs of a token, in one place.
  struct Token {
    Rank left, right;     // its last merge; a byte is its own two
    Rank shorter;         // the longest token that is a proper prefix, or kNoRank
    uint16_t length;      // in bytes
    unsigned char first;  // its first byte
  };
  // What the prefix tree knows of a node three to seven bytes deep.
  struct Prefix {
    uint32_t node;
    Rank longest;  // the longest token among the node's prefixes, itself included
  };
  static constexpr int kPairBits = 21;     // bits of each rank in a pair's key
  static constexpr size_t kPackedMax = 7;  // prefixes up to this long are keyed by their bytes
  static constexpr uint32_t kNoNode = UINT32_MAX;

  explicit MergeRules(const RankTable& ranks) : ranks_(ranks) {}

  bool is_byte(Rank token) const { return tokens_[token].left == token; }
  // The token that `left` and `right` merge into, or kNoRank.
  Rank merged(Rank left, Rank right) const;
  // The longest token that `text` (not empty) starts with.
  Rank longest_token(std::string_view text) const;
  bool build_tree(const std::vector<Rank>& by_bytes);

  const RankTable& ranks_;
  HugeArray<Token> tokens_;  // by rank
  Rank derived_ = 0;         // the tokens below it have their last merge
  HashIndex<Rank> pairs_;    // by left << kPairBits | right: the token they merge into
  // The prefix tree of the tokens: a node that spells one has its
  // rank as number, other nodes count up from ranks.size(). One byte deep
  // are the bytes; two deep, nodes by (first << 8 | second); three to seven
  // deep, by their bytes and length; deeper, by parent node << 8 | byte.
  std::vector<uint32_t> second_;
  HashIndex<Prefix> packed_;
  HashIndex<uint32_t> deeper_;
};

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_MERGE_RULES_H_
