// A fixed-size array that the kernel may back with huge pages: for tables
// read at random all over, where with small pages nearly every access would
// also miss the address cache.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HUGE_ARRAY_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HUGE_ARRAY_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace corvexa_core::tiktoken {

// n uninitialized T (trivial types only); empty when default-built.
template <typename T>
class HugeArray {
  static_assert(std::is_trivial_v<T>);

 public:
  HugeArray() = default;
  explicit HugeArray(size_t n) : size_(n) {
    const size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    if (bytes == 0) return;
    data_ = static_cast<T*>(std::aligned_alloc(kHuge, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(data_, bytes, MADV_HUGEPAGE);
#endif
  }
  HugeArray(HugeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  HugeArray& operator=(HugeArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~HugeArray() { std::free(data_); }

  T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_HUGE_ARRAY_H_
