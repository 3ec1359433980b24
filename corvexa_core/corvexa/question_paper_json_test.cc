/*
 * Runs the question paper import and the rubric reader on JSON text and decoded documents, and
 * compares the resulting objects, error texts and printed lines with exact expectations. Many
 * tests start from OneQuestion, patch its single entry, and pass the document to Import when it
 * should be accepted or to RefusalOf when it should be refused; TextRefusal plays the second part
 * for raw text. The helpers start a StdoutCapture before the call and take its text afterwards, so
 * output is tied to one import. Expected syntax errors are derived at run time from
 * nlohmann/json's own message through ReaderMessage and WithTokenCut, so a change of wording in
 * the library does not break them.
 */
#include "corvexa_core/corvexa/internal/question_paper_json.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/corvexa/errors.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/utf8.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::internal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::StdoutCapture;

// Compared for equality, not as a substring: a refusal inside the questions must print this line
// and none of the three result lines.
constexpr char kCreating[] = "Creating QuestionPaper from JSON...\n";

// A valid one-question document whose entry can be patched.
ordered_json OneQuestion(const ordered_json& entry_patch = ordered_json::object()) {
  // The integer 2 is the mark that later tests rely on, read back as 2.0. The three fields
  // together are a complete entry, so an unpatched document imports.
  ordered_json entry = {{"q_id", "Q1"}, {"question_text", "Define force."}, {"max_marks", 2}};
  // Assignment by key overwrites a field already present, so a max_marks patch replaces the 2, and
  // appends one that is not, such as rubric. A patch can therefore not remove a field; tests of
  // missing fields build their entry themselves.
  for (const auto& [key, value] : entry_patch.items()) entry[key] = value;
  // The braces around entry hold one element that is not a key-value pair, so nlohmann/json makes
  // it an array with one question rather than an object.
  return {{"subject", "Physics"}, {"class_level", "Grade 9"}, {"questions", {entry}}};
}

// The ValidationError text that importing `document` raises, and what it printed.
struct Refusal {
  // Both fields stay empty when the import unexpectedly succeeds; ADD_FAILURE has marked the test
  // as failed by then.
  std::string message;
  std::string printed;
};

// A template, so that a json and an ordered_json document each reach their own overload of
// question_paper_from_json_document without being converted first.
template <class Document>
Refusal RefusalOf(const Document& document) {
  StdoutCapture capture;
  // Only ValidationError is caught. An exception of another type leaves the helper and fails the
  // test, which holds the import to its promise of throwing nothing else.
  try {
    question_paper_from_json_document(document);
  } catch (const ValidationError& error) {
    // Taken inside the handler, so the text includes what was printed before the throw.
    return {error.what(), capture.take()};
  }
  ADD_FAILURE() << "import accepted " << document.dump();
  return {};
}

Refusal TextRefusal(const std::string& text) {
  StdoutCapture capture;
  try {
    question_paper_from_json_text(text);
  } catch (const ValidationError& error) {
    return {error.what(), capture.take()};
  }
  // Reports the size and not the text, because some callers pass inputs of ten million bytes.
  ADD_FAILURE() << "import accepted text of " << text.size() << " bytes";
  return {};
}

// What the JSON reader itself says of `text`, without its "[json.exception...] "
// tag: the wording is the reader's, and differs between its releases.
std::string ReaderMessage(const std::string& text) {
  // The base class is caught because the reader uses several exception types: a syntax error is a
  // parse_error, while a number beyond the double range is an out_of_range.
  try {
    const ordered_json accepted = ordered_json::parse(text);
  } catch (const json::exception& error) {
    const std::string message = error.what();
    return message.substr(message.find("] ") + 2);
  }
  ADD_FAILURE() << "the reader accepted text of " << text.size() << " bytes";
  return {};
}

// `message` with `token`, which must be in it, cut to "..." and its last `keep` bytes.
std::string WithTokenCut(const std::string& message, const std::string& token, size_t keep) {
  // The first occurrence is the one cut. With token "abcdef" and keep 2, "near 'abcdef'" becomes
  // "near '...ef'".
  const size_t at = message.find(token);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the reader's message does not quote the token";
    return message;
  }
  // Here keep must not exceed the token's size: the subtraction is unsigned and would wrap, and
  // substr would then throw.
  return message.substr(0, at) + "..." + token.substr(token.size() - keep) +
         message.substr(at + token.size());
}

// find_invalid yields a position in the text; a result equal to the size, one past the last byte,
// is read as no malformed byte found.
bool IsValidUtf8(const std::string& text) { return py::utf8::find_invalid(text) == text.size(); }

// Catches nothing, so a refusal surfaces as an exception in the calling test. Output is captured
// even when the caller passes no pointer, which keeps the report lines out of the test log.
std::shared_ptr<QuestionPaper> Import(const ordered_json& document,
                                      std::string* printed = nullptr) {
  StdoutCapture capture;
  auto paper = question_paper_from_json_document(document);
  std::string out = capture.take();
  if (printed) *printed = out;
  return paper;
}

