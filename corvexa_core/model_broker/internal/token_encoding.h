// How a broker picks its token encoding; separate so the fallback is testable.
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_TOKEN_ENCODING_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_TOKEN_ENCODING_H_

#include <string_view>

#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace corvexa_core::internal {

// The encoding of `model`; "cl100k_base" when that lookup fails in any way.
// A failure of the fallback itself propagates.
const tiktoken::Encoding& encoding_or_fallback(std::string_view model);

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_TOKEN_ENCODING_H_
