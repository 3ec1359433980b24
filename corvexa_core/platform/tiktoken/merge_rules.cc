#include "corvexa_core/platform/tiktoken/internal/merge_rules.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvexa_core::tiktoken {

namespace {

// The ranks of `ranks` in the order of their bytes, so that a token comes
// right before the tokens it is a prefix of.
std::vector<Rank> in_byte_order(const RankTable& ranks) {
  // By the first eight bytes as a number first: most comparisons end there.
  struct Key {
    uint64_t head;
    Rank token;
  };
  std::vector<Key> keys(ranks.size());
  for (Rank token = 0; token < keys.size(); ++token) {
    const std::string_view bytes = ranks.token(token);
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = head << 8 | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0);
    }
    keys[token] = Key{head, token};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    return ranks.token(a.token) < ranks.token(b.token);
  });
  std::vector<Rank> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].token;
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

// The first eight bytes of `text`, zeros past its end, the first byte lowest.
uint64_t head_word(std::string_view text) {
  uint64_t word = 0;
  if (text.size() >= 8) {
    std::memcpy(&word, text.data(), 8);
  } else {
    std::memcpy(&word, text.data(), text.size());
  }
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The first `length` bytes (3 to 7) of the text whose head_word is `word`,
// and the length, as one key.
uint64_t packed(uint64_t word, size_t length) {
  return (word & ((uint64_t{1} << (8 * length)) - 1)) | uint64_t{length} << 56;
}

}  // namespace

std::unique_ptr<MergeRules> MergeRules::derive(const RankTable& ranks) {
  const Rank count = static_cast<Rank>(ranks.size());
  if (count >= Rank{1} << kPairBits) return nullptr;
  std::unique_ptr<MergeRules> rules(new MergeRules(ranks));
  const std::vector<Rank> by_bytes = in_byte_order(ranks);
  const std::vector<Rank> prefix = longest_prefixes(ranks, by_bytes);
  rules->tokens_ = HugeArray<Token>(count);

  // In rank order, each token's last merge: of the ways to cut it into two
  // tokens of lower rank, the one whose halves merging leaves alone.
  rules->pairs_ = HashIndex<Rank>(count);  // at most one pair per token
  for (Rank token = 0; token < count; ++token) {
    const std::string_view bytes = ranks.token(token);
    rules->derived_ = token;  // what merges of lower rank do is known
    Token& info = rules->tokens_[token];
    info = Token{kNoRank, kNoRank, prefix[token], static_cast<uint16_t>(bytes.size()),
                 static_cast<unsigned char>(bytes[0])};
    if (bytes.size() == 1) {
      info.left = info.right = token;
      continue;
    }
    for (Rank left = prefix[token]; left != kNoRank; left = prefix[left]) {
      if (left > token) continue;
      const Rank right = ranks.find(bytes.substr(ranks.token(left).size()));
      if (right > token) continue;  // kNoRank too
      if (rules->compatible(left, right)) {
        info.left = left;
        info.right = right;
        rules->pairs_.insert({uint64_t{left} << kPairBits | right, token});
        break;
      }
    }
    if (info.left == kNoRank) return nullptr;  // made by merges out of rank order
  }

  rules->derived_ = count;
  if (!rules->build_tree(by_bytes)) return nullptr;
  return rules;
}

Rank MergeRules::merged(Rank left, Rank right) const {
  // Two bytes merge into the two-byte token, from the rank table's own
  // table of those, which stays in cache.
  if (is_byte(left) && is_byte(right)) {
    const char bytes[2] = {static_cast<char>(tokens_[left].first),
                           static_cast<char>(tokens_[right].first)};
    const Rank token = ranks_.find(std::string_view(bytes, 2));
    return token < derived_ ? token : kNoRank;
  }
  const Rank* token = pairs_.find(uint64_t{left} << kPairBits | right);
  return token != nullptr ? *token : kNoRank;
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
      left = tokens_[left].right;
    } else {
      limit = right + 1;
      right = tokens_[right].left;
    }
  }
}