TEST(QuestionPaperJsonTest, BuildsTheWholePaperAndPrintsTheReport) {
  // In a raw literal the \n of the reference answer stays two characters, a JSON escape that the
  // reader turns into a line break. The expected value further down is an ordinary literal and
  // holds real line breaks.
  const std::string text = R"({
    "subject": "Mathematics", "class_level": "Grade 10",
    "questions": [
      {"q_id": "Q1", "question_text": "Solve for x: 2x + 5 = 15", "max_marks": 3,
       "rubric": {"criteria": [{"statement": "Correct algebraic manipulation", "mark": 2.0},
                               {"statement": "Clear presentation", "mark": 1.0}]},
       "reference_answer": "2x + 5 = 15\n2x = 15 - 5\n2x = 10\nx = 5"},
      {"q_id": "Q2", "question_text": "What is the area of a circle with radius 5 cm?",
       "max_marks": 2, "rubric": {"criteria": []},
       "reference_answer": "Area = πr² = π × 5² = 25π ≈ 78.54 cm²"}
    ]})";
  StdoutCapture capture;
  auto paper = question_paper_from_json_text(text);
  // The marks are the integers 3 and 2, yet the total appears as 5.0, the text form of a
  // floating-point sum.
  EXPECT_EQ(capture.take(),
            "Creating QuestionPaper from JSON...\n"
            "QuestionPaper created successfully from JSON!\n"
            "Created 2 questions\n"
            "Total marks: 5.0\n");
  EXPECT_EQ(paper->subject, "Mathematics");
  EXPECT_EQ(paper->class_level, "Grade 10");
  // The document has no language key, so this is the default.
  EXPECT_EQ(paper->language, "English");
  EXPECT_THAT(paper->get_question_ids(), ElementsAre("Q1", "Q2"));
  const Question& q1 = paper->get_question("Q1");
  EXPECT_EQ(q1.text, "Solve for x: 2x + 5 = 15");
  EXPECT_EQ(q1.max_marks, 3.0);
  // ASSERT rather than EXPECT, because the next check dereferences the optional and must not run
  // on an empty one.
  ASSERT_TRUE(q1.rubric.has_value());
  EXPECT_EQ(*q1.rubric, Rubric({Criterion("Correct algebraic manipulation", 2.0),
                                Criterion("Clear presentation", 1.0)}));
  EXPECT_EQ(q1.reference_answer, "2x + 5 = 15\n2x = 15 - 5\n2x = 10\nx = 5");
  const Question& q2 = paper->get_question("Q2");
  // An empty criteria list still gives a rubric, one without criteria. That differs from an empty
  // rubric value, such as {} or null, which leaves the question without a rubric.
  ASSERT_TRUE(q2.rubric.has_value());
  EXPECT_TRUE(q2.rubric->criteria.empty());
  EXPECT_EQ(q2.reference_answer,
            "Area = \u03c0r\u00b2 = \u03c0 \u00d7 5\u00b2 = 25\u03c0 \u2248 78.54 cm\u00b2");
}

TEST(QuestionPaperJsonTest, OrderedAndPlainDocumentsGiveTheSamePaper) {
  // Passing through text into json also changes the key order: json keeps object keys sorted, so
  // class_level and questions now come before subject. The result must not depend on that.
  const json plain = json::parse(OneQuestion().dump());
  StdoutCapture capture;
  auto from_plain = question_paper_from_json_document(plain);
  auto from_ordered = question_paper_from_json_document(OneQuestion());
  EXPECT_EQ(from_plain->get_question_ids(), from_ordered->get_question_ids());
  EXPECT_EQ(from_plain->get_question("Q1").max_marks, 2.0);
}

TEST(QuestionPaperJsonTest, LanguageIsEnglishOnlyWhenAbsent) {
  struct Case {
    ordered_json language;
    std::optional<std::string> expected;
  };
  // An empty text and a null are both present values: the first stays an empty string and the
  // second becomes none. Neither falls back to English.
  for (const Case& c : std::vector<Case>{{"Hindi", "Hindi"}, {"", ""}, {nullptr, std::nullopt}}) {
    ordered_json document = OneQuestion();
    document["language"] = c.language;
    EXPECT_EQ(Import(document)->language, c.expected) << c.language.dump();
  }
  EXPECT_EQ(Import(OneQuestion())->language, "English");
}

