/*
 * Turns text into token ranks by cutting it into pieces with the split rule and encoding each
 * piece by byte pairs. encode() first refuses text that holds a special token, then hands over to
 * encode_ordinary(), which makes no such search. The merge rules are derived late, under a once
 * flag, and reused by later calls.
 */
#include "corvexa_core/platform/tiktoken/internal/bpe_encoding.h"

#include <cstring>
#include <mutex>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/utf8.h"
#include "corvexa_core/platform/tiktoken/internal/byte_pair.h"

namespace corvexa_core::tiktoken {

namespace {

// The text in Python's repr form for the special tokens, which are ASCII.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

void check_utf8(std::string_view text) {
  const size_t bad = py::utf8::find_invalid(text);
  if (bad != text.size()) {
    throw py::ValueError("Text is not valid UTF-8: invalid byte at offset " + std::to_string(bad));
  }
}

}  // namespace

BpeEncoding::BpeEncoding(std::string name, RankTable ranks, SplitRule split,
                         std::vector<SpecialToken> special_tokens)
    : name_(std::move(name)),
      ranks_(std::move(ranks)),
      split_(split),
      special_tokens_(std::move(special_tokens)) {}

std::vector<Rank> BpeEncoding::encode(std::string_view text) const {
  // Comes before the search, so invalid UTF-8 is the error reported when a special token is
  // present as well.
  check_utf8(text);
  // Every special token starts with "<|": look for the leftmost one.
  for (size_t at = text.find("<|"); at != std::string_view::npos; at = text.find("<|", at + 1)) {
    for (const SpecialToken& special : special_tokens_) {
      // Tests only the text at `at`; when no token starts there, the search resumes one byte
      // further.
      if (text.substr(at).starts_with(special.text)) {
        throw py::ValueError(
            "Encountered text corresponding to disallowed special token " + quoted(special.text) +
            ".\nIf you want this special token to be encoded as a special token, pass "
            "`allowed_special={" +
            quoted(special.text) +
            ", ...}`.\nIf you want this special token to be encoded as normal text, disable the "
            "check for this token by passing `disallowed_special=(enc.special_tokens_set - {" +
            quoted(special.text) +
            "})`.\nTo disable this check for all special tokens, pass `disallowed_special=()`.\n");
      }
    }
  }
  return encode_ordinary(text);
}

std::vector<Rank> BpeEncoding::encode_ordinary(std::string_view text) const {
  check_utf8(text);
  std::vector<Rank> out;
  // A starting guess of one token for three bytes; the vector can still grow.
  out.reserve(text.size() / 3 + 1);
  const MergeRules* rules = nullptr;
  for (size_t from = 0; from < text.size();) {
    // The end must lie beyond `from`, or the loop would not move on.
    const size_t end = piece_end(split_, text, from);
    // Fetched only when a piece longer than kRulesFrom turns up; from then on the shorter pieces
    // of this text get the rules too.
    if (rules == nullptr && end - from > kRulesFrom) rules = merge_rules();
    byte_pair_encode(text.substr(from, end - from), ranks_, out, rules);
    from = end;
  }
  return out;
}

const MergeRules* BpeEncoding::merge_rules() const {
  // Concurrent first callers wait for a single derivation; if derive() throws, the next call tries
  // again. The returned pointer stays owned by this object.
  std::call_once(rules_once_, [this] { rules_ = MergeRules::derive(ranks_); });
  return rules_.get();
}

}  // namespace corvexa_core::tiktoken
