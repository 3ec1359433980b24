// The rank files of the shipped encodings, assembled into the library.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_EMBEDDED_DATA_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_EMBEDDED_DATA_H_

#include <string_view>

namespace corvexa_core::tiktoken {

// The .tiktoken text ("<base64> <rank>\n" per token) of `encoding_name`, or
// an empty view for a name without embedded data.
std::string_view embedded_ranks(std::string_view encoding_name);

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_EMBEDDED_DATA_H_
