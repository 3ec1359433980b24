// What byte-pair merging does where two tokens meet, worked out once from the
// ranks, so that a long piece can be encoded left to right instead of by
// merging it whole.
//
// The tokens of a piece are the one way to cover it with tokens in which
// every two neighbours are "compatible": merging the bytes of the two alone
// gives exactly those two. MergeRules keeps what that test needs (each
// token's last merge, and which pairs of tokens merge into which) and a
// prefix tree for the tokens that start at a position, longest first.
#ifndef PLATFORM_TIKTOKEN_MERGE_RULES_H_
#define PLATFORM_TIKTOKEN_MERGE_RULES_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/tiktoken/hash_index.h"
#include "platform/tiktoken/rank_table.h"

namespace tiktoken {

class MergeRules {
 public:
  // The rules of `ranks`, which must outlive them; null for tables too
  // large for them (2^21 tokens or more, or 2^24 distinct token prefixes).
  static std::unique_ptr<MergeRules> derive(const RankTable& ranks);

  // Appends the tokens of `piece` (not empty, not itself a token): the same
  // tokens byte_pair_encode gives. Memory beyond `out` is one bit per byte
  // of the piece. False, with `out` as it was, if no compatible cover is
  // found, which only ranks that break the rule in derive() could cause.
  bool encode(std::string_view piece, std::vector<Rank>& out) const;

  // Whether merging the bytes of `left` followed by `right` leaves those two
  // tokens; both must be reachable.
  bool compatible(Rank left, Rank right) const;

  // Whether merging can make `token` out of its own bytes, so that it can
  // appear inside a longer piece.
  bool reachable(Rank token) const { return tokens_[token].left != kNoRank; }

 private:
  // What encoding needs of a token, in one place.
  struct Token {
    Rank left, right;     // its last merge; a byte is its own two; kNoRank if unreachable
    Rank shorter;         // the longest reachable proper prefix, or kNoRank
    uint16_t length;      // in bytes
    unsigned char first;  // its first byte
  };
  // What the prefix tree knows of a node three to seven bytes deep.
  struct Prefix {
    uint32_t node;
    Rank longest;  // the longest reachable token among the node's prefixes, itself included
  };
  static constexpr int kPairBits = 21;     // bits of each rank in a pair's key
  static constexpr size_t kPackedMax = 7;  // prefixes up to this long are keyed by their bytes
  static constexpr uint32_t kNoNode = UINT32_MAX;

  explicit MergeRules(const RankTable& ranks) : ranks_(ranks) {}

  bool is_byte(Rank token) const { return tokens_[token].left == token; }
  // The token that `left` and `right` merge into, or kNoRank.
  Rank merged(Rank left, Rank right) const;
  // compatible() with the pairs looked up by `merged`.
  template <typename Merged>
  bool compatible(Rank left, Rank right, const Merged& merged) const;
  // The longest reachable token that `text` (not empty) starts with.
  Rank longest_token(std::string_view text) const;
  bool build_tree(const std::vector<Rank>& by_bytes);

  const RankTable& ranks_;
  HugeArray<Token> tokens_;  // by rank
  HashIndex<Rank> pairs_;    // by left << kPairBits | right: the token they merge into
  // The prefix tree of the reachable tokens: a node that spells one has its
  // rank as number, other nodes count up from ranks.size(). One byte deep
  // are the bytes; two deep, nodes by (first << 8 | second); three to seven
  // deep, by their bytes and length; deeper, by parent node << 8 | byte.
  std::vector<uint32_t> second_;
  HashIndex<Prefix> packed_;
  HashIndex<uint32_t> deeper_;
};

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_MERGE_RULES_H_
