#include "corvexa_core/platform/tiktoken/tiktoken.h"

#include <stdexcept>
#include <string>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/tiktoken/internal/bpe_encoding.h"
#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"
#include "corvexa_core/platform/tiktoken/internal/sha256.h"

namespace corvexa_core::tiktoken {

namespace {

// The encodings as the reference tokenizer (tiktoken 1.0.22) defines them.
struct Definition {
  const char* name;
  const char* sha256;  // of the .tiktoken rank text
  SplitRule split;     // the split pattern, as split.h writes it
  std::vector<SpecialToken> special_tokens;
};

const Definition& cl100k_base_definition() {
  static const Definition definition{
      "cl100k_base",
      "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
      SplitRule::kCl100k,
      {{"<|endoftext|>", 100257},
       {"<|fim_prefix|>", 100258},
       {"<|fim_middle|>", 100259},
       {"<|fim_suffix|>", 100260},
       {"<|endofprompt|>", 100276}},
  };
  return definition;
}

const Definition& o200k_base_definition() {
  static const Definition definition{
      "o200k_base",
      "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
      SplitRule::kO200k,
      {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}},
  };
  return definition;
}

// Checks the embedded rank text against its digest, then builds the encoding.
const Encoding* load(const Definition& definition) {
  const std::string_view text = embedded_ranks(definition.name);
  check_sha256(std::string("rank data of ") + definition.name, text, definition.sha256);
  return new BpeEncoding(definition.name, RankTable::parse(text), definition.split,
                         definition.special_tokens);
}

}  // namespace

const Encoding& get_encoding(std::string_view name) {
  // Each encoding is built on first use and lives until the process ends.
  if (name == "cl100k_base") {
    static const Encoding* const encoding = load(cl100k_base_definition());
    return *encoding;
  }
  if (name == "o200k_base") {
    static const Encoding* const encoding = load(o200k_base_definition());
    return *encoding;
  }
  throw py::ValueError("Unknown encoding " + std::string(name) +
                       ". Available encodings: cl100k_base, o200k_base");
}

}  // namespace corvexa_core::tiktoken