// Values the paper keeps as text take Python's str() form.
TEST(QuestionPaperJsonTest, NonTextValuesTakeTheirPythonTextForm) {
  struct Case {
    std::string json_value;
    std::string expected;
  };
  // The number cases sit on boundaries. 18446744073709551615 is the largest unsigned 64-bit value,
  // and 9223372036854775808 still fits unsigned, but -9223372036854775809 is one below the signed
  // minimum and must keep its digits another way. "-0" has neither fraction nor exponent, so it is
  // an integer and loses its sign. Floats change to exponent form at 1e16 and below 0.0001. Texts
  // are quoted and escaped only inside a list or object, with double quotes when they contain an
  // apostrophe.
  const std::vector<Case> cases = {
      {R"("Physics")", "Physics"},
      {R"("")", ""},
      {"10", "10"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.5", "2.5"},
      {"10.0", "10.0"},
      {"1e16", "1e+16"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.0", "1.0"},
      {"1e5", "100000.0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"true", "True"},
      {"false", "False"},
      {"[]", "[]"},
      {"[123456789012345678901234567890, {\"k\": [-99999999999999999999]}]",
       "[123456789012345678901234567890, {'k': [-99999999999999999999]}]"},
      {R"([1, "a", null, [true]])", "[1, 'a', None, [True]]"},
      {R"({"b": 1, "a": "it's"})", R"({'b': 1, 'a': "it's"})"},
      {R"(["tab\there", "é"])", R"(['tab\there', 'é'])"},
  };
  for (const Case& c : cases) {
    // Puts the same JSON value in five places at once: subject, class level, language, reference
    // answer and criterion statement. One case thus shows that they all share one text form.
    const std::string text = R"({"subject": )" + c.json_value + R"(, "class_level": )" +
                             c.json_value + R"(, "language": )" + c.json_value +
                             R"(, "questions": [{"q_id": "Q1", "question_text": "t", "max_marks": 1,
                                 "reference_answer": )" +
                             c.json_value + R"(, "rubric": {"criteria": [{"statement": )" +
                             c.json_value + R"(, "mark": 1}]}}]})";
    StdoutCapture capture;
    auto paper = question_paper_from_json_text(text);
    EXPECT_EQ(paper->subject, c.expected) << c.json_value;
    EXPECT_EQ(paper->class_level, c.expected) << c.json_value;
    EXPECT_EQ(paper->language, c.expected) << c.json_value;
    const Question& question = paper->get_question("Q1");
    EXPECT_EQ(question.rubric->criteria.at(0).statement, c.expected) << c.json_value;
    // An empty value leaves the reference answer unset.
    const bool empty = c.json_value == R"("")" || c.json_value == "-0" || c.json_value == "false" ||
                       c.json_value == "[]";
    // Emptiness is judged on the JSON value and not on its text form: -0 and false would read "0"
    // and "False", yet they leave no reference answer. The same values do appear in full as
    // subject and statement.
    if (empty) {
      EXPECT_FALSE(question.reference_answer.has_value()) << c.json_value;
    } else {
      EXPECT_EQ(question.reference_answer, c.expected) << c.json_value;
    }
  }
}

// A null subject, class level or language stays none; elsewhere null is
// written "None" or, as a reference answer, left out as empty.
TEST(QuestionPaperJsonTest, NullPaperTextsAreKeptAsNone) {
  StdoutCapture capture;
  auto paper = question_paper_from_json_text(
      R"({"subject": null, "class_level": null, "language": null, "questions": [{"q_id": "Q1",
          "question_text": "t", "max_marks": 1, "reference_answer": null,
          "rubric": {"criteria": [{"statement": null, "mark": 1}]}}]})");
  EXPECT_EQ(paper->subject, std::nullopt);
  EXPECT_EQ(paper->class_level, std::nullopt);
  EXPECT_EQ(paper->language, std::nullopt);
  const Question& question = paper->get_question("Q1");
  EXPECT_FALSE(question.reference_answer.has_value());
  // A criterion statement has no none state, so null becomes the word, unlike the three paper
  // texts above.
  EXPECT_EQ(question.rubric->criteria.at(0).statement, "None");
  // So does a decoded document.
  ordered_json document = OneQuestion();
  document["subject"] = nullptr;
  EXPECT_EQ(Import(document)->subject, std::nullopt);
  EXPECT_EQ(Import(document)->class_level, "Grade 9");
}

// The digits of a large integer belong to the value that stands in the
// document: a repeated key replaces them with its last value.
TEST(QuestionPaperJsonTest, LargeIntegersUnderRepeatedKeys) {
  struct Case {
    std::string subject;
    std::string expected;
  };
  // Enough keys that the reader indexes them.
  std::string many_keys = "{";
  // Leaves the object open after `"k10": 10, `, so that a case can append its own repeated key and
  // the closing brace.
  for (int i = 1; i <= 10; ++i)
    many_keys += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Each case puts a large integer at a place that a repeated key also writes. In the third, the
  // first element of "a" is replaced by 1.5, and the old digits must not reappear there. In the
  // fourth, the digits under "b" go while those under the later "c" stay. In the last, k3 is 3,
  // then a large integer, then 0.5, and it keeps its third position throughout.
  const std::vector<Case> cases = {
      {R"({"a": 123456789012345678901234567890, "a": 2.5})", "{'a': 2.5}"},
      {R"({"a": 1.5, "a": 99999999999999999999})", "{'a': 99999999999999999999}"},
      {R"({"a": [99999999999999999999], "a": [1.5]})", "{'a': [1.5]}"},
      {R"({"a": {"b": 99999999999999999999}, "a": {"b": 2.5}, "c": 99999999999999999999})",
       "{'a': {'b': 2.5}, 'c': 99999999999999999999}"},
      {R"({"a": [1, 99999999999999999999], "a": [3, {"d": 88888888888888888888}]})",
       "{'a': [3, {'d': 88888888888888888888}]}"},
      {many_keys + R"("k3": 99999999999999999999, "k3": 0.5})",
       "{'k1': 1, 'k2': 2, 'k3': 0.5, 'k4': 4, 'k5': 5, 'k6': 6, 'k7': 7, 'k8': 8, 'k9': 9, "
       "'k10': 10}"},
  };
  for (const Case& c : cases) {
    StdoutCapture capture;
    auto paper = question_paper_from_json_text(
        R"({"subject": )" + c.subject +
        R"(, "class_level": 1, "questions": [{"q_id": "Q1", "question_text": "t", "max_marks": 1}]})");
    EXPECT_EQ(paper->subject, c.expected) << c.subject;
  }
  // As a mark the integer is the nearest floating-point number.
  StdoutCapture capture;
  auto paper = question_paper_from_json_text(
      R"({"subject": 1, "class_level": 1, "questions": [{"q_id": "Q1", "question_text": "t",
          "max_marks": 123456789012345678901234567890}]})");
  EXPECT_EQ(paper->get_question("Q1").max_marks, 1.2345678901234568e+29);
}

