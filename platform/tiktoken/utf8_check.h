// Validation of UTF-8 text.
#ifndef PLATFORM_TIKTOKEN_UTF8_CHECK_H_
#define PLATFORM_TIKTOKEN_UTF8_CHECK_H_

#include <cstddef>
#include <string_view>

namespace tiktoken {

// The offset of the first byte of `text` that does not start a well-formed
// UTF-8 sequence (overlong forms, surrogates, values above U+10FFFF and
// cut-off sequences are ill-formed), or text.size() when the whole text is
// valid.
size_t find_invalid_utf8(std::string_view text);

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_UTF8_CHECK_H_
