// Feeds arbitrary bytes to the question-paper JSON import and to the rubric
// reader. The only error either may raise is the one it documents; a paper
// it accepts holds finite, non-negative marks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvexa_core/corvexa/errors.h"
#include "corvexa_core/corvexa/internal/question_paper_json.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace {

using corvexa_core::QuestionPaper;
using corvexa_core::ValidationError;

void check_paper(const QuestionPaper& paper) {
  if (paper.get_question_ids().empty()) __builtin_trap();
  for (const auto& [q_id, question] : paper.get_all_questions()) {
    if (!std::isfinite(question.max_marks) || question.max_marks <= 0) __builtin_trap();
    if (!question.rubric) continue;
    for (const auto& criterion : question.rubric->criteria) {
      if (!std::isfinite(criterion.mark) || criterion.mark < 0) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cout.rdbuf(nullptr);  // the import's progress lines go nowhere
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_paper(*corvexa_core::internal::question_paper_from_json_text(text));
  } catch (const ValidationError&) {
  }

  // The same bytes as a document decoded by the caller, and as rubric data.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    check_paper(*corvexa_core::internal::question_paper_from_json_document(document));
  } catch (const ValidationError&) {
  }
  try {
    for (const auto& criterion : corvexa_core::internal::rubric_from_data(document).criteria) {
      if (!std::isfinite(criterion.mark) || criterion.mark < 0) __builtin_trap();
    }
  } catch (const ValidationError&) {
  } catch (const corvexa_core::py::TypeError&) {
    if (document.is_array()) __builtin_trap();
  }
  return 0;
}