TEST(QuestionPaperJsonTest, TopLevelRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string prefix = "Failed to create QuestionPaper from JSON: ";
  // The keys are looked for in the order subject, class_level, questions, and before the entries
  // are read: the first two cases hold the invalid entry 1, yet the missing key is named. A text
  // document is searched for substrings, so "subject class_level questions" passes all three tests
  // and fails only at the look-up. Numbers, booleans and null cannot be searched at all.
  const std::vector<Case> cases = {
      {R"({"class_level": 1, "questions": [1]})", "Missing required field: subject"},
      {R"({"subject": 1, "questions": [1]})", "Missing required field: class_level"},
      {R"({"subject": 1, "class_level": 1})", "Missing required field: questions"},
      {R"({"subject": 1, "class_level": 1, "questions": []})",
       "Questions must be a non-empty list"},
      {R"({"subject": 1, "class_level": 1, "questions": {"q_id": "Q1"}})",
       "Questions must be a non-empty list"},
      {R"({"subject": 1, "class_level": 1, "questions": "Q1"})",
       "Questions must be a non-empty list"},
      {"[]", "Missing required field: subject"},
      {R"("some text")", "Missing required field: subject"},
      {"[1, 2]", "Missing required field: subject"},
      // Python's `in` finds the keys in a list or a text, then the look-up fails.
      {R"(["subject", "class_level", "questions"])",
       prefix + "list indices must be integers or slices, not str"},
      {R"("subject class_level questions")", prefix + "string indices must be integers, not 'str'"},
      {"5", prefix + "argument of type 'int' is not iterable"},
      {"2.5", prefix + "argument of type 'float' is not iterable"},
      {"true", prefix + "argument of type 'bool' is not iterable"},
      {"null", prefix + "argument of type 'NoneType' is not iterable"},
  };
  for (const Case& c : cases) {
    const Refusal refusal = TextRefusal(c.text);
    EXPECT_EQ(refusal.message, c.message) << c.text;
    // Nothing is printed, not even for the list and the text that contain all three names: the
    // start line comes only after the top-level checks.
    EXPECT_EQ(refusal.printed, "") << c.text;
  }
}

// Texts given as max_marks are converted before the range test. "1e-400" is too small for a double
// and "1e400" too large, and both are refused, as are "inf" and "nan". Digit groups with
// underscores and hexadecimal are not accepted as numbers. A rubric of another type is refused
// only when it is not empty, so true and [1] fail here while false and [] are accepted elsewhere.
TEST(QuestionPaperJsonTest, QuestionEntryRefusals) {
  struct Case {
    ordered_json patch;
    std::string message;
  };
  // How the braces nest decides the JSON type. A list whose elements are all key-value pairs
  // becomes an object, and every other list an array. So {{"statement", "s"}} under criteria is an
  // object and breaks the list rule, {"s"} is an array holding a text, and {{{"mark", 1}}} is an
  // array holding one object.
  const std::vector<Case> cases = {
      {{{"q_id", "   "}}, "q_id must be a non-empty string"},
      {{{"q_id", "\u00a0\u3000\t"}}, "q_id must be a non-empty string"},
      {{{"q_id", 1}}, "q_id must be a non-empty string"},
      {{{"q_id", nullptr}}, "q_id must be a non-empty string"},
      {{{"question_text", ""}}, "question_text must be a non-empty string"},
      {{{"question_text", {"a"}}}, "question_text must be a non-empty string"},
      {{{"max_marks", 0}}, "max_marks must be a positive number"},
      {{{"max_marks", -0.0}}, "max_marks must be a positive number"},
      {{{"max_marks", -2}}, "max_marks must be a positive number"},
      {{{"max_marks", false}}, "max_marks must be a positive number"},
      {{{"max_marks", nullptr}}, "max_marks must be a positive number"},
      {{{"max_marks", ordered_json::array({3})}}, "max_marks must be a positive number"},
      {{{"max_marks", {{"value", 3}}}}, "max_marks must be a positive number"},
      {{{"max_marks", "four"}}, "max_marks must be a positive number"},
      {{{"max_marks", "1e-400"}}, "max_marks must be a positive number"},
      {{{"max_marks", "1e400"}}, "max_marks must be a positive number"},
      {{{"max_marks", "inf"}}, "max_marks must be a positive number"},
      {{{"max_marks", "nan"}}, "max_marks must be a positive number"},
      {{{"max_marks", "1_000"}}, "max_marks must be a positive number"},
      {{{"max_marks", "0x10"}}, "max_marks must be a positive number"},
      {{{"max_marks", std::numeric_limits<double>::infinity()}},
       "max_marks must be a positive number"},
      {{{"max_marks", std::numeric_limits<double>::quiet_NaN()}},
       "max_marks must be a positive number"},
      {{{"rubric", {{"points", 1}}}}, "Rubric must contain 'criteria' field"},
      {{{"rubric", {{"criteria", {{"statement", "s"}}}}}}, "Rubric criteria must be a list"},
      {{{"rubric", {{"criteria", "none"}}}}, "Rubric criteria must be a list"},
      {{{"rubric", {{"criteria", {"s"}}}}}, "Each criterion must be a dictionary"},
      {{{"rubric", {{"criteria", {{{"mark", 1}}}}}}},
       "Each criterion must have 'statement' and 'mark' fields"},
      {{{"rubric", {{"criteria", {{{"statement", "s"}}}}}}},
       "Each criterion must have 'statement' and 'mark' fields"},
      {{{"rubric", {{"criteria", {{{"statement", "s"}, {"mark", -1}}}}}}},
       "Criterion mark must be a non-negative number"},
      {{{"rubric", {{"criteria", {{{"statement", "s"}, {"mark", "one"}}}}}}},
       "Criterion mark must be a non-negative number"},
      {{{"rubric", {{"criteria", {{{"statement", "s"}, {"mark", nullptr}}}}}}},
       "Criterion mark must be a non-negative number"},
      {{{"rubric", "full marks"}},
       "Failed to create QuestionPaper from JSON: argument 'rubric_data' must be a dict, not str"},
      {{{"rubric", ordered_json::array({1})}},
       "Failed to create QuestionPaper from JSON: argument 'rubric_data' must be a dict, not list"},
      {{{"rubric", true}},
       "Failed to create QuestionPaper from JSON: argument 'rubric_data' must be a dict, not bool"},
  };
  for (const Case& c : cases) {
    const Refusal refusal = RefusalOf(OneQuestion(c.patch));
    // An infinite or NaN patch shows up as null in this label, because dump() writes non-finite
    // numbers that way.
    EXPECT_EQ(refusal.message, c.message) << c.patch.dump();
    EXPECT_EQ(refusal.printed, kCreating) << c.patch.dump();
  }
}

