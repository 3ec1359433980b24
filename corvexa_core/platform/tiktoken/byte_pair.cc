#include "corvexa_core/platform/tiktoken/internal/byte_pair.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

namespace corvexa_core::tiktoken {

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

// The ranks of a long piece's pairs by position, and the minima of blocks of
// 16 of them, level over level up to one value: the lowest rank is on top,
// its leftmost position a few block scans down, and a change is carried up
// only as far as it changes a minimum.
class MinTree {
 public:
  static constexpr int kShift = 4;
  static constexpr size_t kBlock = size_t{1} << kShift;

  // n leaves, set to leaf(i); n > 1.
  template <typename Leaf>
  void build(size_t n, Leaf leaf) {
    offsets_.clear();
    size_t total = 0;
    for (size_t size = n;; size = (size + kBlock - 1) >> kShift) {
      offsets_.push_back(total);
      total += round_up(size);
      if (size == 1) break;
    }
    values_.assign(total, kNoRank);
    for (size_t i = 0; i < n; ++i) values_[i] = leaf(i);
    for (size_t k = 1, size = n; k < offsets_.size(); ++k) {
      size = (size + kBlock - 1) >> kShift;
      for (size_t j = 0; j < size; ++j) {
        values_[offsets_[k] + j] = block_min(values_.data() + offsets_[k - 1] + (j << kShift));
      }
    }
  }

  Rank min() const { return values_[offsets_.back()]; }

  // The leftmost position that holds min().
  size_t leftmost_min() const {
    const Rank m = min();
    size_t i = 0;
    for (size_t k = offsets_.size() - 1; k-- > 0;) {
      const Rank* block = values_.data() + offsets_[k] + (i << kShift);
      size_t j = 0;
      while (block[j] != m) ++j;
      i = (i << kShift) + j;
    }
    return i;
  }

  void set(size_t i, Rank value) {
    for (size_t k = 0;; ++k) {
      Rank* level = values_.data() + offsets_[k];
      const Rank old = level[i];
      if (old == value) return;
      level[i] = value;
      if (k + 1 == offsets_.size()) return;
      const size_t j = i >> kShift;
      const Rank parent = values_[offsets_[k + 1] + j];
      if (value < parent) {
        // the block's new minimum
      } else if (old == parent) {
        value = block_min(level + (j << kShift));
      } else {
        return;
      }
      i = j;
    }
  }

 private:
  static size_t round_up(size_t n) { return (n + kBlock - 1) & ~(kBlock - 1); }

  static Rank block_min(const Rank* block) {
    Rank m = kNoRank;
    for (size_t j = 0; j < kBlock; ++j) m = block[j] < m ? block[j] : m;
    return m;
  }

  std::vector<Rank> values_;     // the levels, leaves first, each padded to whole blocks
  std::vector<size_t> offsets_;  // where each level starts in values_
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

void tree_merge(std::string_view piece, const RankTable& ranks, LongMerge& state,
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
    if (left > 0) {
      const size_t before = left - previous[left];
      pairs.set(before, ranks.find(piece.substr(before, after - before)));
    }
  }
  for (size_t part = 0; part < n; part += length[part]) {
    out.push_back(length[part] == 1 ? ranks.byte_rank(static_cast<unsigned char>(piece[part]))
                                    : ranks.find(piece.substr(part, length[part])));
  }
}

}  // namespace

void byte_pair_encode(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out,
                      const MergeRules* rules) {
  if (piece.empty()) return;
  if (const Rank whole = ranks.find(piece); whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  if (piece.size() <= kScanLimit) {
    merge_by_scan(piece, ranks, out);
  } else if (piece.size() > kRulesFrom && rules != nullptr && rules->encode(piece, out)) {
    // done
  } else if (piece.size() <= LongMerge::kKeepLimit) {
    thread_local LongMerge state;
    tree_merge(piece, ranks, state, out);
  } else {
    LongMerge state;
    tree_merge(piece, ranks, state, out);
  }
}

namespace internal {

void merge_by_tree(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  LongMerge state;
  tree_merge(piece, ranks, state, out);
}

}  // namespace internal

}  // namespace corvexa_core::tiktoken
