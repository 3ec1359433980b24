/*
 * Pins down the response schemas from both sides: the exact JSON Schema text each request type
 * renders, and how reply JSON is read back or refused. Two tables drive the repetitive checks, one
 * pairing a render function with its expected schema, the other pairing a parser with a bad reply
 * and the full error text. Successful parses are compared as whole structs through their defaulted
 * equality, so a field that is read wrongly shows up without a check of its own. The cases do not
 * depend on each other or on any order.
 */
#include "corvexa_core/model_broker/schemas.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/platform/openai/errors.h"
#include "corvexa_core/platform/openai/openai.h"

namespace corvexa_core {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The six types that are requested as whole replies must satisfy the client's concept at compile
// time. The four element models are left out because they only occur inside these, as entries of
// an array.
static_assert(openai::ResponseSchema<RubricResponse>);
static_assert(openai::ResponseSchema<ReferenceAnswerResponse>);
static_assert(openai::ResponseSchema<EvaluationResponse>);
static_assert(openai::ResponseSchema<QuestionPaperResponse>);
static_assert(openai::ResponseSchema<ReferenceAnswerKeysResponse>);
static_assert(openai::ResponseSchema<AnswersheetResponse>);

// One row of the rendering table; the name only labels a failure.
struct RenderCase {
  std::string name;
  // Holds a pointer to the static json_schema function, so the schema is rendered when the test
  // runs and not while the table is being initialised.
  std::function<ordered_json()> render;
  // Key order matters (compared as dumped text): the model's keys sorted,
  // fields in declaration order, and "additionalProperties" added last, as
  // the official client's strict mode appends it.
  const char* expected;
};

// Types that hold a list of models carry a "$defs" block and point to it with "$ref", while
// ReferenceAnswerResponse and EvaluationResponse have only plain fields and lists of integers and
// so have no such block. Titles come from field names with underscores turned to spaces and words
// capitalised: q_id gives "Q Id" and max_marks gives "Max Marks".
const RenderCase kRenderCases[] = {
    {"RubricResponse", RubricResponse::json_schema, R"({
  "$defs": {
    "CriterionModel": {
      "description": "Model for a single criterion",
      "properties": {
        "statement": {"title": "Statement", "type": "string"},
        "mark": {"title": "Mark", "type": "number"}
      },
      "required": ["statement", "mark"],
      "title": "CriterionModel",
      "type": "object",
      "additionalProperties": false
    }
  },
  "description": "Structured response for rubric generation",
  "properties": {
    "criteria": {"items": {"$ref": "#/$defs/CriterionModel"}, "title": "Criteria", "type": "array"}
  },
  "required": ["criteria"],
  "title": "RubricResponse",
  "type": "object",
  "additionalProperties": false
})"},
    {"ReferenceAnswerResponse", ReferenceAnswerResponse::json_schema, R"({
  "description": "Structured response for reference answer generation",
  "properties": {
    "reference_answer": {"title": "Reference Answer", "type": "string"}
  },
  "required": ["reference_answer"],
  "title": "ReferenceAnswerResponse",
  "type": "object",
  "additionalProperties": false
})"},
    {"EvaluationResponse", EvaluationResponse::json_schema, R"({
  "description": "Structured response for answer evaluation",
  "properties": {
    "fulfilled_criteria": {"items": {"type": "integer"}, "title": "Fulfilled Criteria", "type": "array"},
    "awarded_marks": {"title": "Awarded Marks", "type": "number"},
    "feedback": {"title": "Feedback", "type": "string"}
  },
  "required": ["fulfilled_criteria", "awarded_marks", "feedback"],
  "title": "EvaluationResponse",
  "type": "object",
  "additionalProperties": false
})"},
    {"QuestionPaperResponse", QuestionPaperResponse::json_schema, R"({
  "$defs": {
    "QuestionModel": {
      "description": "Model for a single question",
      "properties": {
        "q_id": {"title": "Q Id", "type": "string"},
        "question_text": {"title": "Question Text", "type": "string"},
        "max_marks": {"title": "Max Marks", "type": "number"}
      },
      "required": ["q_id", "question_text", "max_marks"],
      "title": "QuestionModel",
      "type": "object",
      "additionalProperties": false
    }
  },
  "description": "Structured response for question paper parsing",
  "properties": {
    "questions": {"items": {"$ref": "#/$defs/QuestionModel"}, "title": "Questions", "type": "array"}
  },
  "required": ["questions"],
  "title": "QuestionPaperResponse",
  "type": "object",
  "additionalProperties": false
})"},
    {"ReferenceAnswerKeysResponse", ReferenceAnswerKeysResponse::json_schema, R"({
  "$defs": {
    "ReferenceAnswerModel": {
      "description": "Model for a single reference answer",
      "properties": {
        "q_id": {"title": "Q Id", "type": "string"},
        "reference_answer": {"title": "Reference Answer", "type": "string"}
      },
      "required": ["q_id", "reference_answer"],
      "title": "ReferenceAnswerModel",
      "type": "object",
      "additionalProperties": false
    }
  },
  "description": "Structured response for reference answer generation",
  "properties": {
    "reference_answers": {"items": {"$ref": "#/$defs/ReferenceAnswerModel"}, "title": "Reference Answers", "type": "array"}
  },
  "required": ["reference_answers"],
  "title": "ReferenceAnswerKeysResponse",
  "type": "object",
  "additionalProperties": false
})"},
    {"AnswersheetResponse", AnswersheetResponse::json_schema, R"({
  "$defs": {
    "StudentAnswerModel": {
      "description": "Model for a single student answer",
      "properties": {
        "q_id": {"title": "Q Id", "type": "string"},
        "answer_text": {"title": "Answer Text", "type": "string"},
        "page_numbers": {"items": {"type": "integer"}, "title": "Page Numbers", "type": "array"}
      },
      "required": ["q_id", "answer_text", "page_numbers"],
      "title": "StudentAnswerModel",
      "type": "object",
      "additionalProperties": false
    }
  },
  "description": "Structured response for answersheet parsing",
  "properties": {
    "answers": {"items": {"$ref": "#/$defs/StudentAnswerModel"}, "title": "Answers", "type": "array"}
  },
  "required": ["answers"],
  "title": "AnswersheetResponse",
  "type": "object",
  "additionalProperties": false
})"},
};