TEST(QuestionPaperJsonTest, MissingEntryFieldsAreNamedInOrderBeforeAnyValueIsTested) {
  struct Case {
    ordered_json entry;
    std::string message;
  };
  // A q_id of 5 would be refused for its type, so a message naming another field proves that
  // presence is tested for all fields first. The first entry lacks max_marks as well, and only
  // q_id, the earlier one, is reported.
  const std::vector<Case> cases = {
      {{{"question_text", 5}}, "Question missing required field: q_id"},
      {{{"q_id", 5}, {"max_marks", 1}}, "Question missing required field: question_text"},
      {{{"q_id", 5}, {"question_text", "t"}}, "Question missing required field: max_marks"},
      {"Q1", "Failed to create QuestionPaper from JSON: argument 'q_data' must be a dict, not str"},
      {nullptr,
       "Failed to create QuestionPaper from JSON: argument 'q_data' must be a dict, not NoneType"},
  };
  for (const Case& c : cases) {
    // Builds the document directly, since a patch to OneQuestion cannot take a field away. The
    // braces around c.entry make a one-element array even when the entry is a text or null.
    ordered_json document = {{"subject", "s"}, {"class_level", "c"}, {"questions", {c.entry}}};
    EXPECT_EQ(RefusalOf(document).message, c.message) << c.entry.dump();
  }
}

TEST(QuestionPaperJsonTest, NumericValuesConvert) {
  struct Case {
    ordered_json max_marks;
    double expected;
  };
  // Blanks around a text are dropped, including the non-breaking space U+00A0 and the em space
  // U+2003. Forms that JSON numbers do not allow, such as "+4", ".5", "5." and "0001.50", are
  // accepted inside a text. The largest unsigned integer has no exact double, so both sides round
  // to 2 to the power of 64.
  const std::vector<Case> cases = {
      {3, 3.0},         {"3", 3.0},
      {" 2.5\n", 2.5},  {"\u00a03\u2003", 3.0},
      {"+4", 4.0},      {".5", 0.5},
      {"5.", 5.0},      {"1E2", 100.0},
      {"1e-2", 0.01},   {true, 1.0},
      {0.25, 0.25},     {"0001.50", 1.5},
      {"1e308", 1e308}, {18446744073709551615ull, 18446744073709551615.0},
  };
  for (const Case& c : cases) {
    // The paper is a temporary that lives until the end of the comparison. The mark is read within
    // that expression, so no reference into the paper outlives it.
    EXPECT_EQ(Import(OneQuestion({{"max_marks", c.max_marks}}))->get_question("Q1").max_marks,
              c.expected)
        << c.max_marks.dump();
  }
}

TEST(QuestionPaperJsonTest, EntryEdgesThatAreAccepted) {
  // Surrounding blanks stay on the identifier; no rubric from empty values;
  // blank reference answers are kept as they are.
  auto paper = Import(OneQuestion({{"q_id", " Q1 "}, {"rubric", nullptr}}));
  EXPECT_THAT(paper->get_question_ids(), ElementsAre(" Q1 "));
  EXPECT_FALSE(paper->get_question(" Q1 ").rubric.has_value());
  // Null, {}, [], false, 0 and the empty text count as empty for both fields. Their type is not
  // examined, so none of them meets the refusal that a non-empty value of the wrong type gets.
  for (const ordered_json& empty :
       {ordered_json(nullptr), ordered_json::object(), ordered_json::array(), ordered_json(false),
        ordered_json(0), ordered_json("")}) {
    auto paper = Import(OneQuestion({{"rubric", empty}, {"reference_answer", empty}}));
    EXPECT_FALSE(paper->get_question("Q1").rubric.has_value()) << empty.dump();
    EXPECT_FALSE(paper->get_question("Q1").reference_answer.has_value()) << empty.dump();
  }
  // Two blanks are not an empty value, so the answer stays as written, whereas a blank q_id or
  // question_text is refused.
  EXPECT_EQ(Import(OneQuestion({{"reference_answer", "  "}}))->get_question("Q1").reference_answer,
            "  ");
  // The accepted lower edges of a criterion: an empty statement, a mark of exactly 0 and an
  // unknown extra key, which is ignored.
  auto zero_mark = Import(OneQuestion(
      {{"rubric", {{"criteria", {{{"statement", ""}, {"mark", 0}, {"comment", "extra"}}}}}}}));
  EXPECT_EQ(*zero_mark->get_question("Q1").rubric, Rubric({Criterion("", 0.0)}));
}

