// Corrections of rubrics and reference answers, and rubrics from plain data.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using testing_support::StdoutCapture;

// Compared as part of whole messages, so it must match the text thrown by _validate_configured
// character for character. It holds no quote or backslash, which lets a test splice it into an
// expected JSON dump without escaping.
constexpr char kNotConfigured[] = "Corvexa is not configured. Call configure() first.";

class CorrectionsTest : public FacadeTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base version is called explicitly, before the
    // facade is built.
    FacadeTest::SetUp();
    facade = configured();
    // Both questions start without a rubric, which later checks that nothing was applied depend
    // on. The order Q1, Q2 also shows up in the expected "Available IDs" text.
    paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
  }

  // Builds a rubric of one criterion. The mark need not equal the question's: a 1-mark rubric on
  // Q1, which is worth 2, is still expected to count as updated.
  static Rubric rubric(const std::string& statement, double mark) {
    return Rubric({Criterion(statement, mark)});
  }

  std::unique_ptr<Corvexa> facade;
  std::shared_ptr<QuestionPaper> paper;
};

// The map names Q2 before Q1, the reverse of the paper, so the printed lines and target_questions
// show that entries are applied in the map's order and not the paper's.
TEST_F(CorrectionsTest, RubricsAreStoredAndReported) {
  // Capture begins after SetUp has configured the facade, so the configuration's own progress
  // lines stay out of the expected text.
  StdoutCapture out;
  facade->update_rubrics_for_questions(
      paper, {{"Q2", rubric("Names force times distance", 3)}, {"Q1", rubric("Push or pull", 2)}});
  EXPECT_EQ(out.take(),
            "Updating rubrics for 2 questions...\n"
            "Updating rubric for question Q2...\n"
            "   Rubric updated for Q2\n"
            "Updating rubric for question Q1...\n"
            "   Rubric updated for Q1\n"
            "Rubric update completed!\n"
            "Updated: 2/2 questions\n");
  EXPECT_EQ(paper->get_question("Q1").rubric, rubric("Push or pull", 2));
  EXPECT_EQ(paper->get_question("Q2").rubric, rubric("Names force times distance", 3));
  // Comparing the dump pins the key order as well as the values, because ordered_json keeps keys
  // in insertion order.
  EXPECT_EQ(facade->last_processing_summary["rubric_update"].dump(),
            R"({"status":"completed","target_questions":["Q2","Q1"],"updated_count":2,)"
            R"("failed_count":0,"failed_questions":[]})");
}

TEST_F(CorrectionsTest, ABadReferenceAnswerIsReportedAndSkipped) {
  // An earlier answer is stored so that the failed update can be seen to leave it alone; on a
  // question without one, "kept" and "cleared" would look the same.
  paper->get_question("Q2").set_reference_answer("old answer");
  StdoutCapture out;
  facade->update_reference_answers_for_questions(
      paper, {{"Q1", "  A push or a pull.  "}, {"Q2", " \t\n"}});
  EXPECT_EQ(out.take(),
            "Updating reference answers for 2 questions...\n"
            "Updating reference answer for question Q1...\n"
            "   Reference answer updated for Q1\n"
            "Updating reference answer for question Q2...\n"
            "   Failed to update reference answer for Q2: Reference answer for Q2 cannot be "
            "empty\n"
            "Reference answer update completed!\n"
            "Updated: 1/2 questions\n"
            "Failed to update reference answers for: ['Q2']\n");
  // The surrounding spaces survive: blankness is judged on the text, but the answer is stored
  // untrimmed.
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "  A push or a pull.  ");
  EXPECT_EQ(paper->get_question("Q2").reference_answer, "old answer");
  EXPECT_EQ(facade->last_processing_summary["reference_answer_update"].dump(),
            R"({"status":"completed","target_questions":["Q1","Q2"],"updated_count":1,)"
            R"("failed_count":1,"failed_questions":["Q2"]})");
}

TEST_F(CorrectionsTest, EveryEntryFailingStillCompletes) {
  StdoutCapture out;
  // U+00A0 is a no-break space, two bytes in UTF-8. A blank test that knew just the ASCII spaces
  // would accept it as an answer and give 1/2 here.
  facade->update_reference_answers_for_questions(paper, {{"Q1", ""}, {"Q2", "\u00a0"}});
  const std::string printed = out.take();
  EXPECT_NE(printed.find("Updated: 0/2 questions\n"
                         "Failed to update reference answers for: ['Q1', 'Q2']\n"),
            std::string::npos)
      << printed;
  // "completed" means the run reached its end, not that anything was stored; a caller has to read
  // updated_count or failed_count to learn that.
  EXPECT_EQ(facade->last_processing_summary["reference_answer_update"]["status"], "completed");
  EXPECT_EQ(facade->last_processing_summary["reference_answer_update"]["updated_count"], 0);
}

