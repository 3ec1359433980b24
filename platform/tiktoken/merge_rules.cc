#include "platform/tiktoken/merge_rules.h"

#include <algorithm>

namespace tiktoken {

namespace {

// Node numbers stay below 2^24 - 1, so that node << 8 | byte fits in 32 bits
// and is never a free slot's key.
constexpr uint32_t kMaxNodes = (uint32_t{1} << 24) - 1;

// Bits of a hash table that keeps `count` entries at most 3/4 full.
int table_bits(size_t count) {
  int bits = 4;
  while ((size_t{3} << bits) / 4 < count) ++bits;
  return bits;
}

uint64_t mix(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }

// The ranks of `ranks` in the order of their bytes, so that a token comes
// right before the tokens it is a prefix of.
std::vector<Rank> in_byte_order(const RankTable& ranks) {
  std::vector<Rank> order(ranks.size());
  for (Rank token = 0; token < order.size(); ++token) order[token] = token;
  std::sort(order.begin(), order.end(),
            [&](Rank a, Rank b) { return ranks.token(a) < ranks.token(b); });
  return order;
}

size_t shared_prefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// By rank: the longest token that is a proper prefix of it, or kNoRank.
std::vector<Rank> longest_prefixes(const RankTable& ranks, const std::vector<Rank>& by_bytes) {
  std::vector<Rank> prefix(ranks.size(), kNoRank);
  std::vector<Rank> path;  // the tokens that the current one extends, shortest first
  std::string_view previous;
  for (const Rank token : by_bytes) {
    const std::string_view bytes = ranks.token(token);
    while (!path.empty() && ranks.token(path.back()).size() > shared_prefix(bytes, previous)) {
      path.pop_back();
    }
    if (!path.empty()) prefix[token] = path.back();
    path.push_back(token);
    previous = bytes;
  }
  return prefix;
}

}  // namespace

std::unique_ptr<MergeRules> MergeRules::derive(const RankTable& ranks) {
  const Rank count = static_cast<Rank>(ranks.size());
  if (count >= Rank{1} << kPairBits) return nullptr;
  std::unique_ptr<MergeRules> rules(new MergeRules(ranks));
  const std::vector<Rank> by_bytes = in_byte_order(ranks);
  const std::vector<Rank> prefix = longest_prefixes(ranks, by_bytes);
  rules->last_merge_.assign(count, Merge{kNoRank, kNoRank});
  rules->length_.resize(count);
  const int bits = table_bits(count);
  rules->pairs_ = HugeArray<uint64_t>(size_t{1} << bits);
  for (size_t i = 0; i < rules->pairs_.size(); ++i) rules->pairs_[i] = 0;
  rules->pair_mask_ = (uint64_t{1} << bits) - 1;

  // In rank order, each token's last merge: of the ways to cut it into two
  // reachable tokens of lower rank, the one whose halves merging leaves
  // alone. A token without one is never made by merging. This relies on
  // what trained ranks have: a merge makes a token ranked after its parts.
  for (Rank token = 0; token < count; ++token) {
    const std::string_view bytes = ranks.token(token);
    rules->length_[token] = static_cast<uint16_t>(bytes.size());
    if (bytes.size() == 1) {
      rules->last_merge_[token] = Merge{token, token};
      continue;
    }
    for (Rank left = prefix[token]; left != kNoRank; left = prefix[left]) {
      if (left > token || !rules->reachable(left)) continue;
      const Rank right = ranks.find(bytes.substr(ranks.token(left).size()));
      if (right > token || !rules->reachable(right)) continue;  // kNoRank too
      if (rules->compatible(left, right)) {
        rules->last_merge_[token] = Merge{left, right};
        rules->add_pair(left, right, token);
        break;
      }
    }
  }
  rules->shorter_.assign(count, kNoRank);
  for (Rank token = 0; token < count; ++token) {
    Rank shorter = prefix[token];
    while (shorter != kNoRank && !rules->reachable(shorter)) shorter = prefix[shorter];
    rules->shorter_[token] = shorter;
  }
  if (!rules->build_tree(by_bytes)) return nullptr;
  return rules;
}

Rank MergeRules::merged(Rank left, Rank right) const {
  const uint64_t key = uint64_t{left} << kPairBits | right;
  for (uint64_t i = mix(key) >> 32 & pair_mask_;; i = (i + 1) & pair_mask_) {
    const uint64_t slot = pairs_[i];
    if (slot == 0) return kNoRank;
    if (slot >> kPairBits == key) return static_cast<Rank>(slot & ((1u << kPairBits) - 1));
  }
}

void MergeRules::add_pair(Rank left, Rank right, Rank merged) {
  const uint64_t key = uint64_t{left} << kPairBits | right;
  uint64_t i = mix(key) >> 32 & pair_mask_;
  while (pairs_[i] != 0) i = (i + 1) & pair_mask_;
  pairs_[i] = key << kPairBits | merged;  // merged > 0: never 0
}

// Walks back through the merges that built the two tokens, latest first,
// along the bytes where they meet. Each step is a moment at which the last
// part of `left` and the first part of `right` stood side by side until the
// merge just undone; if they form a token that merging would have taken
// before that merge, the two tokens cannot both survive. Of equal ranks the
// leftmost pair merges first, so a pair across the boundary loses a tie to
// the left token's own merge and wins one against the right token's.
bool MergeRules::compatible(Rank left, Rank right) const {
  Rank limit = kNoRank;  // the two final tokens must not merge at all
  for (;;) {
    const Rank across = merged(left, right);
    if (across != kNoRank && across < limit) return false;
    const bool left_is_byte = is_byte(left);
    const bool right_is_byte = is_byte(right);
    if (left_is_byte && right_is_byte) return true;
    if (right_is_byte || (!left_is_byte && left > right)) {
      limit = left;
      left = last_merge_[left].right;
    } else {
      limit = right + 1;
      right = last_merge_[right].left;
    }
  }
}

uint32_t MergeRules::child(uint32_t node, unsigned char byte) const {
  const uint32_t key = node << 8 | byte;
  for (uint32_t i = static_cast<uint32_t>(mix(key) >> 32) & edge_mask_;;
       i = (i + 1) & edge_mask_) {
    const Edge& slot = edges_[i];
    if (slot.key == key) return slot.child;
    if (slot.key == kNoNode) return kNoNode;
  }
}

bool MergeRules::build_tree(const std::vector<Rank>& by_bytes) {
  const Rank count = static_cast<Rank>(ranks_.size());
  second_.assign(size_t{1} << 16, kNoNode);
  std::vector<Edge> edges;
  std::vector<uint32_t> path;  // path[d] spells the first d + 1 bytes of the current token
  uint32_t next_node = count;
  std::string_view previous;
  for (const Rank token : by_bytes) {
    if (!reachable(token)) continue;
    const std::string_view bytes = ranks_.token(token);
    const size_t shared = shared_prefix(bytes, previous);
    path.resize(shared);
    // Nodes between the shared ones and the token's own spell no reachable
    // token: such a token would have come between the two.
    for (size_t d = shared; d < bytes.size(); ++d) {
      uint32_t node = token;
      if (d == 0) {
        node = ranks_.byte_rank(static_cast<unsigned char>(bytes[0]));
      } else if (d + 1 < bytes.size()) {
        if (next_node == kMaxNodes) return false;
        node = next_node++;
      }
      const unsigned char byte = static_cast<unsigned char>(bytes[d]);
      if (d == 1) {
        second_[static_cast<unsigned char>(bytes[0]) << 8 | byte] = node;
      } else if (d > 1) {
        edges.push_back(Edge{path[d - 1] << 8 | byte, node});
      }
      path.push_back(node);
    }
    previous = bytes;
  }
  const int bits = table_bits(edges.size());
  edges_ = HugeArray<Edge>(size_t{1} << bits);
  for (size_t i = 0; i < edges_.size(); ++i) edges_[i] = Edge{kNoNode, 0};
  edge_mask_ = (uint32_t{1} << bits) - 1;
  for (const Edge& edge : edges) {
    uint32_t i = static_cast<uint32_t>(mix(edge.key) >> 32) & edge_mask_;
    while (edges_[i].key != kNoNode) i = (i + 1) & edge_mask_;
    edges_[i] = edge;
  }
  return true;
}

Rank MergeRules::longest_token(std::string_view text) const {
  const Rank count = static_cast<Rank>(ranks_.size());
  Rank best = ranks_.byte_rank(static_cast<unsigned char>(text[0]));
  if (text.size() < 2) return best;
  uint32_t node = second_[static_cast<unsigned char>(text[0]) << 8 |
                          static_cast<unsigned char>(text[1])];
  for (size_t i = 2; node != kNoNode; ++i) {
    if (node < count) best = node;
    if (i == text.size()) break;
    node = child(node, static_cast<unsigned char>(text[i]));
  }
  return best;
}

// Takes the longest token at each position that is compatible with the one
// before it; where nothing fits, the position is marked as leading nowhere
// and the token before it is replaced by its next shorter prefix. Each
// position is given up at most once, so the work is linear in the piece.
bool MergeRules::encode(std::string_view piece, std::vector<Rank>& out) const {
  const size_t n = piece.size();
  const size_t base = out.size();
  std::vector<uint64_t> dead(n / 64 + 1, 0);  // positions no cover of the rest starts at
  auto is_dead = [&](size_t at) { return (dead[at >> 6] >> (at & 63) & 1) != 0; };
  size_t at = 0;
  Rank candidate = longest_token(piece);
  for (;;) {
    const size_t end = at + length_[candidate];
    if (!is_dead(end) && (out.size() == base || compatible(out.back(), candidate))) {
      out.push_back(candidate);
      at = end;
      if (at == n) return true;
      candidate = longest_token(piece.substr(at));
      continue;
    }
    Rank next = shorter_[candidate];
    while (next == kNoRank) {
      dead[at >> 6] |= uint64_t{1} << (at & 63);
      if (out.size() == base) return false;  // out is as it was
      const Rank last = out.back();
      out.pop_back();
      at -= length_[last];
      next = shorter_[last];
    }
    candidate = next;
  }
}

}  // namespace tiktoken