TEST(QuestionPaperJsonTest, RepeatedIdentifiersAndKeys) {
  ordered_json document = OneQuestion();
  // Three key-value pairs in the braces make one object, which is appended to the questions as a
  // second entry with the same identifier.
  document["questions"].push_back({{"q_id", "Q1"}, {"question_text", "again"}, {"max_marks", 4}});
  std::string printed;
  auto paper = Import(document, &printed);
  // Both entries reach the paper, whose own rule keeps one question per identifier.
  EXPECT_EQ(paper->get_question("Q1").text, "again");
  // Count and total describe the finished paper, not the entries read: one question worth 4.0, and
  // not two worth 2 + 4 = 6.
  EXPECT_THAT(printed, HasSubstr("Created 1 questions\nTotal marks: 4.0\n"));

  // A repeated key takes its last value.
  StdoutCapture capture;
  auto repeated = question_paper_from_json_text(
      R"({"subject": "a", "subject": "b", "class_level": 1,
          "questions": [{"q_id": "Q1", "question_text": "t", "max_marks": 1, "max_marks": 2}]})");
  EXPECT_EQ(repeated->subject, "b");
  EXPECT_EQ(repeated->get_question("Q1").max_marks, 2.0);
}

TEST(QuestionPaperJsonTest, KeyOrderOfObjectsIsKeptInTextForms) {
  // Enough keys that the reader indexes them, one of them repeated.
  std::string object = "{";
  // Counts down from k20 to k1, so that neither sorted nor ascending output could match the
  // expectation by chance.
  for (int i = 20; i > 0; --i)
    object += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeated key comes last in the text but must keep its first position, between k8 and k6,
  // and take only the new value.
  object += "\"k7\": \"seven\"}";
  StdoutCapture capture;
  auto paper = question_paper_from_json_text(R"({"subject": )" + object +
                                             R"(, "class_level": 1, "questions": [{"q_id": "Q1",
                                             "question_text": "t", "max_marks": 1}]})");
  std::string expected = "{";
  for (int i = 20; i > 0; --i) {
    // The value "seven" is quoted because it is a text inside an object, while its neighbours are
    // bare integers.
    expected += "'k" + std::to_string(i) + "': " + (i == 7 ? "'seven'" : std::to_string(i));
    expected += i > 1 ? ", " : "}";
  }
  EXPECT_EQ(paper->subject, expected);
}

TEST(QuestionPaperJsonTest, LaterEntryBreaksAfterTheStartLine) {
  ordered_json document = OneQuestion();
  // The broken entry stands between two valid ones, so the import has already read Q1 when it
  // fails and must stop before Q3.
  document["questions"].push_back({{"q_id", "Q2"}, {"question_text", " "}, {"max_marks", 1}});
  document["questions"].push_back({{"q_id", "Q3"}, {"question_text", "t"}, {"max_marks", 1}});
  // A copy to compare with afterwards: a refused import must leave the caller's document as it
  // was.
  const ordered_json before = document;
  const Refusal refusal = RefusalOf(document);
  EXPECT_EQ(refusal.message, "question_text must be a non-empty string");
  EXPECT_EQ(refusal.printed, kCreating);
  EXPECT_EQ(document, before);
}

TEST(QuestionPaperJsonTest, UndecodableTextIsAnInvalidFormat) {
  // Besides syntax errors, the list holds malformed UTF-8: a byte that never occurs (ff), an
  // overlong form (c0 af) and an encoded surrogate (ed a0 80). The text with a zero byte needs its
  // explicit length, as a plain literal would stop at that byte. The last text has two byte order
  // marks; the reader skips one, and the second is an error.
  const std::vector<std::string> texts = {
      "",
      "{",
      "{\"subject\": }",
      "{} trailing",
      "{'subject': 1}",
      "{\"a\": NaN}",
      "{\"a\": Infinity}",
      "{\"a\": -Infinity}",
      "{\"a\": 1e400}",
      "{\"a\": -1e400}",
      "{\"a\": 0x10}",
      "{\"a\": \"\xff\"}",
      "{\"a\": \"\xc0\xaf\"}",
      "{\"a\": \"\xed\xa0\x80\"}",
      std::string("{\"a\": \"x\0y\"}", 13),
      "{\"a\": \"\\ud800\"}",
      "{\"a\": 1} // comment",
      "\xef\xbb\xbf\xef\xbb\xbf{}",
  };
  for (const std::string& text : texts) {
    const Refusal refusal = TextRefusal(text);
    EXPECT_THAT(refusal.message, StartsWith("Invalid JSON format: ")) << text;
    // The library's own tag must be stripped, so that only the reader's sentence follows the
    // prefix.
    EXPECT_THAT(refusal.message, ::testing::Not(HasSubstr("[json.exception"))) << text;
    EXPECT_TRUE(IsValidUtf8(refusal.message)) << text;
    EXPECT_EQ(refusal.printed, "") << text;
  }
  // Short well-formed texts: the reader's message follows unchanged, with its
  // line and column.
  for (const std::string text : {"", "{x", "{\"subject\": }", "{} trailing", "{\"a\": 1,\n}"}) {
    // Both sides parse the same text, so a different wording in another library release changes
    // them together. The last text contains a line break, which puts the error on its second line.
    EXPECT_EQ(TextRefusal(text).message, "Invalid JSON format: " + ReaderMessage(text)) << text;
  }
  // A malformed byte that the reader quotes is written \xNN.
  const std::string malformed = "{\"a\":\n \"\xff\"}";
  std::string reader = ReaderMessage(malformed);
  // Conditional because whether the reader quotes the raw byte is its own choice. If it does, that
  // single byte becomes the four characters \xff; if not, the message is compared unchanged.
  if (const size_t at = reader.find('\xff'); at != std::string::npos) {
    reader.replace(at, 1, "\\xff");
  }
  EXPECT_EQ(TextRefusal(malformed).message, "Invalid JSON format: " + reader);
}