TEST(SchemasTest, RendersEachRequestSchemaExactly) {
  // The loop goes on after a mismatch because EXPECT_EQ is not fatal, so one run reports every
  // schema that differs.
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.name);
    // Parsing and dumping the expected text again removes its hand-made line breaks, so layout
    // does not matter. It must be parsed as ordered_json: plain json sorts object keys, which
    // would lose the order this test is there to check.
    EXPECT_EQ(c.render().dump(2), ordered_json::parse(c.expected).dump(2));
  }
}

TEST(SchemasTest, NamesAndDescriptions) {
  // The name is the bare struct name, without its namespace.
  EXPECT_EQ(CriterionModel::schema_name(), "CriterionModel");
  EXPECT_EQ(QuestionModel::description(), "Model for a single question");
  EXPECT_EQ(ReferenceAnswerModel::description(), "Model for a single reference answer");
  EXPECT_EQ(StudentAnswerModel::description(), "Model for a single student answer");
  // The two reference-answer schemas share one description.
  EXPECT_EQ(ReferenceAnswerResponse::description(),
            "Structured response for reference answer generation");
  EXPECT_EQ(ReferenceAnswerKeysResponse::description(), ReferenceAnswerResponse::description());
  // With the descriptions equal, the name is what tells these two schemas apart.
  EXPECT_NE(ReferenceAnswerKeysResponse::schema_name(), ReferenceAnswerResponse::schema_name());
}

TEST(SchemasTest, ParsesEveryField) {
  // The first mark is a JSON integer and the second a fraction; both must land in a double, so 2
  // reads as 2.0. The extra braces in the expected value are for the struct, the vector and each
  // element.
  EXPECT_EQ(RubricResponse::from_json(json::parse(
                R"({"criteria": [{"statement": "States the law", "mark": 2},
                                 {"statement": "Gives a unit", "mark": 0.5}]})")),
            (RubricResponse{{{"States the law", 2.0}, {"Gives a unit", 0.5}}}));
  EXPECT_EQ(ReferenceAnswerResponse::from_json(json::parse(R"({"reference_answer": "F = ma"})")),
            ReferenceAnswerResponse{"F = ma"});
  // Index 0 is a valid entry, and the whole number 3 is read as 3.0 for awarded_marks.
  EXPECT_EQ(EvaluationResponse::from_json(json::parse(
                R"({"fulfilled_criteria": [0, 2], "awarded_marks": 3, "feedback": "Good"})")),
            (EvaluationResponse{{0, 2}, 3.0, "Good"}));
  EXPECT_EQ(QuestionPaperResponse::from_json(json::parse(
                R"({"questions": [{"q_id": "Q1", "question_text": "Define force.",
                                   "max_marks": 2.5}]})")),
            (QuestionPaperResponse{{{"Q1", "Define force.", 2.5}}}));
  EXPECT_EQ(ReferenceAnswerKeysResponse::from_json(json::parse(
                R"({"reference_answers": [{"q_id": "Q2", "reference_answer": "Ohm"}]})")),
            (ReferenceAnswerKeysResponse{{{"Q2", "Ohm"}}}));
  // The reply also holds an "extra" key that the schema does not know. Parsing ignores it,
  // although the rendered schema sets additionalProperties to false.
  EXPECT_EQ(AnswersheetResponse::from_json(json::parse(
                R"({"answers": [{"q_id": "Q1", "answer_text": "Mass times acceleration",
                                 "page_numbers": [1, 3]}], "extra": true})")),
            (AnswersheetResponse{{{"Q1", "Mass times acceleration", {1, 3}}}}));
  // Whole floats are accepted as integers, as pydantic does.
  EXPECT_EQ(StudentAnswerModel::from_json(
                json::parse(R"({"q_id": "Q1", "answer_text": "", "page_numbers": [2.0]})"))
                .page_numbers,
            (std::vector<int64_t>{2}));
  // An empty list satisfies a required field; only a missing key counts as "Field required".
  EXPECT_TRUE(RubricResponse::from_json(json::parse(R"({"criteria": []})")).criteria.empty());
}

