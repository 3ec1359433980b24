// Replies of the stand-in model that follow what a request says, so a run of
// the answersheet road against the stand-in shows marks that depend on the
// PDF. No model is involved: the answers are found under their question
// identifiers in the page texts, and a criterion counts as fulfilled from the
// answer's overlap with the reference answer. Pure functions; any thread.
#ifndef TESTS_SUPPORT_REQUEST_REPLIES_H_
#define TESTS_SUPPORT_REQUEST_REPLIES_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testing_support {

// The reply content for a chat-completions request body: answersheet_content
// for the schema "AnswersheetResponse", evaluation_content for
// "EvaluationResponse", content_for_schema (model_server.h) for the others.
nlohmann::json content_from_request(const nlohmann::json& request_body);

// {"answers": [{"q_id", "answer_text", "page_numbers"}...]} from an
// answersheet prompt: a line that starts with a listed identifier followed by
// ':', '.', ')', a blank or the line's end opens that question's answer; the
// lines after it, on this page and the next ones, belong to it until the next
// such line. Answers come in the order they first appear; empty ones are left
// out.
nlohmann::json answersheet_content(std::string_view user_prompt);

// {"fulfilled_criteria", "awarded_marks", "feedback"} from an evaluation
// prompt. The coverage is the share of the reference answer's distinct terms
// (lower-case words and numbers; pi for π, 2 for ²) that the student answer
// holds; criterion i is fulfilled when the coverage reaches 0.8 times the
// share of the total marks held by criteria 0..i.
nlohmann::json evaluation_content(std::string_view user_prompt);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_REQUEST_REPLIES_H_