TEST(QuestionPaperJsonTest, ReaderMessagesStayShortAndValidUtf8) {
  // An unterminated text of a megabyte with a malformed byte near its end:
  // the quoted token keeps its last 40 bytes.
  const std::string token = "\"" + std::string(1 << 20, 'a') + "\xff";
  const std::string text = "{\"subject\": " + token;
  const std::string message = TextRefusal(text).message;
  // The 40 bytes are counted before escaping: 39 letters and the malformed byte. Writing that byte
  // as \xff afterwards makes the visible tail 43 characters, so cutting and escaping in the other
  // order would give a different text.
  std::string expected = WithTokenCut(ReaderMessage(text), token, 40);
  expected.replace(expected.find('\xff'), 1, "\\xff");
  EXPECT_EQ(message, "Invalid JSON format: " + expected);
  EXPECT_LT(message.size(), 300u);
  EXPECT_TRUE(IsValidUtf8(message));

  // A 1 followed by 100,000 zeros is far beyond the double range, so the reader quotes the number
  // in an overflow error. Of the digits, the last 40 zeros remain.
  const std::string digits = "1" + std::string(100000, '0');
  const std::string overflow = TextRefusal("[" + digits + "]").message;
  EXPECT_EQ(overflow,
            "Invalid JSON format: " + WithTokenCut(ReaderMessage("[" + digits + "]"), digits, 40));
  EXPECT_LT(overflow.size(), 300u);
}

TEST(QuestionPaperJsonTest, NestingIsBounded) {
  const int limit = kMaxJsonDepth;
  // Wraps inner in depth arrays below the subject key of an otherwise valid paper, so depth alone
  // decides between acceptance and refusal.
  auto nested = [](int depth, const std::string& inner) {
    return R"({"subject": )" + std::string(depth, '[') + inner + std::string(depth, ']') +
           R"(, "class_level": 1, "questions": [{"q_id": "Q1", "question_text": "t",
               "max_marks": 1}]})";
  };
  // The top-level object is one level, so `limit - 1` arrays fit.
  StdoutCapture capture;
  // 511 arrays plus the enclosing object make exactly 512 levels. The subject must also come out
  // as text, so taking the text form has to manage this depth too.
  auto paper = question_paper_from_json_text(nested(limit - 1, ""));
  EXPECT_EQ(paper->subject, std::string(limit - 1, '[') + std::string(limit - 1, ']'));
  EXPECT_EQ(TextRefusal(nested(limit, "")).message,
            "Invalid JSON format: nesting deeper than 512 levels");
  // A hostile depth costs no more than its length.
  EXPECT_EQ(TextRefusal(std::string(10'000'000, '[')).message,
            "Invalid JSON format: nesting deeper than 512 levels");
  // Only the 21 characters of the prefix are compared: after the first brace a key is required, so
  // the second brace is already a syntax error and the depth rule need not be the one that
  // answers.
  EXPECT_EQ(TextRefusal(std::string(10'000'000, '{')).message.substr(0, 21),
            "Invalid JSON format: ");
}