struct ErrorCase {
  // The void return type discards the parsed struct, which lets parsers with different result
  // types share one table.
  std::function<void(const json&)> parse;
  const char* reply;
  const char* message;
};

TEST(SchemasTest, RefusesRepliesThatDoNotFit) {
  // The messages fix the error format: a count with singular or plural wording, then for each
  // error a dotted path and an indented reason. List positions are part of the path, so a missing
  // mark in the first criterion is criteria.0.mark, and an error on the reply itself has no path
  // line. Errors are collected in field order and parsing does not stop at the first. Nothing is
  // converted between kinds: the strings "3" and "2" are not numbers, and neither is true.
  const ErrorCase cases[] = {
      {RubricResponse::from_json, R"({})",
       "1 validation error for RubricResponse\ncriteria\n  Field required"},
      {RubricResponse::from_json, R"({"criteria": [{"statement": "S"}]})",
       "1 validation error for RubricResponse\ncriteria.0.mark\n  Field required"},
      {RubricResponse::from_json, R"({"criteria": {"statement": "S", "mark": 1}})",
       "1 validation error for RubricResponse\ncriteria\n  Input should be a valid list"},
      {RubricResponse::from_json, R"({"criteria": [3]})",
       "1 validation error for RubricResponse\ncriteria.0\n"
       "  Input should be a valid dictionary or instance of CriterionModel"},
      {ReferenceAnswerResponse::from_json, R"({"reference_answer": 42})",
       "1 validation error for ReferenceAnswerResponse\nreference_answer\n"
       "  Input should be a valid string"},
      {ReferenceAnswerResponse::from_json, R"([])",
       "1 validation error for ReferenceAnswerResponse\n"
       "  Input should be a valid dictionary or instance of ReferenceAnswerResponse"},
      {EvaluationResponse::from_json,
       R"({"fulfilled_criteria": [2.5], "awarded_marks": "3", "feedback": null})",
       "3 validation errors for EvaluationResponse\n"
       "fulfilled_criteria.0\n"
       "  Input should be a valid integer, got a number with a fractional part\n"
       "awarded_marks\n  Input should be a valid number\n"
       "feedback\n  Input should be a valid string"},
      {EvaluationResponse::from_json,
       R"({"fulfilled_criteria": [true], "awarded_marks": true, "feedback": ""})",
       "2 validation errors for EvaluationResponse\n"
       "fulfilled_criteria.0\n  Input should be a valid integer\n"
       "awarded_marks\n  Input should be a valid number"},
      {AnswersheetResponse::from_json,
       R"({"answers": [{"q_id": "Q1", "answer_text": "a", "page_numbers": [1]},
                       {"q_id": "Q2", "page_numbers": ["2"]}]})",
       "2 validation errors for AnswersheetResponse\n"
       "answers.1.answer_text\n  Field required\n"
       "answers.1.page_numbers.0\n  Input should be a valid integer"},
  };
  for (const ErrorCase& c : cases) {
    // The reply text labels a failure, since several rows use the same parser.
    SCOPED_TRACE(c.reply);
    try {
      // json::parse also runs inside the try block, but the handler takes only SchemaError, so a
      // malformed literal in the table would fail the test as an unexpected exception.
      c.parse(json::parse(c.reply));
      // Reached only when the parser accepted the reply. Without it such a row would pass, because
      // the comparison is in the handler.
      ADD_FAILURE() << "parsed without error";
    } catch (const openai::SchemaError& e) {
      // One side has to be a std::string, since comparing two char pointers would compare
      // addresses and not text.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace corvexa_core
