/*
 * Renders the reply structs as JSON schemas and reads JSON replies back into those structs. Each
 * json_schema() lists its fields through object_schema, and each from_json() runs parse, which
 * picks the read_fields overload by type; nothing ties the two lists of field names together, so a
 * renamed field must change in both. Lists of structs recurse, with one Reader per JSON object.
 * The Readers of one reply append to the same issue list, and a single SchemaError at the end
 * carries all that was found.
 */
#include "corvexa_core/model_broker/schemas.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/platform/openai/errors.h"

namespace corvexa_core {
namespace {

using nlohmann::ordered_json;

// --- rendering -------------------------------------------------------------

// A field's title as pydantic derives it: "q_id" -> "Q Id".
std::string title_of(std::string_view field) {
  std::string title;
  bool word_start = true;
  for (char c : field) {
    if (c == '_') {
      title += ' ';
      word_start = true;
    } else {
      // Only a to z are raised, independent of the locale, and the rest of a word is kept as
      // written: "max_marks" gives "Max Marks".
      title += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      word_start = false;
    }
  }
  return title;
}

// A braced list made up of pairs that start with a string becomes a JSON object, and ordered_json
// keeps the pairs in the order written.
ordered_json scalar(std::string_view field, const char* type) {
  return {{"title", title_of(field)}, {"type", type}};
}

ordered_json text_field(std::string_view field) { return scalar(field, "string"); }
ordered_json number_field(std::string_view field) { return scalar(field, "number"); }

// The double braces around the item type matter: with single ones, "type" and "integer" would form
// an array of two strings instead of an object.
ordered_json integer_list_field(std::string_view field) {
  return {{"items", {{"type", "integer"}}}, {"title", title_of(field)}, {"type", "array"}};
}

template <class Nested>
ordered_json list_field(std::string_view field) {
  // The reference is resolved from the root of the whole schema, so the root must hold Nested
  // under this same name in "$defs"; defs_of supplies that entry.
  return {{"items", {{"$ref", "#/$defs/" + std::string(Nested::schema_name())}}},
          {"title", title_of(field)},
          {"type", "array"}};
}

using Properties = std::vector<std::pair<std::string, ordered_json>>;

// The strict object schema of `T`; `defs` holds its nested schemas, if any.
// Keys as the official client sends a pydantic model: the model's keys in
// sorted order, then "additionalProperties", which strict mode appends.
template <class T>
ordered_json object_schema(const Properties& properties, ordered_json defs = nullptr) {
  // The key order of the result is the order of the assignments below, because ordered_json does
  // not sort; moving one changes the rendered text.
  ordered_json schema = ordered_json::object();
  if (!defs.is_null()) schema["$defs"] = std::move(defs);
  schema["description"] = std::string(T::description());
  ordered_json props = ordered_json::object();
  ordered_json required = ordered_json::array();
  // Properties keep the order of the caller's list, and each one is also required, so a field
  // cannot be made optional through this function.
  for (const auto& [name, field] : properties) {
    props[name] = field;
    required.push_back(name);
  }
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  schema["title"] = std::string(T::schema_name());
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  return schema;
}

// Works one level deep: a Nested schema with its own "$defs" would keep them inside its entry,
// where references from the root do not look. The nested schemas used here are flat.
template <class Nested>
ordered_json defs_of() {
  return {{std::string(Nested::schema_name()), Nested::json_schema()}};
}

// --- parsing ---------------------------------------------------------------

struct Issue {
  // List items add their zero-based index, as in "questions.0.max_marks".
  std::string loc;  // dotted path of the value, empty for the reply itself
  std::string msg;
};

// Reads the fields of one JSON object, recording every problem instead of
// stopping at the first, as pydantic reports them.
class Reader {
 public:
  Reader(const nlohmann::json& value, std::string loc, std::vector<Issue>* issues)
      : value_(value), loc_(std::move(loc)), issues_(issues) {}

  // True when the value is an object; records an issue otherwise.
  bool is_object(std::string_view schema_name) {
    // Callers check this before reading fields; find() on a non-object returns end(), so without
    // the check one wrong value would be reported as a series of missing fields.
    if (value_.is_object()) return true;
    issues_->push_back(
        {loc_, "Input should be a valid dictionary or instance of " + std::string(schema_name)});
    return false;
  }

  // On a problem `out` keeps its earlier value and reading goes on. A JSON null counts as present,
  // so it is reported as a wrong type and not as a missing field.
  void text(const char* name, std::string& out) {
    const nlohmann::json* v = field(name);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      issue(loc_of(name), "Input should be a valid string");
    }
  }

  void number(const char* name, double& out) {
    const nlohmann::json* v = field(name);
    if (v == nullptr) return;
    // Holds for integers as well as floats, so a mark of 5 is read as 5.0, while the string "5" is
    // an issue.
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      issue(loc_of(name), "Input should be a valid number");
    }
  }

