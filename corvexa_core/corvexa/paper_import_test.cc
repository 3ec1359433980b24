// The facade's JSON import and the switch of the current paper.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using testing_support::StdoutCapture;

// The readiness guard's message. The tests expect it behind the prefix of whichever operation was
// called.
constexpr char kNotConfigured[] = "Corvexa is not configured. Call configure() first.";

// Q2 gives its marks as text and has no rubric or reference answer, and the paper names no
// language, so one import shows the conversion, the unset fields and the default language
// together.
constexpr char kPaperText[] = R"({
  "subject": "Physics", "class_level": "Grade 9",
  "questions": [
    {"q_id": "Q1", "question_text": "What is a force?", "max_marks": 2,
     "rubric": {"criteria": [{"statement": "Push or pull", "mark": 2}]},
     "reference_answer": "A push or a pull."},
    {"q_id": "Q2", "question_text": "Define work.", "max_marks": "3"}
  ]
})";

// The report for kPaperText: the number 2 and the text "3" add up to 5.0.
constexpr char kImportLines[] =
    "Creating QuestionPaper from JSON...\n"
    "QuestionPaper created successfully from JSON!\n"
    "Created 2 questions\n"
    "Total marks: 5.0\n";

// Gives back the message for comparison. A call that succeeds yields "(no error)", which matches
// no expected text, and an exception of another type escapes and fails the test.
std::string validation_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

// Gives each test its own configured facade, so a paper or summary entry set in one test can't
// reach the next.
class PaperImportTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    facade = configured();
  }
  std::unique_ptr<Corvexa> facade;
};

// Importing only returns a paper: it doesn't become the current one and leaves no summary entry.
// An earlier paper is installed first so that an unwanted switch would show.
TEST_F(PaperImportTest, ImportsTextAndChangesNothing) {
  const auto earlier = paper_of({{"Q7", "Earlier", 1.0}});
  facade->current_question_paper = earlier;
  StdoutCapture out;
  const std::shared_ptr<QuestionPaper> paper =
      facade->question_paper_from_json(std::string(kPaperText));
  EXPECT_EQ(out.take(), kImportLines);
  EXPECT_EQ(paper->subject, "Physics");
  EXPECT_EQ(paper->language, "English");
  EXPECT_EQ(paper->class_level, "Grade 9");
  EXPECT_EQ(paper->get_question_ids(), (std::vector<std::string>{"Q1", "Q2"}));
  EXPECT_EQ(paper->get_question("Q1").rubric, Rubric({Criterion("Push or pull", 2.0)}));
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "A push or a pull.");
  EXPECT_EQ(paper->get_question("Q2").max_marks, 3.0);
  // A missing "rubric" key leaves the optional unset, which differs from a rubric holding no
  // criteria.
  EXPECT_FALSE(paper->get_question("Q2").rubric.has_value());
  EXPECT_EQ(facade->get_current_question_paper(), earlier);
  EXPECT_EQ(facade->get_processing_summary().dump(), "{}");
}

// Covers the character pointer, ordered and plain document overloads; the test above covers
// std::string. All print the same report and number the questions in the same order.
TEST_F(PaperImportTest, EveryInputFormGivesTheSamePaper) {
  StdoutCapture out;
  const auto from_chars = facade->question_paper_from_json(kPaperText);
  const auto from_ordered = facade->question_paper_from_json(Json::parse(kPaperText));
  const auto from_plain = facade->question_paper_from_json(nlohmann::json::parse(kPaperText));
  EXPECT_EQ(out.take(), std::string(kImportLines) + kImportLines + kImportLines);
  for (const auto& paper : {from_chars, from_ordered, from_plain}) {
    EXPECT_EQ(paper->get_question_ids(), (std::vector<std::string>{"Q1", "Q2"}));
    EXPECT_EQ(paper->get_total_marks(), 5.0);
  }
  EXPECT_NE(from_chars, from_ordered);  // a new paper every time
}

