// An Encoding built from its parts: mergeable ranks, split rule and special
// tokens.
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BPE_ENCODING_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BPE_ENCODING_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/merge_rules.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"
#include "corvexa_core/platform/tiktoken/internal/split.h"
#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace corvexa_core::tiktoken {

struct SpecialToken {
  std::string_view text;
  Rank rank;
};

class BpeEncoding : public Encoding {
 public:
  BpeEncoding(std::string name, RankTable ranks, SplitRule split,
              std::vector<SpecialToken> special_tokens);

  const std::string& name() const override { return name_; }
  std::vector<Rank> encode(std::string_view text) const override;
  std::vector<Rank> encode_ordinary(std::string_view text) const override;

  const RankTable& ranks() const { return ranks_; }
  // Derived from the ranks on first use (the first piece over kRulesFrom
  // bytes), by one thread; null if they cannot be.
  const MergeRules* merge_rules() const;

 private:
  std::string name_;
  RankTable ranks_;
  SplitRule split_;
  std::vector<SpecialToken> special_tokens_;
  mutable std::once_flag rules_once_;
  mutable std::unique_ptr<MergeRules> rules_;
};

}  // namespace corvexa_core::tiktoken

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_BPE_ENCODING_H_
