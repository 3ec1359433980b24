/*
 * Finds the encoding for a model id by looking it up in two constant tables, first by whole name
 * and then by leading part. Both tables hold pairs of views on string literals, so a lookup needs
 * no set-up and changes no state. They yield just the name of an encoding; get_encoding turns that
 * name into the object whose reference goes back to the caller. An id that neither table covers
 * ends in a KeyError, so there is no default encoding to fall back on.
 */
#include <string>
#include <utility>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace corvexa_core::tiktoken {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Model id to encoding name, as the reference tokenizer (tiktoken 1.0.22)
// lists them. Only cl100k_base and o200k_base are shipped; get_encoding
// refuses the others.
constexpr Entry kModelToEncoding[] = {
    {"davinci-002", "cl100k_base"},
    {"babbage-002", "cl100k_base"},
    {"text-davinci-003", "p50k_base"},
    {"text-davinci-002", "p50k_base"},
    {"text-davinci-001", "r50k_base"},
    {"text-curie-001", "r50k_base"},
    {"text-babbage-001", "r50k_base"},
    {"text-ada-001", "r50k_base"},
    {"davinci", "r50k_base"},
    {"curie", "r50k_base"},
    {"babbage", "r50k_base"},
    {"ada", "r50k_base"},
    {"code-davinci-002", "p50k_base"},
    {"code-davinci-001", "p50k_base"},
    {"code-cushman-002", "p50k_base"},
    {"code-cushman-001", "p50k_base"},
    {"davinci-codex", "p50k_base"},
    {"cushman-codex", "p50k_base"},
    {"text-davinci-edit-001", "p50k_edit"},
    {"code-davinci-edit-001", "p50k_edit"},
    {"text-embedding-ada-002", "cl100k_base"},
    {"text-embedding-3-small", "cl100k_base"},
    {"text-embedding-3-large", "cl100k_base"},
    {"text-similarity-davinci-001", "r50k_base"},
    {"text-similarity-curie-001", "r50k_base"},
    {"text-similarity-babbage-001", "r50k_base"},
    {"text-similarity-ada-001", "r50k_base"},
    {"text-search-davinci-doc-001", "r50k_base"},
    {"text-search-curie-doc-001", "r50k_base"},
    {"text-search-babbage-doc-001", "r50k_base"},
    {"text-search-ada-doc-001", "r50k_base"},
    {"code-search-babbage-code-001", "r50k_base"},
    {"code-search-ada-code-001", "r50k_base"},
    {"gpt2", "gpt2"},
    {"gpt-3.5-turbo", "cl100k_base"},
    {"gpt-35-turbo", "cl100k_base"},
    {"gpt-3.5-turbo-0301", "cl100k_base"},
    {"gpt-3.5-turbo-0613", "cl100k_base"},
    {"gpt-3.5-turbo-1106", "cl100k_base"},
    {"gpt-3.5-turbo-0125", "cl100k_base"},
    {"gpt-3.5-turbo-16k", "cl100k_base"},
    {"gpt-3.5-turbo-16k-0613", "cl100k_base"},
    {"gpt-3.5-turbo-instruct", "cl100k_base"},
    {"gpt-3.5-turbo-instruct-0914", "cl100k_base"},
    {"gpt-4", "cl100k_base"},
    {"gpt-4-0314", "cl100k_base"},
    {"gpt-4-0613", "cl100k_base"},
    {"gpt-4-32k", "cl100k_base"},
    {"gpt-4-32k-0314", "cl100k_base"},
    {"gpt-4-32k-0613", "cl100k_base"},
    {"gpt-4-turbo", "cl100k_base"},
    {"gpt-4-turbo-2024-04-09", "cl100k_base"},
    {"gpt-4-turbo-preview", "cl100k_base"},
    {"gpt-4-1106-preview", "cl100k_base"},
    {"gpt-4-0125-preview", "cl100k_base"},
    {"gpt-4-vision-preview", "cl100k_base"},
    {"gpt-4o", "o200k_base"},
    {"gpt-4o-2024-05-13", "o200k_base"},
    {"gpt-4o-2024-08-06", "o200k_base"},
    {"gpt-4o-2024-11-20", "o200k_base"},
    {"gpt-4o-mini-2024-07-18", "o200k_base"},
    {"gpt-4o-mini", "o200k_base"},
    {"gpt-4o-search-preview", "o200k_base"},
    {"gpt-4o-search-preview-2025-03-11", "o200k_base"},
    {"gpt-4o-mini-search-preview", "o200k_base"},
    {"gpt-4o-mini-search-preview-2025-03-11", "o200k_base"},
    {"gpt-4o-audio-preview", "o200k_base"},
    {"gpt-4o-audio-preview-2024-12-17", "o200k_base"},
    {"gpt-4o-audio-preview-2024-10-01", "o200k_base"},
    {"gpt-4o-mini-audio-preview", "o200k_base"},
    {"gpt-4o-mini-audio-preview-2024-12-17", "o200k_base"},
    {"o1", "o200k_base"},
    {"o1-2024-12-17", "o200k_base"},
    {"o1-mini", "o200k_base"},
    {"o1-mini-2024-09-12", "o200k_base"},
    {"o1-preview", "o200k_base"},
    {"o1-preview-2024-09-12", "o200k_base"},
    {"o1-pro", "o200k_base"},
    {"o1-pro-2025-03-19", "o200k_base"},
    {"o3", "o200k_base"},
    {"o3-2025-04-16", "o200k_base"},
    {"o3-mini", "o200k_base"},
    {"o3-mini-2025-01-31", "o200k_base"},
    {"o4-mini", "o200k_base"},
    {"o4-mini-2025-04-16", "o200k_base"},
    {"chatgpt-4o-latest", "o200k_base"},
    {"gpt-4o-realtime", "o200k_base"},
    {"gpt-4o-realtime-preview-2024-10-01", "o200k_base"},
    {"gpt-4o-realtime-preview-2024-12-17", "o200k_base"},
    {"gpt-4o-mini-realtime-preview", "o200k_base"},
    {"gpt-4o-mini-realtime-preview-2024-12-17", "o200k_base"},
    {"gpt-4.1", "o200k_base"},
    {"gpt-4.1-2025-04-14", "o200k_base"},
    {"gpt-4.1-mini", "o200k_base"},
    {"gpt-4.1-mini-2025-04-14", "o200k_base"},
    {"gpt-4.1-nano", "o200k_base"},
    {"gpt-4.1-nano-2025-04-14", "o200k_base"},
    {"gpt-4.5-preview", "o200k_base"},
    {"gpt-4.5-preview-2025-02-27", "o200k_base"},
    {"gpt-5", "o200k_base"},
    {"gpt-5-2025-08-07", "o200k_base"},
    {"gpt-5-nano", "o200k_base"},
    {"gpt-5-nano-2025-08-07", "o200k_base"},
    {"gpt-5-mini", "o200k_base"},
    {"gpt-5-mini-2025-08-07", "o200k_base"},
    {"gpt-5-chat-latest", "o200k_base"},
};

