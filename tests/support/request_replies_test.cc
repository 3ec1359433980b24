/*
 * Checks the reply builders against prompts made by the library's own prompt functions, so the
 * headings and layout the builders search for are tested with the real text. Two helpers build the
 * answersheet and evaluation prompts; the tests compare whole JSON replies or single fields, and
 * the last one goes through content_from_request to cover the choice by schema name.
 */
#include "tests/support/request_replies.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/model_broker/internal/prompts.h"

namespace testing_support {
namespace {

using nlohmann::json;

std::string AnswersheetPrompt(const corvexa_core::PageTexts& pages) {
  corvexa_core::QuestionPaper paper("Mathematics", "English", "Grade 10");
  // "Q1" is a prefix of "Q10", so a match by prefix alone could mix up their answers.
  paper.add_question(corvexa_core::Question("Q1", "Solve for x: 2x + 5 = 15", 3));
  paper.add_question(corvexa_core::Question("Q10", "Name a prime.", 1));
  paper.add_question(corvexa_core::Question("Q2", "What is the area of a circle?", 2));
  return corvexa_core::internal::answersheet_user_prompt(
      corvexa_core::internal::question_list_text(paper),
      corvexa_core::internal::combined_page_text(pages));
}

std::string EvaluationPrompt(const std::string& reference, const std::string& student) {
  // Marks of 2 and 1 put the thresholds at 0.8 * 2/3 = 0.53 and 0.8 * 3/3 = 0.8 of the reference
  // terms.
  corvexa_core::Rubric rubric({corvexa_core::Criterion("Correct algebraic manipulation", 2.0),
                               corvexa_core::Criterion("Clear presentation", 1.0)});
  return corvexa_core::internal::evaluation_user_prompt(
      "Solve for x: 2x + 5 = 15", reference, student,
      corvexa_core::internal::evaluation_criteria_text(rubric));
}

TEST(RequestRepliesTest, AnswersAreFoundUnderTheirIdentifiers) {
  // The labels use ':', '.' and ')' in turn. "Name: Alex" precedes the first label and is dropped,
  // "(continued)" carries Q10 over to page 2, and Q3 is not a listed question, so its line stays
  // in the answer to Q2.
  const json content = answersheet_content(AnswersheetPrompt({
      {1, "Name: Alex\nQ1:\n2x = 15 - 5\nx = 5\nQ10. seven"},
      {2, "(continued)\nQ2) Area = pi r\u00b2\nQ3: not on the paper"},
  }));
  const json expected = {
      {"answers",
       {{{"q_id", "Q1"}, {"answer_text", "2x = 15 - 5\nx = 5"}, {"page_numbers", {1}}},
        {{"q_id", "Q10"}, {"answer_text", "seven\n(continued)"}, {"page_numbers", {1, 2}}},
        {{"q_id", "Q2"},
         {"answer_text", "Area = pi r\u00b2\nQ3: not on the paper"},
         {"page_numbers", {2}}}}}};
  EXPECT_EQ(content, expected);
  // Without a label no answer is opened, and the reply still holds an empty array.
  EXPECT_EQ(answersheet_content(AnswersheetPrompt({{1, "no labels here"}})),
            json({{"answers", json::array()}}));
}

TEST(RequestRepliesTest, CriteriaFollowTheOverlapWithTheReference) {
  // Five distinct terms: 2x, 5, 15, 10 and x. The cases share 5, 3 and 0 of them; in the second, 7
  // is not in the reference and adds nothing, and 3/5 = 0.6 lies between the two thresholds.
  const std::string reference = "2x + 5 = 15\n2x = 15 - 5\n2x = 10\nx = 5";
  struct Case {
    std::string student;
    json expected;
  };
  const Case cases[] = {
      {"2x + 5 = 15, so 2x = 10 and x = 5",
       {{"fulfilled_criteria", {0, 1}},
        {"awarded_marks", 3.0},
        {"feedback",
         "Stand-in check, not a model: your answer shares 5 of the 5 key terms of the reference "
         "answer (100%). You met all the criteria."}}},
      {"2x = 10, x = 7",
       {{"fulfilled_criteria", {0}},
        {"awarded_marks", 2.0},
        {"feedback",
         "Stand-in check, not a model: your answer shares 3 of the 5 key terms of the reference "
         "answer (60%). Met: Correct algebraic manipulation. Not met: Clear presentation."}}},
      {"I do not know",
       {{"fulfilled_criteria", json::array()},
        {"awarded_marks", 0.0},
        {"feedback",
         "Stand-in check, not a model: your answer shares 0 of the 5 key terms of the reference "
         "answer (0%). Not met: Correct algebraic manipulation; Clear presentation."}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluation_content(EvaluationPrompt(reference, c.student)), c.expected) << c.student;
  }
}

TEST(RequestRepliesTest, SymbolsCountAsTheirWords) {
  // Both sides reduce to area, pir2, pi, 52, 25pi, 78.54 and cm2. The typed "x" is an extra
  // student term, which does not lower the coverage.
  const json content = evaluation_content(EvaluationPrompt(
      "Area = \u03c0r\u00b2 = \u03c0 \u00d7 5\u00b2 = 25\u03c0 \u2248 78.54 cm\u00b2",
      "Area = pir2 = pi x 52 = 25pi = 78.54 cm2"));
  EXPECT_EQ(content["fulfilled_criteria"], json({0, 1}));
}

TEST(RequestRepliesTest, RequestsAreRoutedBySchemaName) {
  // The system message comes first, so the prompt is found only if other roles are skipped.
  auto body = [](const std::string& schema, const std::string& prompt) {
    return json{
        {"messages",
         {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", prompt}}}},
        {"response_format",
         {{"type", "json_schema"},
          {"json_schema",
           {{"name", schema}, {"schema", {{"type", "object"}, {"properties", json::object()}}}}}}}};
  };
  EXPECT_EQ(
      content_from_request(body("AnswersheetResponse", AnswersheetPrompt({{1, "Q1: x = 5"}}))),
      json({{"answers", {{{"q_id", "Q1"}, {"answer_text", "x = 5"}, {"page_numbers", {1}}}}}}));
  EXPECT_EQ(content_from_request(body("EvaluationResponse", EvaluationPrompt("x = 5", "x = 5")))
                .at("awarded_marks"),
            3.0);
  // Other names go to content_for_schema, here with an object schema that has no properties.
  EXPECT_EQ(content_from_request(body("RubricResponse", "anything")), json::object());
}

}  // namespace
}  // namespace testing_support
