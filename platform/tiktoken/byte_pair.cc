#include "platform/tiktoken/byte_pair.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace tiktoken {

namespace {

// Pieces up to this many bytes take the scan merge, longer ones the heap.
constexpr size_t kScanLimit = 256;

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

// A linked list of parts and a heap of candidate pairs with lazy deletion:
// O(n log n) for long pieces.
void merge_by_heap(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out) {
  const uint32_t n = static_cast<uint32_t>(piece.size());
  constexpr uint32_t kNone = UINT32_MAX;
  // Parts are named by their first byte; only live parts are linked.
  std::vector<uint32_t> next(n), prev(n);
  std::vector<Rank> token(n), pair(n);
  // Candidates ordered by rank, then position: (rank << 32) | part.
  std::vector<uint64_t> heap;
  heap.reserve(2 * static_cast<size_t>(n));
  auto set_pair = [&](uint32_t part) {
    const uint32_t right = next[part];
    if (right == kNone) {
      pair[part] = kNoRank;
      return;
    }
    const uint32_t end = next[right] == kNone ? n : next[right];
    pair[part] = ranks.find(piece.substr(part, end - part));
    if (pair[part] != kNoRank) {
      heap.push_back(static_cast<uint64_t>(pair[part]) << 32 | part);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : kNone;
    prev[i] = i > 0 ? i - 1 : kNone;
    token[i] = ranks.byte_rank(static_cast<unsigned char>(piece[i]));
  }
  for (uint32_t i = 0; i < n; ++i) set_pair(i);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const uint64_t top = heap.back();
    heap.pop_back();
    const Rank rank = static_cast<Rank>(top >> 32);
    const uint32_t part = static_cast<uint32_t>(top);
    // Stale unless the part still forms a pair of this rank; a removed part
    // keeps kNoRank. An equal entry left from before stands for the same pair.
    if (pair[part] != rank) continue;
    const uint32_t right = next[part];
    token[part] = rank;
    next[part] = next[right];
    if (next[right] != kNone) prev[next[right]] = part;
    pair[right] = kNoRank;
    set_pair(part);
    if (prev[part] != kNone) set_pair(prev[part]);
  }
  for (uint32_t part = 0; part != kNone; part = next[part]) out.push_back(token[part]);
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
  } else {
    merge_by_heap(piece, ranks, out);
  }
}

}  // namespace tiktoken
