#include "platform/tiktoken/byte_pair.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/tiktoken/huge_array.h"

namespace tiktoken {

namespace {

// Pieces up to this many bytes take the scan merge.
constexpr size_t kScanLimit = kLongPiece;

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

// Pieces longer than this merge in sweeps; up to it, over the tree, whose
// memory is all per byte (the sweeps' bucket table is per rank).
constexpr size_t kSweepFrom = size_t{1} << 20;

// Lists of part positions, one per rank, in chunks from a shared pool: a
// list's chunks go back to the pool as it is read, so the lists hold about as
// much memory as they hold entries. Position is uint32_t, or uint64_t for
// pieces of 4 GiB and more.
template <typename Position>
class Buckets {
 public:
  explicit Buckets(size_t ranks) : lists_(ranks) {}

  bool empty(Rank rank) const { return lists_[rank].head == kNone; }

  void push(Rank rank, Position part) {
    List& list = lists_[rank];
    if (list.head == kNone) {
      list.head = list.tail = take_chunk();
      list.fill = 0;
      list.sorted = true;
    } else if (list.fill == kChunk) {
      const uint32_t chunk = take_chunk();
      link(list.tail) = chunk;
      list.tail = chunk;
      list.fill = 0;
    }
    if (list.fill > 0) {
      list.sorted = list.sorted && part >= entries(list.tail)[list.fill - 1];
    } else if (list.head != list.tail) {
      list.sorted = list.sorted && part >= list.last_of_full;
    }
    entries(list.tail)[list.fill++] = part;
    if (list.fill == kChunk) list.last_of_full = part;
  }

