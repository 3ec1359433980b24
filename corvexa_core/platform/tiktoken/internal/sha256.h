// SHA-256 digests, as lowercase hex.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SHA256_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SHA256_H_

#include <string>
#include <string_view>

namespace corvexa_core::tiktoken {

// The SHA-256 digest of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

// Throws std::runtime_error naming `what` and both digests unless the
// SHA-256 digest of `data` is `expected_hex`.
void check_sha256(std::string_view what, std::string_view data, std::string_view expected_hex);

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_SHA256_H_
