// Cutting text into the pieces that byte-pair merging works on, by the rules
// of each encoding's split pattern, with the character classes of
// unicode_class.h. Linear in the text: every byte is looked at a bounded
// number of times.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SPLIT_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SPLIT_H_

#include <cstddef>
#include <string_view>

namespace corvexa_core::tiktoken {

enum class SplitRule {
  // (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
  //  ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
  kCl100k,
  // [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|...|'d)?|
  // [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|...|'d)?|
  // \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
  kO200k,
};

// The end of the piece that starts at byte `from`: the leftmost-first match
// of the rule's pattern there, \s being Unicode White_Space. `text` must be
// valid UTF-8 and `from` < text.size() a code point boundary. Every code
// point starts some piece, so pieces tile the text.
size_t piece_end(SplitRule rule, std::string_view text, size_t from);

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SPLIT_H_