  // Empties the list of `rank`, calling visit(part, ahead) for its entries
  // in ascending order, `ahead` being an entry a few places later (or part)
  // to fetch early; `visit` may push to any list. An unsorted list is sorted
  // in `scratch` first.
  template <typename Visit>
  void drain(Rank rank, std::vector<Position>& scratch, Visit visit) {
    const List list = lists_[rank];
    lists_[rank] = List{};
    if (list.sorted) {
      for (uint32_t chunk = list.head; chunk != kNone;) {
        const size_t count = chunk == list.tail ? list.fill : kChunk;
        const Position* items = entries(chunk);
        for (size_t i = 0; i < count; ++i) {
          visit(items[i], items[i + kAhead < count ? i + kAhead : i]);
        }
        const uint32_t following = next(chunk);
        give_chunk(chunk);
        chunk = following;
      }
      return;
    }
    scratch.clear();
    for (uint32_t chunk = list.head; chunk != kNone;) {
      const size_t count = chunk == list.tail ? list.fill : kChunk;
      scratch.insert(scratch.end(), entries(chunk), entries(chunk) + count);
      const uint32_t following = next(chunk);
      give_chunk(chunk);
      chunk = following;
    }
    std::sort(scratch.begin(), scratch.end());
    for (size_t i = 0; i < scratch.size(); ++i) {
      visit(scratch[i], scratch[i + kAhead < scratch.size() ? i + kAhead : i]);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kAhead = 8;            // entries between a fetch and its use
  static constexpr size_t kChunk = 31;           // entries per chunk
  static constexpr size_t kSlabShift = 14;       // chunks per slab, log 2
  static constexpr size_t kStride = kChunk + 1;  // the link, then the entries

  struct List {
    uint32_t head = kNone, tail = kNone;
    uint32_t fill = 0;          // entries in the tail chunk
    Position last_of_full = 0;  // the last entry of the chunk before the tail
    bool sorted = true;
  };

  Position* chunk_data(uint32_t chunk) {
    return slabs_[chunk >> kSlabShift].get() + (chunk & ((1u << kSlabShift) - 1)) * kStride;
  }
  // A chunk's link to the next chunk of its list, or of the free list.
  Position& link(uint32_t chunk) { return chunk_data(chunk)[0]; }
  uint32_t next(uint32_t chunk) { return static_cast<uint32_t>(link(chunk)); }
  Position* entries(uint32_t chunk) { return chunk_data(chunk) + 1; }

  uint32_t take_chunk() {
    if (free_ == kNone) {
      const uint32_t first = static_cast<uint32_t>(slabs_.size() << kSlabShift);
      slabs_.emplace_back(new Position[(size_t{1} << kSlabShift) * kStride]);
      for (uint32_t i = 0; i < (1u << kSlabShift); ++i) {
        link(first + i) = i + 1 < (1u << kSlabShift) ? first + i + 1 : kNone;
      }
      free_ = first;
    }
    const uint32_t chunk = free_;
    free_ = next(chunk);
    link(chunk) = kNone;
    return chunk;
  }
  void give_chunk(uint32_t chunk) {
    link(chunk) = free_;
    free_ = chunk;
  }

  std::vector<List> lists_;
  std::vector<std::unique_ptr<Position[]>> slabs_;
  uint32_t free_ = kNone;
};

// The same merge order for very long pieces, rank by rank: the positions of
// each rank's pairs wait in that rank's bucket, and the lowest waiting rank
// is merged left to right in one pass, with the merges that each merge makes
// possible at the same rank done on the spot. A bucket entry is checked when
// taken: the pair at that position still has that rank exactly when it still
// spans the token's length. Touches memory mostly in order; 4 bytes per byte
// of the piece for part lengths plus about sizeof(Position) per waiting
// entry, and 16 per rank of the table.
template <typename Position>
class SweepMerge {
 public:
  SweepMerge(std::string_view piece, const RankTable& ranks)
      : piece_(piece), ranks_(ranks), n_(piece.size()), parts_(n_), buckets_(ranks.size()) {
    for (size_t i = 0; i < n_; ++i) parts_[i] = Part{1, 1};
  }

  void run(std::vector<Rank>& out) {
    for (size_t i = 0; i + 1 < n_; ++i) wait(ranks_.find(piece_.substr(i, 2)), i);
    std::vector<Position> scratch;
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      const Rank rank = queue_.back();
      queue_.pop_back();
      const size_t size = ranks_.token(rank).size();
      bool lower_waits = false;
      buckets_.drain(rank, scratch, [&](Position part, Position ahead) {
        __builtin_prefetch(&parts_[ahead]);
        __builtin_prefetch(piece_.data() + ahead);
        if (lower_waits) {
          // A lower rank turned up: it goes first, the rest of this rank waits.
          wait(rank, part);
        } else if (pair_size(part) == size) {
          lower_waits = !merge_at(part, rank);
        }
      });
    }
    for (size_t part = 0; part < n_; part += parts_[part].length) {
      out.push_back(parts_[part].length == 1
                        ? ranks_.byte_rank(static_cast<unsigned char>(piece_[part]))
                        : ranks_.find(piece_.substr(part, parts_[part].length)));
    }
  }

 private:
  // Bytes of the pair that starts at `part`, 0 when there is none.
  size_t pair_size(size_t part) const {
    if (parts_[part].length == 0) return 0;
    const size_t next = part + parts_[part].length;
    return next < n_ ? parts_[part].length + parts_[next].length : 0;
  }

  void wait(Rank rank, size_t part) {
    if (rank == kNoRank) return;
    if (buckets_.empty(rank)) {
      queue_.push_back(rank);
      std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    }
    buckets_.push(rank, static_cast<Position>(part));
  }

  // Merges the pair at `part`, of rank `rank`, then every pair of that rank
  // the merges leave beside it, leftmost first; new pairs of other ranks
  // wait. False when one of them ranks lower: then the pairs of `rank` left
  // beside it wait too.
  bool merge_at(size_t part, Rank rank) {
    for (;;) {
      const size_t right = part + parts_[part].length;
      const size_t after = right + parts_[right].length;
      // The merged part is a token: at most kMaxTokenSize bytes.
      parts_[part].length = static_cast<uint16_t>(parts_[part].length + parts_[right].length);
      parts_[right].length = 0;
      if (after < n_) parts_[after].previous = parts_[part].length;
      const size_t before = part > 0 ? part - parts_[part].previous : kNone;
      const Rank left_rank =
          before != kNone ? ranks_.find(piece_.substr(before, after - before)) : kNoRank;
      const Rank right_rank =
          after < n_ ? ranks_.find(piece_.substr(part, after + parts_[after].length - part))
                     : kNoRank;
      if (left_rank < rank || right_rank < rank) {
        wait(left_rank, before);
        wait(right_rank, part);
        return false;
      }
      if (left_rank == rank) {
        part = before;
        continue;
      }
      wait(left_rank, before);
      if (right_rank != rank) {
        wait(right_rank, part);
        return true;
      }
    }
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Both lengths of one position sit together, to be fetched together.
  struct Part {
    uint16_t length;    // of the part starting here, 0 inside a part
    uint16_t previous;  // of the part ending right before here
  };

  std::string_view piece_;
  const RankTable& ranks_;
  size_t n_;
  HugeArray<Part> parts_;
  Buckets<Position> buckets_;  // by rank: parts whose pair had it
  std::vector<Rank> queue_;    // min-heap of the ranks with a bucket
};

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
  } else if (rules != nullptr && rules->encode(piece, out)) {
    // done
  } else if (piece.size() <= LongMerge::kKeepLimit) {
    thread_local LongMerge state;
    tree_merge(piece, ranks, state, out);
  } else if (piece.size() <= kSweepFrom) {
    LongMerge state;
    tree_merge(piece, ranks, state, out);
  } else if (piece.size() <= UINT32_MAX) {
    SweepMerge<uint32_t>(piece, ranks).run(out);
  } else {
    SweepMerge<uint64_t>(piece, ranks).run(out);
  }
}

namespace internal {

void merge_by_tree(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  LongMerge state;
  tree_merge(piece, ranks, state, out);
}

void merge_by_sweeps(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  SweepMerge<uint32_t>(piece, ranks).run(out);
}

}  // namespace internal

}  // namespace tiktoken
