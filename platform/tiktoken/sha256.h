// SHA-256 digests, as lowercase hex.
#ifndef PLATFORM_TIKTOKEN_SHA256_H_
#define PLATFORM_TIKTOKEN_SHA256_H_

#include <string>
#include <string_view>

namespace tiktoken {

// The SHA-256 digest of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_SHA256_H_