TEST(QuestionPaperJsonTest, DeepCallerDocumentsAreRefusedNotOverflowed) {
  json deep = json::array();
  // Moving the previous value into a new array keeps each step cheap. A copy would duplicate the
  // whole chain every time, and would recurse through its full depth.
  for (int i = 0; i < 100'000; ++i) deep = json::array({std::move(deep)});
  json document = json::parse(OneQuestion().dump());
  // Moved for the same reason. This document never passes through the text reader, so the limit on
  // the text form is what has to stop it, and the refusal carries the general prefix and not
  // "Invalid JSON format: ".
  document["subject"] = std::move(deep);
  EXPECT_EQ(RefusalOf(document).message,
            "Failed to create QuestionPaper from JSON: maximum recursion depth exceeded while "
            "getting the repr of an object");
}

TEST(QuestionPaperJsonTest, InvalidUtf8InCallerDocumentsIsRefused) {
  // nlohmann/json checks UTF-8 when it reads or dumps text, not when a string is stored, so a
  // caller's document can hold such bytes. The four patches place them in the identifier, the
  // question text, the reference answer and, within a list, a criterion statement.
  for (const ordered_json& patch :
       {ordered_json{{"q_id", "Q\xff"}}, ordered_json{{"question_text", "t\xc3"}},
        ordered_json{{"reference_answer", "\xed\xa0\x80"}},
        ordered_json{{"rubric", {{"criteria", {{{"statement", {"\xfe"}}, {"mark", 1}}}}}}}}) {
    ordered_json document = OneQuestion(patch);
    const Refusal refusal = RefusalOf(document);
    EXPECT_THAT(refusal.message,
                StartsWith("Failed to create QuestionPaper from JSON: text is not valid UTF-8"));
  }
}

TEST(QuestionPaperJsonTest, LargeDocumentsImport) {
  // 5 000 questions and a 4 MB reference answer.
  ordered_json document = {
      {"subject", "s"}, {"class_level", "c"}, {"questions", ordered_json::array()}};
  // A mark of 0.5 is exact in binary, so 5,000 of them add up to 2500.0 without rounding and the
  // printed total can be compared as text.
  for (int i = 0; i < 5'000; ++i) {
    std::string q_id = "Q";
    q_id += std::to_string(i);
    document["questions"].push_back({{"q_id", q_id}, {"question_text", "t"}, {"max_marks", 0.5}});
  }
  document["questions"][0]["reference_answer"] = std::string(4 << 20, 'x');
  std::string printed;
  // The function body limits the first capture's lifetime, so it has ended before the second one
  // is created further down.
  auto paper = [&] {
    StdoutCapture capture;
    auto result = question_paper_from_json_text(document.dump());
    printed = capture.take();
    return result;
  }();
  EXPECT_EQ(paper->get_question_ids().size(), 5'000u);
  EXPECT_EQ(paper->get_question("Q0").reference_answer->size(), size_t{4} << 20);
  EXPECT_THAT(printed, HasSubstr("Created 5000 questions\nTotal marks: 2500.0\n"));

  // An object with a great many keys reads in linear time.
  std::string wide = R"({"subject": "s", "class_level": "c", "questions": [{"q_id": "Q1",
      "question_text": "t", "max_marks": 1)";
  // The extra keys all go into the one question entry, where they are unknown and ignored. The
  // closing text after the loop ends the entry, the list and the document.
  for (int i = 0; i < 100'000; ++i) wide += ", \"k" + std::to_string(i) + "\": 0";
  wide += "}]}";
  StdoutCapture capture;
  EXPECT_EQ(question_paper_from_json_text(wide)->get_question_ids().size(), 1u);
}

// ---------------------------------------------------------------------------
// Rubrics from plain data

TEST(RubricFromDataTest, BuildsCriteriaInOrder) {
  StdoutCapture capture;
  // Marks may be numbers, booleans or numeric texts: "1.5" gives 1.5, " 3 " loses its blanks and
  // true counts as 1. In the object statement z stays before a, which needs the ordered document
  // type.
  const Rubric rubric = rubric_from_data(ordered_json::parse(R"([
      {"statement": "Correct answer", "mark": 2, "comment": "ignored"},
      {"statement": 5, "mark": "1.5"},
      {"statement": "", "mark": " 3 "},
      {"statement": ["a", 1], "mark": true},
      {"statement": {"z": 1, "a": null}, "mark": 0},
      {"statement": "negative zero", "mark": -0.0}])"));
  EXPECT_EQ(rubric,
            Rubric({Criterion("Correct answer", 2.0), Criterion("5", 1.5), Criterion("", 3.0),
                    Criterion("['a', 1]", 1.0), Criterion("{'z': 1, 'a': None}", 0.0),
                    Criterion("negative zero", 0.0)}));
  // Needed on top of the equality above, because -0.0 == 0.0 holds. Only the sign bit shows that
  // the mark was passed through unchanged.
  EXPECT_TRUE(std::signbit(rubric.criteria[5].mark));
  EXPECT_EQ(capture.take(), "");
  // Uses the plain json overload, while the rest of this test goes through the ordered one.
  EXPECT_TRUE(rubric_from_data(json::array()).criteria.empty());
}

TEST(RubricFromDataTest, RefusesBrokenCriteriaByPosition) {
  struct Case {
    ordered_json criteria;
    std::string message;
  };
  // Ends with a comma and a blank, so valid criteria can be put in front of a broken one. Two of
  // them followed by "text" make the error name position 2, as positions count from 0.
  const std::string ok = R"({"statement": "s", "mark": 1}, )";
  auto parse = [](const std::string& text) { return ordered_json::parse(text); };
  // The NaN case is built in code because JSON text cannot express it. The mark "-0.5" is a valid
  // number as text and is refused only for its sign.
  const std::vector<Case> cases = {
      {parse(R"([{"statement": "s", "mark": -1}])"),
       "Criterion 0 mark must be a non-negative number"},
      {parse(R"([{"statement": "s", "mark": null}])"),
       "Criterion 0 mark must be a non-negative number"},
      {parse(R"([{"statement": "s", "mark": [1]}])"),
       "Criterion 0 mark must be a non-negative number"},
      {parse(R"([{"statement": "s", "mark": "two"}])"),
       "Criterion 0 mark must be a non-negative number"},
      {parse(R"([{"statement": "s", "mark": "-0.5"}])"),
       "Criterion 0 mark must be a non-negative number"},
      {ordered_json::array({{{"statement", "s"}, {"mark", std::nan("")}}}),
       "Criterion 0 mark must be a non-negative number"},
      {parse("[" + ok + R"({"statement": "s"}])"),
       "Criterion 1 must have 'statement' and 'mark' fields"},
      {parse("[" + ok + R"({"mark": 1}])"), "Criterion 1 must have 'statement' and 'mark' fields"},
      {parse("[" + ok + ok + R"("text"])"), "Criterion 2 must be a dictionary"},
      {parse("[" + ok + ok + R"([]])"), "Criterion 2 must be a dictionary"},
  };
  for (const Case& c : cases) {
    try {
      // A return without an exception leads straight to the failure below it, and an exception of
      // any other type leaves the test as an error.
      rubric_from_data(c.criteria);
      ADD_FAILURE() << c.criteria.dump();
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.criteria.dump();
    }
  }
}

TEST(RubricFromDataTest, NonListIsATypeErrorAndOtherFailuresAreWrapped) {
  // The text "[]" is included to show that a string is not decoded as JSON: it is refused as a
  // non-list like the others.
  for (const ordered_json& value :
       {ordered_json(nullptr), ordered_json::object(), ordered_json("[]"), ordered_json(3)}) {
    EXPECT_THROW(rubric_from_data(value), py::TypeError) << value.dump();
  }
  try {
    // The first criterion is valid and the second has a malformed byte inside a list statement.
    // The failure arises while that statement is turned into text, so the message has the general
    // prefix and no criterion position.
    rubric_from_data(
        ordered_json{{{"statement", "s"}, {"mark", 1}}, {{"statement", {"\xff"}}, {"mark", 1}}});
    ADD_FAILURE();
  } catch (const ValidationError& error) {
    EXPECT_THAT(error.what(), StartsWith("Failed to create rubric: text is not valid UTF-8"));
  }
}

}  // namespace
}  // namespace corvexa_core::internal
