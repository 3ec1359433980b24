// Byte-pair merging of one piece of text into tokens.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BYTE_PAIR_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BYTE_PAIR_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/merge_rules.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"

namespace corvexa_core::tiktoken {

// Pieces longer than this are encoded by the merge rules when given: they
// take less time and memory per byte than merging, once derived.
inline constexpr size_t kRulesFrom = size_t{1} << 20;

// Appends the tokens of `piece` to `out`: starting from single bytes, the
// adjacent pair whose concatenation has the lowest rank is merged (the
// leftmost of equals first) until no adjacent pair is a token. A piece that
// is itself a token gives that token.
// Pieces over kRulesFrom bytes are encoded by `rules` when given (derived
// from `ranks`).
void byte_pair_encode(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out,
                      const MergeRules* rules = nullptr);

namespace internal {

// The merge byte_pair_encode uses for long pieces without rules, callable
// on a piece of any size (at least two bytes) so that tests can hold it to
// the rule.
void merge_by_tree(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out);

}  // namespace internal

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BYTE_PAIR_H_
