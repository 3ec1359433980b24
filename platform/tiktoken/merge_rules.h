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

#include "platform/tiktoken/huge_array.h"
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
  bool reachable(Rank token) const { return last_merge_[token].left != kNoRank; }

 private:
  struct Merge {
    Rank left, right;  // a single byte is its own left and right; kNoRank if unreachable
  };
  struct Edge {
    uint32_t key;  // node << 8 | byte, or kNoNode for a free slot
    uint32_t child;
  };
  static constexpr int kPairBits = 21;  // bits of each rank in a pair slot
  static constexpr uint32_t kNoNode = UINT32_MAX;

  explicit MergeRules(const RankTable& ranks) : ranks_(ranks) {}

  bool is_byte(Rank token) const { return last_merge_[token].left == token; }
  // The token that `left` and `right` merge into, or kNoRank.
  Rank merged(Rank left, Rank right) const;
  void add_pair(Rank left, Rank right, Rank merged);
  // The node one `byte` below `node` (two bytes deep or more), or kNoNode.
  uint32_t child(uint32_t node, unsigned char byte) const;
  // The longest reachable token that `text` (not empty) starts with.
  Rank longest_token(std::string_view text) const;
  bool build_tree(const std::vector<Rank>& by_bytes);

  const RankTable& ranks_;
  std::vector<Merge> last_merge_;  // by rank
  std::vector<uint16_t> length_;   // by rank, in bytes
  std::vector<Rank> shorter_;      // by rank: the longest reachable proper prefix, or kNoRank
  // Pair slots, left << 42 | right << 21 | merged, 0 when free; open
  // addressing, linear probing.
  HugeArray<uint64_t> pairs_;
  uint64_t pair_mask_ = 0;
  // The prefix tree of the reachable tokens: a node that spells one has its
  // rank as number, other nodes count up from ranks.size(). The nodes one
  // byte deep are the bytes, two bytes deep by (first << 8 | second).
  std::vector<uint32_t> second_;
  HugeArray<Edge> edges_;  // deeper edges, open addressing, linear probing
  uint32_t edge_mask_ = 0;
};

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_MERGE_RULES_H_
