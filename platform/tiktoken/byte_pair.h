// Byte-pair merging of one piece of text into tokens.
#ifndef PLATFORM_TIKTOKEN_BYTE_PAIR_H_
#define PLATFORM_TIKTOKEN_BYTE_PAIR_H_

#include <string_view>
#include <vector>

#include "platform/tiktoken/rank_table.h"

namespace tiktoken {

// Appends the tokens of `piece` to `out`: starting from single bytes, the
// adjacent pair whose concatenation has the lowest rank is merged (the
// leftmost of equals first) until no adjacent pair is a token. A piece that
// is itself a token gives that token.
void byte_pair_encode(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out);

namespace internal {

// The two merges byte_pair_encode uses for long pieces, callable on a piece
// of any size (at least two bytes) so that tests can hold them to the rule.
void merge_by_tree(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out);
void merge_by_sweeps(std::string_view piece, const RankTable& ranks, std::vector<Rank>& out);

}  // namespace internal

}  // namespace tiktoken

#endif  // PLATFORM_TIKTOKEN_BYTE_PAIR_H_
