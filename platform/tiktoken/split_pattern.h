// The regular expression that cuts text into pieces before byte-pair merging,
// compiled with PCRE2 (JIT when available) in UTF and Unicode-property mode.
#ifndef PLATFORM_TIKTOKEN_SPLIT_PATTERN_H_
#define PLATFORM_TIKTOKEN_SPLIT_PATTERN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tiktoken {

class SplitPattern {
 public:
  // Compiles `pattern`, the split pattern as the reference tokenizer writes
  // it. Throws std::runtime_error when PCRE2 refuses it.
  explicit SplitPattern(std::string_view pattern);
  ~SplitPattern();
  SplitPattern(const SplitPattern&) = delete;
  SplitPattern& operator=(const SplitPattern&) = delete;

  // Finds the next piece of `text` at or after byte `from`: true with the
  // piece's byte range in [*begin, *end), false when none is left. `text`
  // must be valid UTF-8 and `from` a code point boundary. Safe to call from
  // several threads at once.
  bool next(std::string_view text, size_t from, size_t* begin, size_t* end) const;

  // The pattern as compiled: `\s` and `\S` spelled out as the Unicode
  // White_Space set, which the reference's regex engine uses; PCRE2's `\s`
  // also takes U+180E, a format character since Unicode 6.3.
  static std::string translate(std::string_view pattern);

 private:
  void* code_;  // pcre2_code_8
  bool jit_;
};

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_SPLIT_PATTERN_H_