bool MergeRules::build_tree(const std::vector<Rank>& by_bytes) {
  const Rank count = static_cast<Rank>(ranks_.size());
  second_.assign(size_t{1} << 16, kNoNode);
  std::vector<HashIndex<Prefix>::Entry> packed_nodes;
  std::vector<HashIndex<uint32_t>::Entry> deeper_edges;
  struct Step {
    uint32_t node;
    Rank longest;  // as in Prefix
  };
  std::vector<Step> path;  // path[d]: the node of the first d + 1 bytes of the current token
  uint32_t next_node = count;
  std::string_view previous;
  for (const Rank token : by_bytes) {
    const std::string_view bytes = ranks_.token(token);
    const size_t shared = shared_prefix(bytes, previous);
    path.resize(shared);
    // Nodes between the shared ones and the token's own spell no token:
    // such a token would have come between the two.
    for (size_t d = shared; d < bytes.size(); ++d) {
      uint32_t node = token;
      if (d == 0) {
        node = ranks_.byte_rank(static_cast<unsigned char>(bytes[0]));
      } else if (d + 1 < bytes.size()) {
        if (next_node == kNoNode) return false;
        node = next_node++;
      }
      const Rank longest = node < count ? node : path[d - 1].longest;  // d = 0 is a byte
      const unsigned char byte = static_cast<unsigned char>(bytes[d]);
      if (d == 1) {
        second_[static_cast<unsigned char>(bytes[0]) << 8 | byte] = node;
      } else if (d < kPackedMax) {
        packed_nodes.push_back({packed(head_word(bytes), d + 1), Prefix{node, longest}});
      } else {
        deeper_edges.push_back({uint64_t{path[d - 1].node} << 8 | byte, node});
      }
      path.push_back(Step{node, longest});
    }
    previous = bytes;
  }
  packed_ = HashIndex<Prefix>(packed_nodes);
  deeper_ = HashIndex<uint32_t>(deeper_edges);
  return true;
}

Rank MergeRules::longest_token(std::string_view text) const {
  const Rank count = static_cast<Rank>(ranks_.size());
  const size_t n = text.size();
  Rank best = ranks_.byte_rank(static_cast<unsigned char>(text[0]));
  if (n < 2) return best;
  uint32_t node =
      second_[static_cast<unsigned char>(text[0]) << 8 | static_cast<unsigned char>(text[1])];
  if (node == kNoNode) return best;
  if (node < count) best = node;
  if (n < 3) return best;
  // Three to seven bytes: the filter tells, without the table, how deep the
  // nodes may go; then the deepest that is there answers for all of them.
  // All the filter's answers at once, without a branch on each: the nodes
  // go as deep as the answers are yes in a row.
  const uint64_t word = head_word(text);
  const size_t most = std::min(n, kPackedMax);
  unsigned yes = 0;
  for (size_t d = 3; d <= most; ++d) yes |= unsigned{packed_.may_hold(packed(word, d))} << (d - 3);
  size_t depth = 2 + static_cast<size_t>(std::countr_one(yes));
  const Prefix* deepest = nullptr;
  for (; depth > 2; --depth) {
    deepest = packed_.find(packed(word, depth));
    if (deepest != nullptr) break;
  }
  if (deepest == nullptr) return best;
  best = deepest->longest;
  if (depth < kPackedMax) return best;
  node = deepest->node;
  for (size_t i = kPackedMax; i < n; ++i) {
    const uint32_t* child = deeper_.find(uint64_t{node} << 8 | static_cast<unsigned char>(text[i]));
    if (child == nullptr) break;
    node = *child;
    if (node < count) best = node;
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
    const size_t end = at + tokens_[candidate].length;
    if (!is_dead(end) && (out.size() == base || compatible(out.back(), candidate))) {
      out.push_back(candidate);
      at = end;
      if (at == n) return true;
      candidate = longest_token(piece.substr(at));
      continue;
    }
    Rank next = tokens_[candidate].shorter;
    while (next == kNoRank) {
      dead[at >> 6] |= uint64_t{1} << (at & 63);
      if (out.size() == base) return false;  // out is as it was
      const Rank last = out.back();
      out.pop_back();
      at -= tokens_[last].length;
      next = tokens_[last].shorter;
    }
    candidate = next;
  }
}

}  // namespace corvexa_core::tiktoken
