// A fixed map from 64-bit keys to small values, built once: open addressing
// on huge pages, with a bit per key hash in front so that most keys that are
// not there are turned away from a table small enough to stay in cache.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HASH_INDEX_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/huge_array.h"

namespace corvexa_core::tiktoken {

template <typename Value>
class HashIndex {
 public:
  struct Entry {
    uint64_t key;  // never kFree
    Value value;
  };
  static constexpr uint64_t kFree = UINT64_MAX;

  HashIndex() = default;
  // Room for `capacity` entries.
  explicit HashIndex(size_t capacity) {
    int bits = 4;
    while ((size_t{3} << bits) / 4 < capacity) ++bits;  // at most 3/4 full
    slots_ = HugeArray<Entry>(size_t{1} << bits);
    mask_ = (uint64_t{1} << bits) - 1;
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i] = Entry{kFree, Value{}};
    while (filter_bits_ < kMaxFilterBits && (uint64_t{1} << filter_bits_) < 8 * capacity) {
      ++filter_bits_;
    }
    filter_.assign(size_t{1} << (filter_bits_ - 6), 0);
  }
  // `entries` have distinct keys.
  explicit HashIndex(const std::vector<Entry>& entries) : HashIndex(entries.size()) {
    for (const Entry& entry : entries) insert(entry);
  }

  // Adds an entry whose key is not in the map yet, within the capacity.
  void insert(const Entry& entry) {
    const uint64_t h = mix(entry.key);
    const uint64_t bit = h >> (64 - filter_bits_);
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    uint64_t i = h >> 20 & mask_;
    while (slots_[i].key != kFree) i = (i + 1) & mask_;
    slots_[i] = entry;
  }

  // False only for keys that are not in the map.
  bool may_hold(uint64_t key) const {
    const uint64_t bit = mix(key) >> (64 - filter_bits_);
    return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  }

  // The value of `key`, or null.
  const Value* find(uint64_t key) const {
    const uint64_t h = mix(key);
    const uint64_t bit = h >> (64 - filter_bits_);
    if ((filter_[bit >> 6] >> (bit & 63) & 1) == 0) return nullptr;
    for (uint64_t i = h >> 20 & mask_;; i = (i + 1) & mask_) {
      const Entry& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == kFree) return nullptr;
    }
  }

 private:
  static constexpr int kMaxFilterBits = 21;  // 256 KiB
  static uint64_t mix(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }

  HugeArray<Entry> slots_;
  uint64_t mask_ = 0;
  std::vector<uint64_t> filter_;
  int filter_bits_ = 9;
};

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HASH_INDEX_H_