  void integers(const char* name, std::vector<int64_t>& out) {
    const nlohmann::json* v = field(name);
    // The null test must come first, because is_list takes the value by reference. Whichever check
    // fails has already recorded its issue.
    if (v == nullptr || !is_list(*v, loc_of(name))) return;
    for (size_t i = 0; i < v->size(); ++i) {
      int64_t n = 0;
      // A bad item is left out but the later ones are still read, so one pass reports each bad
      // index.
      if (read_integer((*v)[i], loc_of(name) + "." + std::to_string(i), n)) out.push_back(n);
    }
  }

  template <class T>
  void objects(const char* name, std::vector<T>& out);

 private:
  const nlohmann::json* field(const char* name) {
    auto it = value_.find(name);
    if (it == value_.end()) {
      issue(loc_of(name), "Field required");
      return nullptr;
    }
    return &*it;
  }

  bool is_list(const nlohmann::json& v, const std::string& loc) {
    if (v.is_array()) return true;
    issue(loc, "Input should be a valid list");
    return false;
  }

  // Integers, and floats without a fractional part, as pydantic accepts them.
  bool read_integer(const nlohmann::json& v, const std::string& loc, int64_t& out) {
    // Unsigned values must be tested first: is_number_integer() is true for them too, and reading
    // 2^63 as int64_t there would not keep its value. One above the int64_t maximum falls through
    // to the issue at the end.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
      }
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // So 3.0 passes and becomes 3, while 3.5 is rejected.
      if (d != std::trunc(d)) {
        issue(loc, "Input should be a valid integer, got a number with a fractional part");
        return false;
      }
      // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because
      // int64_t ends at 2^63 - 1, and casting a double outside the range is undefined behaviour.
      if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out = static_cast<int64_t>(d);
        return true;
      }
    }
    issue(loc, "Input should be a valid integer");
    return false;
  }

  std::string loc_of(const char* name) const { return loc_.empty() ? name : loc_ + "." + name; }
  void issue(std::string loc, std::string msg) {
    issues_->push_back({std::move(loc), std::move(msg)});
  }

  // Held by reference, so the JSON must outlive the Reader; the issue list is likewise borrowed
  // from parse.
  const nlohmann::json& value_;
  std::string loc_;
  std::vector<Issue>* issues_;
};

// The order of the calls in a read_fields overload is the order in which its issues are reported:
// here a missing statement comes before a bad mark.
void read_fields(Reader& r, CriterionModel& m) {
  r.text("statement", m.statement);
  r.number("mark", m.mark);
}
void read_fields(Reader& r, RubricResponse& m) { r.objects("criteria", m.criteria); }
void read_fields(Reader& r, ReferenceAnswerResponse& m) {
  r.text("reference_answer", m.reference_answer);
}
void read_fields(Reader& r, EvaluationResponse& m) {
  r.integers("fulfilled_criteria", m.fulfilled_criteria);
  r.number("awarded_marks", m.awarded_marks);
  r.text("feedback", m.feedback);
}
void read_fields(Reader& r, QuestionModel& m) {
  r.text("q_id", m.q_id);
  r.text("question_text", m.question_text);
  r.number("max_marks", m.max_marks);
}
void read_fields(Reader& r, QuestionPaperResponse& m) { r.objects("questions", m.questions); }
void read_fields(Reader& r, ReferenceAnswerModel& m) {
  r.text("q_id", m.q_id);
  r.text("reference_answer", m.reference_answer);
}
void read_fields(Reader& r, ReferenceAnswerKeysResponse& m) {
  r.objects("reference_answers", m.reference_answers);
}
void read_fields(Reader& r, StudentAnswerModel& m) {
  r.text("q_id", m.q_id);
  r.text("answer_text", m.answer_text);
  r.integers("page_numbers", m.page_numbers);
}
void read_fields(Reader& r, AnswersheetResponse& m) { r.objects("answers", m.answers); }

// Stands after the read_fields overloads, with which it recurses: it hands each item to the
// overload for T, and that one may call objects() for a list of its own.
template <class T>
void Reader::objects(const char* name, std::vector<T>& out) {
  const nlohmann::json* v = field(name);
  if (v == nullptr || !is_list(*v, loc_of(name))) return;
  for (size_t i = 0; i < v->size(); ++i) {
    // The item's Reader extends the path and shares the issue list, so problems at any depth reach
    // parse.
    Reader item((*v)[i], loc_of(name) + "." + std::to_string(i), issues_);
    T value;
    if (item.is_object(T::schema_name())) read_fields(item, value);
    // Added even when the item had issues, which keeps indexes in step with the JSON list; parse
    // throws in that case, so such a value does not reach its caller.
    out.push_back(std::move(value));
  }
}

// "N validation error(s) for <Schema>" and one "<loc>\n  <msg>" per issue.
std::string error_text(std::string_view schema_name, const std::vector<Issue>& issues) {
  std::string text = std::to_string(issues.size()) +
                     (issues.size() == 1 ? " validation error for " : " validation errors for ") +
                     std::string(schema_name);
  for (const Issue& issue : issues) {
    text += "\n";
    // The path is empty only when the reply itself is not an object; its message then follows the
    // heading directly.
    if (!issue.loc.empty()) text += issue.loc + "\n";
    text += "  " + issue.msg;
  }
  return text;
}