// Prefixes of versioned and fine-tuned model ids, tried in this order after
// the exact table.
constexpr Entry kModelPrefixToEncoding[] = {
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-mini-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
};

}  // namespace

// Ids are compared byte for byte, with no trimming or case folding: "gpt-4" is found, "GPT-4" is
// not. An empty id equals no name and starts with no listed prefix, so it ends in the KeyError as
// well.
const Encoding& encoding_for_model(std::string_view model) {
  // Whole names need their own pass because many of the prefixes end in a dash: "gpt-4o" does not
  // start with "gpt-4o-" and is found only here.
  for (const auto& [name, encoding] : kModelToEncoding) {
    // A hit ends the search even when the encoding is not shipped. "gpt2" is such a case: the
    // refusal then comes from get_encoding, and neither the prefixes nor the KeyError below are
    // reached.
    if (name == model) return get_encoding(encoding);
  }
  // The first prefix that fits wins, not the longest, so a longer prefix has to stand before a
  // shorter one that it extends. "ft:gpt-4o-mini" starts with both "ft:gpt-4o" and "ft:gpt-4"; it
  // gets o200k_base only because the longer one is listed first.
  for (const auto& [prefix, encoding] : kModelPrefixToEncoding) {
    // For example, "gpt-5-pro" is not in the exact table but starts with "gpt-5-", which gives
    // o200k_base. "gpt-5.1" lacks the dash after the 5, fits no prefix and falls through to the
    // error.
    if (model.starts_with(prefix)) return get_encoding(encoding);
  }
  // The view is copied into a std::string to join it with the literals, which also lets the
  // message outlive the caller's buffer.
  throw py::KeyError("Could not automatically map " + std::string(model) +
                     " to a tokeniser. Please use `tiktoken.get_encoding` to explicitly get the "
                     "tokeniser you expect.");
}

}  // namespace corvexa_core::tiktoken