TEST_F(CorrectionsTest, RefusalsComeBeforeAnyChange) {
  // A planted entry: if a refusal wrote an outcome of its own, the dump compared at the end would
  // differ.
  facade->last_processing_summary["rubric_update"] = Json{{"status", "completed"}};
  struct Case {
    std::shared_ptr<QuestionPaper> paper;
    Corvexa::RubricMap data;
    std::string message;
  };
  // One broken precondition per case: no identifiers, no paper, an unknown identifier. In the
  // last, Q1 is valid and precedes Q9, so applying entries while checking them would leave a
  // rubric on Q1. The message lists the unknown identifier alone.
  const Case cases[] = {
      {paper, {}, "question_ids must be a non-empty list"},
      {nullptr, {{"Q1", rubric("x", 1)}}, "question_paper must be a QuestionPaper instance"},
      {paper,
       {{"Q1", rubric("x", 1)}, {"Q9", rubric("y", 1)}},
       "Invalid question IDs: ['Q9']. Available IDs: ['Q1', 'Q2']"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    EXPECT_EQ(
        error_of<ValidationError>([&] { facade->update_rubrics_for_questions(c.paper, c.data); }),
        c.message);
    EXPECT_EQ(out.take(), "");
  }
  EXPECT_FALSE(paper->get_question("Q1").rubric.has_value());
  EXPECT_EQ(facade->last_processing_summary.dump(), R"({"rubric_update":{"status":"completed"}})");
}

// Here the readiness failure arrives as ProcessingError with a prefix and is recorded in the
// summary, unlike the refused input above, which leaves the summary untouched.
TEST_F(CorrectionsTest, AnUnconfiguredFacadeWritesTheErrorEntry) {
  Corvexa fresh;
  StdoutCapture out;
  EXPECT_EQ(error_of<ProcessingError>([&] {
              // The paper is null as well, yet the configuration message is expected, so readiness
              // must be checked before the arguments.
              fresh.update_rubrics_for_questions(nullptr, {{"Q1", rubric("x", 1)}});
            }),
            std::string("Failed to update rubrics: ") + kNotConfigured);
  EXPECT_EQ(error_of<ProcessingError>([&] {
              fresh.update_reference_answers_for_questions(paper, {{"Q1", "a"}});
            }),
            std::string("Failed to update reference answers: ") + kNotConfigured);
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(fresh.last_processing_summary.dump(),
            R"({"rubric_update":{"status":"error","error":"Failed to update rubrics: )" +
                std::string(kNotConfigured) +
                R"("},"reference_answer_update":{"status":"error","error":)"
                R"("Failed to update reference answers: )" +
                kNotConfigured + R"("}})");
}

// The second rubric run replaces the first one's entry whole: target_questions is ["Q2"], not a
// merged ["Q1","Q2"]. The reference answer entry, written first, keeps both its content and its
// place.
TEST_F(CorrectionsTest, ARerunReplacesOnlyItsOwnEntry) {
  StdoutCapture out;
  facade->update_reference_answers_for_questions(paper, {{"Q1", "a"}});
  facade->update_rubrics_for_questions(paper, {{"Q1", rubric("x", 1)}});
  facade->update_rubrics_for_questions(paper, {{"Q2", rubric("y", 1)}});
  EXPECT_EQ(facade->last_processing_summary.dump(),
            R"({"reference_answer_update":{"status":"completed","target_questions":["Q1"],)"
            R"("updated_count":1,"failed_count":0,"failed_questions":[]},)"
            R"("rubric_update":{"status":"completed","target_questions":["Q2"],)"
            R"("updated_count":1,"failed_count":0,"failed_questions":[]}})");
}

