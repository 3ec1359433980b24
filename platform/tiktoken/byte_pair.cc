#include "platform/tiktoken/byte_pair.h"

#include <algorithm>
#include <cstdint>

namespace tiktoken {

namespace {

// Pieces up to this many bytes take the scan merge, longer ones the tree.
constexpr size_t kScanLimit = 64;

// Rescans for the lowest pair after every merge: quadratic, but tight for
// the short pieces that make up nearly all text.
void merge_by_scan(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  struct Part {
    uint32_t start;  // first byte of this part
    Rank pair;       // rank of this part joined with the next, or kNoRank
    Rank token;      // rank of this part
  };
  const size_t n = piece.size();
  Part parts[kScanLimit + 1];
  for (size_t i = 0; i < n; ++i) {
    parts[i].start = static_cast<uint32_t>(i);
    parts[i].token = ranks.byte_rank(static_cast<unsigned char>(piece[i]));
    parts[i].pair = i + 1 < n ? ranks.find(piece.substr(i, 2)) : kNoRank;
  }
  parts[n] = Part{static_cast<uint32_t>(n), kNoRank, kNoRank};
  size_t count = n;  // parts in use, not counting the end marker parts[count]

  // Rank of parts[i] joined with parts[i + 1], once those are adjacent.
  auto pair_rank = [&](size_t i) {
    if (i + 2 > count) return kNoRank;
    return ranks.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (;;) {
    size_t best = 0;
    Rank best_rank = kNoRank;
    for (size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].pair < best_rank) {
        best_rank = parts[i].pair;
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    parts[best].token = best_rank;
    std::copy(parts + best + 2, parts + count + 1, parts + best + 1);
    --count;
    parts[best].pair = pair_rank(best);
    if (best > 0) parts[best - 1].pair = pair_rank(best - 1);
  }
  for (size_t i = 0; i < count; ++i) out.push_back(parts[i].token);
}

// The ranks of a long piece's pairs by position, with the minimum of every
// block of 16 and where it is, level over level up to one node: the lowest
// rank and its leftmost position are read off the top node, and a change is
// carried up by a few block scans.
class MinTree {
 public:
  static constexpr int kShift = 4;
  static constexpr size_t kBlock = size_t{1} << kShift;

  // n leaves, set to leaf(i); n > 1.
  template <typename Leaf>
  void build(size_t n, Leaf leaf) {
    leaves_.assign(round_up(n), kNoRank);
    for (size_t i = 0; i < n; ++i) leaves_[i] = leaf(i);
    offsets_.clear();
    size_t total = 0;
    for (size_t size = n; size > 1;) {
      size = (size + kBlock - 1) >> kShift;
      offsets_.push_back(total);
      total += round_up(size);
    }
    offsets_.push_back(total);
    nodes_.assign(total, Node{kNoRank, 0});
    for (size_t k = 0, size = n; k + 1 < offsets_.size(); ++k) {
      size = (size + kBlock - 1) >> kShift;
      for (size_t j = 0; j < size; ++j) nodes_[offsets_[k] + j] = summarize(k, j);
    }
  }

  Rank min() const { return top().value; }
  // The leftmost position that holds min().
  size_t leftmost_min() const { return top().position; }

  Rank get(size_t i) const { return leaves_[i]; }
  // Sets one leaf; refresh() must cover it before the next min().
  void set(size_t i, Rank value) { leaves_[i] = value; }
  // Recomputes the nodes above leaves first..last.
  void refresh(size_t first, size_t last) {
    for (size_t k = 0; k + 1 < offsets_.size(); ++k) {
      first >>= kShift;
      last >>= kShift;
      bool changed = false;
      for (size_t j = first; j <= last; ++j) {
        const Node node = summarize(k, j);
        Node& slot = nodes_[offsets_[k] + j];
        if (node.value != slot.value || node.position != slot.position) {
          slot = node;
          changed = true;
        }
      }
      if (!changed) return;
    }
  }

 private:
  struct Node {
    Rank value;
    uint32_t position;  // of the leftmost leaf below that holds value
  };

  static size_t round_up(size_t n) { return (n + kBlock - 1) & ~(kBlock - 1); }
  const Node& top() const { return nodes_[offsets_[offsets_.size() - 2]]; }

  // Node j of level k (level 0 sits right above the leaves).
  Node summarize(size_t k, size_t j) const {
    Node best{kNoRank, 0};
    if (k == 0) {
      const Rank* block = leaves_.data() + (j << kShift);
      for (size_t i = 0; i < kBlock; ++i) {
        if (block[i] < best.value) best = Node{block[i], static_cast<uint32_t>((j << kShift) + i)};
      }
    } else {
      const Node* block = nodes_.data() + offsets_[k - 1] + (j << kShift);
      for (size_t i = 0; i < kBlock; ++i) {
        if (block[i].value < best.value) best = block[i];
      }
    }
    return best;
  }

  std::vector<Rank> leaves_;
  std::vector<Node> nodes_;      // the levels above the leaves, lowest first
  std::vector<size_t> offsets_;  // where each level starts in nodes_, then the end
};

// The merge state of a long piece: the rank of each part's pair with its
// successor in a MinTree, and part lengths to walk between parts. About 8
// bytes per byte of the piece; reused by the thread for pieces up to
// kKeepLimit bytes.
struct LongMerge {
  static constexpr size_t kKeepLimit = size_t{1} << 16;
  MinTree pairs;                   // by part start; kNoRank for no pair or no part
  std::vector<uint16_t> length;    // of the part starting here, 0 inside a part
  std::vector<uint16_t> previous;  // of the part ending right before here
};

void merge_by_tree(std::string_view piece, const RankTable& ranks, LongMerge& state,
                   std::vector<Rank>& out) {
  const size_t n = piece.size();
  MinTree& pairs = state.pairs;
  std::vector<uint16_t>& length = state.length;
  std::vector<uint16_t>& previous = state.previous;
  length.assign(n, 1);
  previous.assign(n, 1);
  pairs.build(n, [&](size_t i) { return i + 1 < n ? ranks.find(piece.substr(i, 2)) : kNoRank; });
  while (pairs.min() != kNoRank) {
    const size_t left = pairs.leftmost_min();
    const size_t right = left + length[left];
    const size_t after = right + length[right];  // the part after the merged one, or n
    // The merged part is a token: at most kMaxTokenSize bytes.
    length[left] = static_cast<uint16_t>(length[left] + length[right]);
    length[right] = 0;
    pairs.set(right, kNoRank);
    if (after < n) {
      previous[after] = length[left];
      pairs.set(left, ranks.find(piece.substr(left, after + length[after] - left)));
    } else {
      pairs.set(left, kNoRank);
    }
    size_t first = left;
    if (left > 0) {
      first = left - previous[left];
      pairs.set(first, ranks.find(piece.substr(first, after - first)));
    }
    pairs.refresh(first, right);
  }
  for (size_t part = 0; part < n; part += length[part]) {
    out.push_back(length[part] == 1 ? ranks.byte_rank(static_cast<unsigned char>(piece[part]))
                                    : ranks.find(piece.substr(part, length[part])));
  }
}

}  // namespace

void byte_pair_encode(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  if (piece.empty()) return;
  if (const Rank whole = ranks.find(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  if (piece.size() <= kScanLimit) {
    merge_by_scan(piece, ranks, out);
  } else if (piece.size() <= LongMerge::kKeepLimit) {
    thread_local LongMerge state;
    merge_by_tree(piece, ranks, state, out);
  } else {
    LongMerge state;
    merge_by_tree(piece, ranks, state, out);
  }
}

}  // namespace tiktoken
