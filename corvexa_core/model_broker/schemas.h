// The ten response schemas of the model requests. Each knows its name and
// description, renders its strict JSON Schema, and reads itself from reply
// JSON (every field required; a missing field or a wrong type throws
// openai::SchemaError naming the field).
#ifndef CORVEXA_CORE_MODEL_BROKER_SCHEMAS_H_
#define CORVEXA_CORE_MODEL_BROKER_SCHEMAS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvexa_core {

// Each use supplies the closing semicolon, so the macro's last line has none. #Type turns the
// struct's own name into schema_name(), which means renaming a struct also renames its schema.
// Only static members and a friend are added, so the structs stay aggregates and can be built with
// braces in field order. The defaulted comparison covers every field, including ones added later,
// while json_schema and from_json are only declared and need a definition per type.
#define CORVEXA_SCHEMA_DECLS(Type, Description)                           \
  static constexpr std::string_view schema_name() { return #Type; }       \
  static constexpr std::string_view description() { return Description; } \
  static nlohmann::ordered_json json_schema();                            \
  static Type from_json(const nlohmann::json& reply);                     \
  friend bool operator==(const Type&, const Type&) = default

struct CriterionModel {
  std::string statement;
  double mark = 0.0;
  CORVEXA_SCHEMA_DECLS(CriterionModel, "Model for a single criterion");
};

struct RubricResponse {
  std::vector<CriterionModel> criteria;
  CORVEXA_SCHEMA_DECLS(RubricResponse, "Structured response for rubric generation");
};

struct ReferenceAnswerResponse {
  std::string reference_answer;
  CORVEXA_SCHEMA_DECLS(ReferenceAnswerResponse,
                       "Structured response for reference answer generation");
};

struct EvaluationResponse {
  // Zero-based positions in the rubric's criteria list. Marking skips positions outside the list
  // and counts a repeated one once.
  std::vector<int64_t> fulfilled_criteria;
  // The total as the model states it. The evaluation tasks return the sum of the fulfilled
  // criteria's marks instead.
  double awarded_marks = 0.0;
  std::string feedback;
  CORVEXA_SCHEMA_DECLS(EvaluationResponse, "Structured response for answer evaluation");
};

struct QuestionModel {
  std::string q_id;
  std::string question_text;
  double max_marks = 0.0;
  CORVEXA_SCHEMA_DECLS(QuestionModel, "Model for a single question");
};

struct QuestionPaperResponse {
  std::vector<QuestionModel> questions;
  CORVEXA_SCHEMA_DECLS(QuestionPaperResponse, "Structured response for question paper parsing");
};

struct ReferenceAnswerModel {
  std::string q_id;
  std::string reference_answer;
  CORVEXA_SCHEMA_DECLS(ReferenceAnswerModel, "Model for a single reference answer");
};

struct ReferenceAnswerKeysResponse {
  std::vector<ReferenceAnswerModel> reference_answers;
  CORVEXA_SCHEMA_DECLS(ReferenceAnswerKeysResponse,
                       "Structured response for reference answer generation");
};

struct StudentAnswerModel {
  // Must equal an identifier of the question paper, or the answer is left out of the answersheet.
  std::string q_id;
  std::string answer_text;
  std::vector<int64_t> page_numbers;
  CORVEXA_SCHEMA_DECLS(StudentAnswerModel, "Model for a single student answer");
};

struct AnswersheetResponse {
  std::vector<StudentAnswerModel> answers;
  CORVEXA_SCHEMA_DECLS(AnswersheetResponse, "Structured response for answersheet parsing");
};

#undef CORVEXA_SCHEMA_DECLS

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_SCHEMAS_H_