// Separates failures that keep their own text (a missing field, unreadable JSON) from those that
// gain the "Failed to create" prefix (a null pointer, an unconfigured facade).
TEST_F(PaperImportTest, RefusalsPassAndOtherFailuresAreWrapped) {
  StdoutCapture out;
  EXPECT_EQ(validation_error([&] {
              facade->question_paper_from_json(R"({"class_level": "9", "questions": []})");
            }),
            "Missing required field: subject");
  const std::string bad_json = validation_error([&] { facade->question_paper_from_json("{"); });
  // A result of 0 from rfind with position 0 means "starts with". Only the start is compared,
  // because the rest is the reader's own wording.
  EXPECT_EQ(bad_json.rfind("Invalid JSON format: ", 0), 0u) << bad_json;
  const std::string null_text = validation_error(
      [&] { facade->question_paper_from_json(static_cast<const char*>(nullptr)); });
  EXPECT_EQ(null_text.rfind("Failed to create QuestionPaper from JSON: ", 0), 0u) << null_text;
  // None of these inputs gets past the top-level checks, so not even the "Creating" line is
  // printed.
  EXPECT_EQ(out.take(), "");

  Corvexa fresh;
  EXPECT_EQ(validation_error([&] { fresh.question_paper_from_json(kPaperText); }),
            std::string("Failed to create QuestionPaper from JSON: ") + kNotConfigured);
  EXPECT_EQ(out.take(), "");
}

TEST_F(PaperImportTest, ChangeQuestionPaper) {
  StdoutCapture out;
  const auto paper = facade->question_paper_from_json(kPaperText);
  // An entry from another operation is put in first, to show that the switch adds its own beside
  // it.
  facade->last_processing_summary["rubric_update"] = Json{{"status", "completed"}};
  // Drops the import's report so that the next comparison sees only the switch's lines.
  out.take();
  EXPECT_EQ(facade->change_question_paper(paper), paper);
  EXPECT_EQ(out.take(),
            "Changing question paper...\n"
            "Question paper changed successfully!\n"
            "New question paper has 2 questions\n"
            "Total marks: 5.0\n");
  EXPECT_EQ(facade->get_current_question_paper(), paper);
  // Comparing the dump also fixes the key order and the number types: the count is the integer 2,
  // the total the floating-point 5.0.
  EXPECT_EQ(facade->last_processing_summary.dump(),
            R"({"rubric_update":{"status":"completed"},"question_paper_change":{"status":)"
            R"("success","total_questions":2,"total_marks":5.0,"subject":"Physics",)"
            R"("class_level":"Grade 9"}})");

  // A second switch replaces the paper and the entry.
  const auto other = paper_of({{"A", "One", 4.5}});
  facade->change_question_paper(other);
  EXPECT_EQ(facade->get_current_question_paper(), other);
  EXPECT_EQ(facade->last_processing_summary["question_paper_change"].dump(),
            R"({"status":"success","total_questions":1,"total_marks":4.5,"subject":"Physics",)"
            R"("class_level":"Grade 10"})");
}

// A refused switch must change nothing, so the facade starts with a known paper that is compared
// again at the end.
TEST_F(PaperImportTest, ChangeQuestionPaperRefusals) {
  const auto current = paper_of({{"Q1", "a", 1.0}});
  facade->current_question_paper = current;
  Corvexa fresh;
  struct Case {
    Corvexa* facade;
    std::shared_ptr<QuestionPaper> paper;
    std::string message;
  };
  // The unconfigured facade gets a valid paper, so only the readiness check can be what refuses
  // it.
  const Case cases[] = {
      {facade.get(), paper_of({}),
       "Failed to change question paper: Question paper must contain at least one question"},
      {facade.get(), nullptr,
       "Failed to change question paper: question_paper must be a QuestionPaper instance"},
      {&fresh, paper_of({{"Q1", "a", 1.0}}),
       std::string("Failed to change question paper: ") + kNotConfigured},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    EXPECT_EQ(validation_error([&] { c.facade->change_question_paper(c.paper); }), c.message);
    EXPECT_EQ(out.take(), "");
  }
  // After all three refusals the configured facade still has its paper, the fresh one still has
  // none, and no summary entry was written.
  EXPECT_EQ(facade->current_question_paper, current);
  EXPECT_EQ(fresh.current_question_paper, nullptr);
  EXPECT_EQ(facade->last_processing_summary.dump(), "{}");
}

}  // namespace
}  // namespace corvexa_core::testing
