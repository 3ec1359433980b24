// The mergeable ranks of an encoding: token bytes to rank, as a flat hash
// table over one arena of token bytes.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_RANK_TABLE_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_RANK_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace corvexa_core::tiktoken {

// Returned by RankTable::find for bytes that are no token.
inline constexpr Rank kNoRank = UINT32_MAX;
// The longest token RankTable::parse accepts, in bytes.
inline constexpr size_t kMaxTokenSize = 65535;

class RankTable {
 public:
  // Parses .tiktoken text: one "<base64 token> <rank>\n" line per token, ranks
  // 0, 1, 2, ... in order, every single byte a token, none longer than
  // kMaxTokenSize. Throws
  // std::runtime_error naming the line on malformed input.
  static RankTable parse(std::string_view tiktoken_text);

  RankTable(RankTable&&) = default;
  RankTable& operator=(RankTable&&) = default;

  // The rank of the token `bytes`, or kNoRank.
  Rank find(std::string_view bytes) const {
    if (bytes.size() == 2) {
      return pair_ranks_[static_cast<unsigned char>(bytes[0]) << 8 |
                         static_cast<unsigned char>(bytes[1])];
    }
    return find_hashed(bytes);
  }
  // The rank of the one-byte token `byte`.
  Rank byte_rank(unsigned char byte) const { return byte_ranks_[byte]; }
  // The bytes of the token of rank `rank` (rank < size()).
  std::string_view token(Rank rank) const {
    return std::string_view(bytes_.data() + offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
  }
  size_t size() const { return offsets_.size() - 1; }

 private:
  // A slot holds a rank in its low kRankBits and the top 8 bits of the
  // token's hash above them; kEmpty marks a free slot.
  static constexpr int kRankBits = 24;
  static constexpr uint32_t kRankMask = (1u << kRankBits) - 1;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  RankTable() = default;
  static uint64_t hash(std::string_view bytes);
  // Equal bytes, for the short lengths of tokens.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    uint64_t x, y, u, v;
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      std::memcpy(&u, a + n - 8, 8);
      std::memcpy(&v, b + n - 8, 8);
      return ((x ^ y) | (u ^ v)) == 0;
    }
    if (n >= 4) {
      uint32_t x4, y4, u4, v4;
      std::memcpy(&x4, a, 4);
      std::memcpy(&y4, b, 4);
      std::memcpy(&u4, a + n - 4, 4);
      std::memcpy(&v4, b + n - 4, 4);
      return ((x4 ^ y4) | (u4 ^ v4)) == 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  Rank find_hashed(std::string_view bytes) const {
    const uint64_t h = hash(bytes);
    const uint32_t tag = static_cast<uint32_t>(h >> 56) << kRankBits;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const uint32_t slot = slots_[i];
      if (slot == kEmpty) return kNoRank;
      const Rank rank = slot & kRankMask;
      if ((slot & ~kRankMask) == tag && offsets_[rank + 1] - offsets_[rank] == bytes.size() &&
          same_bytes(bytes_.data() + offsets_[rank], bytes.data(), bytes.size())) {
        return rank;
      }
    }
  }
  void build_index();

  std::string bytes_;              // every token's bytes, in rank order
  std::vector<uint32_t> offsets_;  // token r is bytes_[offsets_[r], offsets_[r + 1])
  std::vector<uint32_t> slots_;    // open addressing, linear probing
  size_t mask_ = 0;
  std::array<Rank, 256> byte_ranks_{};
  std::vector<Rank> pair_ranks_;  // of every two bytes, by (first << 8 | second)
};

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_RANK_TABLE_H_