// Reads the whole reply before deciding: one issue anywhere rejects it, and the partly filled
// value is dropped. Keys that no read_fields overload asks for are ignored.
template <class T>
T parse(const nlohmann::json& reply) {
  std::vector<Issue> issues;
  T value;
  Reader reader(reply, "", &issues);
  if (reader.is_object(T::schema_name())) read_fields(reader, value);
  if (!issues.empty()) throw openai::SchemaError(error_text(T::schema_name(), issues));
  return value;
}

}  // namespace

// --- the ten schemas -------------------------------------------------------

ordered_json CriterionModel::json_schema() {
  return object_schema<CriterionModel>(
      {{"statement", text_field("statement")}, {"mark", number_field("mark")}});
}
// Read on its own, a criterion reports paths such as "mark"; within a rubric, objects() goes
// straight to read_fields and the path is "criteria.0.mark".
CriterionModel CriterionModel::from_json(const nlohmann::json& reply) {
  return parse<CriterionModel>(reply);
}

// The nested type is named twice, for the reference and for its target; both must be the same type
// or the "$ref" points at nothing.
ordered_json RubricResponse::json_schema() {
  return object_schema<RubricResponse>({{"criteria", list_field<CriterionModel>("criteria")}},
                                       defs_of<CriterionModel>());
}
RubricResponse RubricResponse::from_json(const nlohmann::json& reply) {
  return parse<RubricResponse>(reply);
}

ordered_json ReferenceAnswerResponse::json_schema() {
  return object_schema<ReferenceAnswerResponse>(
      {{"reference_answer", text_field("reference_answer")}});
}
ReferenceAnswerResponse ReferenceAnswerResponse::from_json(const nlohmann::json& reply) {
  return parse<ReferenceAnswerResponse>(reply);
}

// Without nested structs `defs` keeps its null default, and no "$defs" key is rendered.
ordered_json EvaluationResponse::json_schema() {
  return object_schema<EvaluationResponse>(
      {{"fulfilled_criteria", integer_list_field("fulfilled_criteria")},
       {"awarded_marks", number_field("awarded_marks")},
       {"feedback", text_field("feedback")}});
}
EvaluationResponse EvaluationResponse::from_json(const nlohmann::json& reply) {
  return parse<EvaluationResponse>(reply);
}

ordered_json QuestionModel::json_schema() {
  return object_schema<QuestionModel>({{"q_id", text_field("q_id")},
                                       {"question_text", text_field("question_text")},
                                       {"max_marks", number_field("max_marks")}});
}
QuestionModel QuestionModel::from_json(const nlohmann::json& reply) {
  return parse<QuestionModel>(reply);
}

ordered_json QuestionPaperResponse::json_schema() {
  return object_schema<QuestionPaperResponse>(
      {{"questions", list_field<QuestionModel>("questions")}}, defs_of<QuestionModel>());
}
QuestionPaperResponse QuestionPaperResponse::from_json(const nlohmann::json& reply) {
  return parse<QuestionPaperResponse>(reply);
}

ordered_json ReferenceAnswerModel::json_schema() {
  return object_schema<ReferenceAnswerModel>(
      {{"q_id", text_field("q_id")}, {"reference_answer", text_field("reference_answer")}});
}
ReferenceAnswerModel ReferenceAnswerModel::from_json(const nlohmann::json& reply) {
  return parse<ReferenceAnswerModel>(reply);
}

ordered_json ReferenceAnswerKeysResponse::json_schema() {
  return object_schema<ReferenceAnswerKeysResponse>(
      {{"reference_answers", list_field<ReferenceAnswerModel>("reference_answers")}},
      defs_of<ReferenceAnswerModel>());
}
ReferenceAnswerKeysResponse ReferenceAnswerKeysResponse::from_json(const nlohmann::json& reply) {
  return parse<ReferenceAnswerKeysResponse>(reply);
}

ordered_json StudentAnswerModel::json_schema() {
  return object_schema<StudentAnswerModel>({{"q_id", text_field("q_id")},
                                            {"answer_text", text_field("answer_text")},
                                            {"page_numbers", integer_list_field("page_numbers")}});
}
StudentAnswerModel StudentAnswerModel::from_json(const nlohmann::json& reply) {
  return parse<StudentAnswerModel>(reply);
}

ordered_json AnswersheetResponse::json_schema() {
  return object_schema<AnswersheetResponse>(
      {{"answers", list_field<StudentAnswerModel>("answers")}}, defs_of<StudentAnswerModel>());
}
// For example, page numbers [1, 2.5] in the second answer are reported at
// "answers.1.page_numbers.1", and the whole sheet is rejected.
AnswersheetResponse AnswersheetResponse::from_json(const nlohmann::json& reply) {
  return parse<AnswersheetResponse>(reply);
}

}  // namespace corvexa_core
