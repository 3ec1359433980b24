// Question papers and rubrics from JSON: the reading and checking behind
// Corvexa::question_paper_from_json and Corvexa::create_rubric_from_dict.
//
// The input is untrusted. Every malformed document ends in a ValidationError
// with a fixed text; nesting is bounded (kMaxJsonDepth) and the cost is linear
// in the input's size. Values that the data model holds as text (subject,
// class level, language, reference answer, criterion statement) take Python's
// str() form of the JSON value: a string unchanged, 5 as "5", 2.5 as "2.5",
// 1e5 as "100000.0", true as "True", null as "None", [1, "a"] as "[1, 'a']",
// {"k": 1} as "{'k': 1}". An integer too large for 64 bits keeps its digits
// when read from JSON text. A null subject, class level or language is
// kept as none.
//
// Every function is pure apart from the printed lines, and safe to call from
// any thread.
#ifndef CORVEXA_CORE_CORVEXA_INTERNAL_QUESTION_PAPER_JSON_H_
#define CORVEXA_CORE_CORVEXA_INTERNAL_QUESTION_PAPER_JSON_H_

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"

namespace corvexa_core::internal {

// Deepest nesting of arrays and objects accepted in JSON text, and in a
// value whose text form is taken.
inline constexpr int kMaxJsonDepth = 512;

// Decodes `json_text` as one JSON value and builds a new question paper from
// it (question_paper_from_json_document). A text that does not decode (bad
// syntax, invalid UTF-8, NaN or Infinity, a number beyond the double range,
// nesting deeper than kMaxJsonDepth) throws ValidationError
// "Invalid JSON format: " + the reader's error text.
std::shared_ptr<QuestionPaper> question_paper_from_json_text(std::string_view json_text);

// Builds a new question paper from a decoded document. Prints
// "Creating QuestionPaper from JSON..." once the top-level keys pass, and the
// three result lines on success. Throws only ValidationError: the rule
// texts of the import ("Missing required field: subject", "q_id must be a
// non-empty string", ...) unchanged, and every other failure (an entry or a
// rubric that is not an object, a top-level value that is not one) as
// "Failed to create QuestionPaper from JSON: " + its text. The document
// is only read; a string document is a decoded value, not decoded again.
std::shared_ptr<QuestionPaper> question_paper_from_json_document(
    const nlohmann::ordered_json& document);
std::shared_ptr<QuestionPaper> question_paper_from_json_document(const nlohmann::json& document);

// A rubric from a list of {"statement", "mark"} objects, in list order; an
// empty list gives a rubric without criteria. Throws py::TypeError when
// `criteria_data` is not an array; ValidationError "Criterion <i> must be a
// dictionary", "Criterion <i> must have 'statement' and 'mark' fields" or
// "Criterion <i> mark must be a non-negative number" for the first broken
// rule; any other failure as ValidationError "Failed to create rubric: " +
// its text. Prints nothing.
Rubric rubric_from_data(const nlohmann::ordered_json& criteria_data);
Rubric rubric_from_data(const nlohmann::json& criteria_data);

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_CORVEXA_INTERNAL_QUESTION_PAPER_JSON_H_
