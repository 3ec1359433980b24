// Byte-pair token encodings with the same token ids as tiktoken.
//
// Encodings are loaded once per process on first use and shared; every
// operation is safe to call from several threads at once. The rank data is
// built into the library and checked against its SHA-256 digest when loaded;
// a mismatch makes get_encoding throw std::runtime_error.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_TIKTOKEN_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_TIKTOKEN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa_core::tiktoken {

using Rank = uint32_t;

class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual const std::string& name() const = 0;
  // The token ids of `text`. Throws py::ValueError when the text holds the
  // text of a special token or is not valid UTF-8.
  virtual std::vector<Rank> encode(std::string_view text) const = 0;
  // The token ids of `text`, special-token texts encoded as ordinary text.
  // Throws py::ValueError on invalid UTF-8.
  virtual std::vector<Rank> encode_ordinary(std::string_view text) const = 0;
};

// "cl100k_base" or "o200k_base"; any other name throws py::ValueError.
const Encoding& get_encoding(std::string_view name);
// The encoding of a model id by the reference's model and prefix tables;
// an unknown model throws py::KeyError.
const Encoding& encoding_for_model(std::string_view model);

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_TIKTOKEN_H_