TEST_F(CorrectionsTest, CreateRubricFromDict) {
  // Covers the accepted conversions: an extra field is dropped, the number 5 becomes the text "5",
  // " 1.5 " is read as 1.5, and true counts as 1. An empty statement is allowed, unlike an empty
  // reference answer.
  const Rubric built = Corvexa::create_rubric_from_dict(
      Json::array({{{"statement", "Correct answer"}, {"mark", 2}, {"comment", "ignored"}},
                   {{"statement", 5}, {"mark", " 1.5 "}},
                   {{"statement", ""}, {"mark", true}}}));
  EXPECT_EQ(built,
            Rubric({Criterion("Correct answer", 2.0), Criterion("5", 1.5), Criterion("", 1.0)}));
  // An empty list is valid and gives a rubric without criteria; null and an object are type
  // errors, not validation errors.
  EXPECT_TRUE(Corvexa::create_rubric_from_dict(Json::array()).criteria.empty());
  EXPECT_THROW(Corvexa::create_rubric_from_dict(Json(nullptr)), py::TypeError);
  EXPECT_THROW(Corvexa::create_rubric_from_dict(Json::object()), py::TypeError);
  // Positions in messages count from zero, so the second criterion, which lacks its mark, is
  // reported as 1.
  EXPECT_EQ(error_of<ValidationError>([] {
              Corvexa::create_rubric_from_dict(
                  Json::array({{{"statement", "a"}, {"mark", 1}}, {{"statement", "b"}}}));
            }),
            "Criterion 1 must have 'statement' and 'mark' fields");
}

// Q1's data is good and comes first, so building and applying question by question would have
// changed the paper before Q2 failed. The failure also prints nothing and leaves no summary entry.
TEST_F(CorrectionsTest, RubricsFromDataAreAllBuiltBeforeAnyIsApplied) {
  const Json data = {{"Q1", Json::array({{{"statement", "Push or pull"}, {"mark", 2}}})},
                     {"Q2", Json::array({{{"statement", "no mark"}}})}};
  StdoutCapture out;
  EXPECT_EQ(error_of<ValidationError>([&] { facade->update_rubrics_from_dict(paper, data); }),
            "Criterion 0 must have 'statement' and 'mark' fields");
  EXPECT_EQ(out.take(), "");
  EXPECT_FALSE(paper->get_question("Q1").rubric.has_value());
  EXPECT_FALSE(facade->last_processing_summary.contains("rubric_update"));
}

TEST_F(CorrectionsTest, RubricsFromDataAreApplied) {
  StdoutCapture out;
  // The printed lines match those of update_rubrics_for_questions, since the built rubrics are
  // applied through it.
  facade->update_rubrics_from_dict(
      paper, Json{{"Q1", Json::array({{{"statement", "Correct answer"}, {"mark", 2.0}}})}});
  EXPECT_EQ(out.take(),
            "Updating rubrics for 1 questions...\n"
            "Updating rubric for question Q1...\n"
            "   Rubric updated for Q1\n"
            "Rubric update completed!\n"
            "Updated: 1/1 questions\n");
  EXPECT_EQ(paper->get_question("Q1").rubric, Rubric({Criterion("Correct answer", 2.0)}));
}

TEST_F(CorrectionsTest, RubricsFromDataErrors) {
  StdoutCapture out;
  // A value that is not a list: the list parameter's type error, wrapped.
  const std::string not_a_list = error_of<ProcessingError>([&] {
    // Without Json::array the inner braces form an object, because each element is a pair that
    // starts with a string. Q1 therefore maps to one bare criterion and not to a list.
    facade->update_rubrics_from_dict(paper, Json{{"Q1", {{"statement", "a"}, {"mark", 1}}}});
  });
  // rfind with position 0 can match just at the start, which makes this a prefix test; the wrapped
  // type error's own wording is left open.
  EXPECT_EQ(not_a_list.rfind("Failed to update rubrics from dict: ", 0), 0u) << not_a_list;
  // An empty mapping reaches the identifier check.
  EXPECT_EQ(
      error_of<ValidationError>([&] { facade->update_rubrics_from_dict(paper, Json::object()); }),
      "question_ids must be a non-empty list");
  // The data itself must be an object.
  EXPECT_THROW(facade->update_rubrics_from_dict(paper, Json::array()), py::TypeError);
  // One capture spans all the refusals above, so none of them may print, not even a first progress
  // line.
  EXPECT_EQ(out.take(), "");

  // On an unconfigured facade the correction's own error passes unprefixed,
  // and bad criteria are reported first.
  Corvexa fresh;
  EXPECT_EQ(error_of<ProcessingError>([&] {
              fresh.update_rubrics_from_dict(
                  paper, Json{{"Q1", Json::array({{{"statement", "a"}, {"mark", 1}}})}});
            }),
            std::string("Failed to update rubrics: ") + kNotConfigured);
  // The attempt got as far as update_rubrics_for_questions, which records its failure under its
  // own key.
  EXPECT_EQ(fresh.last_processing_summary["rubric_update"]["status"], "error");
  EXPECT_EQ(error_of<ValidationError>([&] {
              fresh.update_rubrics_from_dict(
                  paper, Json{{"Q1", Json::array({{{"statement", "a"}, {"mark", -1}}})}});
            }),
            "Criterion 0 mark must be a non-negative number");
}

}  // namespace
}  // namespace corvexa_core::testing
