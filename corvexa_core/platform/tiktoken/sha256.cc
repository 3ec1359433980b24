/*
 * Computes SHA-256 digests as lowercase hex through OpenSSL and compares data with an expected
 * digest, throwing std::runtime_error when they differ or the computation fails.
 */
#include "corvexa_core/platform/tiktoken/internal/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvexa_core::tiktoken {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("tiktoken: SHA-256 computation failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  // High four bits first: the byte 0xBA becomes "ba".
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

void check_sha256(std::string_view what, std::string_view data, std::string_view expected_hex) {
  const std::string digest = sha256_hex(data);
  // A plain text comparison, so `expected_hex` must be in lowercase; the same digest in capitals
  // would count as a mismatch.
  if (digest != expected_hex) {
    throw std::runtime_error("tiktoken: " + std::string(what) + " is corrupt: SHA-256 " + digest +
                             ", expected " + std::string(expected_hex));
  }
}

}  // namespace corvexa_core::tiktoken
