/*
 * Checks the ordering, lookup and ownership rules of question papers, answersheets and rubrics.
 * Papers and sheets are filled through add_question and add_answer, some papers are also changed
 * through their own map, and the results are read back by identifier. MakeRubric supplies rubrics
 * with chosen criteria fulfilled. Marks are compared exactly, without a tolerance, so the expected
 * values are either exact in binary or written as the same sum that the code computes.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds one criterion per mark, in order, then fulfils those at the positions in `fulfilled`.
// Each position must be below marks.size(), since operator[] does no range check. Marks {1.0, 2.0,
// 0.5} with {0, 2} fulfil the criteria worth 1.0 and 0.5.
Rubric MakeRubric(const std::vector<double>& marks, const std::vector<size_t>& fulfilled = {}) {
  Rubric rubric;
  for (size_t i = 0; i < marks.size(); ++i) {
    rubric.criteria.emplace_back("criterion " + std::to_string(i), marks[i]);
  }
  for (size_t index : fulfilled) rubric.criteria[index].set_fulfill(true);
  return rubric;
}

TEST(QuestionPaperTest, KeepsInsertionOrderAndReplacesInPlace) {
  QuestionPaper paper("Physics", "English", "10");
  paper.add_question(Question("Q2", "second", 2.0));
  paper.add_question(Question("Q1", "first", 1.0));
  paper.add_question(Question("Q3", "third", 3.0));
  // Q1 sits in the middle, so a replacement that moved it to the end would show in the order
  // below. The total becomes 2 + 5 + 3 = 10; a second Q1 entry would make it 11.
  paper.add_question(Question("Q1", "first, reworded", 5.0));

  EXPECT_THAT(paper.get_question_ids(), ElementsAre("Q2", "Q1", "Q3"));
  EXPECT_EQ(paper.get_question("Q1").text, "first, reworded");
  EXPECT_EQ(paper.get_question("Q1").max_marks, 5.0);
  EXPECT_EQ(paper.get_all_questions().size(), 3u);
  EXPECT_EQ(paper.get_total_marks(), 10.0);
  EXPECT_TRUE(paper.has_question("Q3"));
  EXPECT_FALSE(paper.has_question("Q4"));
}

TEST(QuestionPaperTest, ManyQuestionsKeepTheirOrderAndLookups) {
  QuestionPaper paper("Physics", "English", "10");
  for (int i = 0; i < 1000; ++i) {
    std::string q_id = "Q";
    q_id += std::to_string(i);
    paper.add_question(Question(q_id, "t", 1.0));
  }
  // Q500 keeps index 500 and goes from 1 mark to 2, so the total is 999 * 1 + 2 = 1001.
  paper.add_question(Question("Q500", "again", 2.0));
  ASSERT_EQ(paper.get_question_ids().size(), 1000u);
  EXPECT_EQ(paper.get_question_ids()[500], "Q500");
  EXPECT_EQ(paper.get_question("Q500").text, "again");
  EXPECT_EQ(paper.get_question("Q999").q_id, "Q999");
  EXPECT_EQ(paper.get_total_marks(), 1001.0);
}

TEST(QuestionPaperTest, LookupsFollowChangesMadeThroughTheMap) {
  QuestionPaper erased("Physics", "English", "10");
  for (const char* q_id : {"Q1", "Q2", "Q3"}) erased.add_question(Question(q_id, "t", 1.0));
  // Removing the first entry moves the others up one place, yet Q3 must still be found under its
  // own identifier.
  erased.get_all_questions().erase("Q1");
  EXPECT_FALSE(erased.has_question("Q1"));
  EXPECT_EQ(erased.get_question("Q3").q_id, "Q3");
  erased.add_question(Question("Q4", "new", 1.0));
  // Q2 is still present, so it is replaced at the front, while the new Q4 has gone behind Q3.
  erased.add_question(Question("Q2", "replaced", 1.0));
  EXPECT_THAT(erased.get_question_ids(), ElementsAre("Q2", "Q3", "Q4"));
  EXPECT_EQ(erased.get_question("Q2").text, "replaced");
  EXPECT_THROW(erased.get_question("Q1"), py::KeyError);

  QuestionPaper inserted("Physics", "English", "10");
  inserted.add_question(Question("Q1", "t", 1.0));
  // This insertion bypasses add_question. The paper must still see Q9, and the add_question below
  // must replace that entry instead of adding a second one.
  inserted.get_all_questions().emplace("Q9", Question("Q9", "inserted", 1.0));
  EXPECT_TRUE(inserted.has_question("Q9"));
  inserted.add_question(Question("Q9", "replaced", 4.0));
  EXPECT_THAT(inserted.get_question_ids(), ElementsAre("Q1", "Q9"));
  EXPECT_EQ(inserted.get_question("Q9").text, "replaced");
}

TEST(QuestionPaperTest, EraseAndInsertThroughTheMapKeepLookupsInStep) {
  QuestionPaper paper("Physics", "English", "10");
  for (const char* q_id : {"A", "B", "C", "D"}) paper.add_question(Question(q_id, "t", 1.0));
  // A reference to the paper's own map, not a copy, so the calls on `questions` and on `paper`
  // below act on the same entries.
  QuestionPaper::QuestionMap& questions = paper.get_all_questions();

  questions.erase("D");
  EXPECT_FALSE(paper.has_question("D"));
  EXPECT_THROW(paper.get_question("D"), py::KeyError);
  // emplace adds only an absent key. It stores the new question here because D was erased first;
  // with D present the old text would have stayed.
  questions.emplace("D", Question("D", "again", 2.0));
  EXPECT_TRUE(questions.contains("D"));
  EXPECT_TRUE(paper.has_question("D"));
  EXPECT_EQ(paper.get_question("D").text, "again");

  questions.erase("B");
  questions.insert_or_assign("B", Question("B", "back", 3.0));  // goes last, as in a dict
  EXPECT_THAT(paper.get_question_ids(), ElementsAre("A", "C", "D", "B"));
  EXPECT_EQ(paper.get_question("B").text, "back");
  // A and C give 1 each, D gives 2 and B gives 3, which makes 7.
  EXPECT_EQ(paper.get_total_marks(), 7.0);
  paper.add_question(Question("C", "replaced", 1.0));
  EXPECT_THAT(paper.get_question_ids(), ElementsAre("A", "C", "D", "B"));
}

TEST(QuestionPaperTest, AllQuestionsFollowTheIdentifierOrder) {
  QuestionPaper paper("History", "English", "8");
  for (const char* q_id : {"Q10", "Q9", "Q1a"}) paper.add_question(Question(q_id, "text", 1.0));
  std::vector<std::string> keys;
  for (const auto& [q_id, question] : paper.get_all_questions()) {
    EXPECT_EQ(q_id, question.q_id);
    keys.push_back(q_id);
  }
  // Compares iteration over the map with get_question_ids, not with a fixed list, so it checks
  // that the two agree on the order.
  EXPECT_EQ(keys, paper.get_question_ids());
}

TEST(QuestionPaperTest, NewQuestionHasNeitherRubricNorReferenceAnswer) {
  Question question("Q1", "Define force.", 2.5);
  EXPECT_EQ(question.q_id, "Q1");
  EXPECT_EQ(question.text, "Define force.");
  EXPECT_EQ(question.max_marks, 2.5);
  EXPECT_FALSE(question.rubric.has_value());
  EXPECT_FALSE(question.reference_answer.has_value());
}

TEST(QuestionPaperTest, StoresReferenceAnswersAndRubrics) {
  QuestionPaper paper("Physics", "English", "10");
  paper.add_question(Question("Q1", "Define force.", 2.0));
  paper.add_reference_answer("Q1", "A push or a pull.");
  paper.get_question("Q1").set_rubric(MakeRubric({1.0, 1.0}));

  // Reading through a const reference selects the const overload of get_question.
  const QuestionPaper& view = paper;
  EXPECT_EQ(view.get_question("Q1").reference_answer, "A push or a pull.");
  ASSERT_TRUE(view.get_question("Q1").rubric.has_value());
  EXPECT_EQ(view.get_question("Q1").rubric->criteria.size(), 2u);
}

TEST(QuestionPaperTest, EmptyPaperTotalsZero) {
  QuestionPaper paper("Art", "English", "5");
  EXPECT_THAT(paper.get_question_ids(), IsEmpty());
  EXPECT_EQ(paper.get_total_marks(), 0.0);
}

TEST(QuestionPaperTest, UnknownIdentifierThrowsKeyError) {
  QuestionPaper paper("Physics", "English", "10");
  paper.add_question(Question("Q1", "text", 1.0));
  const QuestionPaper& view = paper;
  try {
    paper.get_question("Q9");
    FAIL() << "expected KeyError";
  } catch (const py::KeyError& error) {
    // The message is the identifier in single quotes, as Python prints a KeyError for a string
    // key.
    EXPECT_STREQ(error.what(), "'Q9'");
  }
  // Identifiers are compared exactly, so "q1" does not find "Q1".
  EXPECT_THROW(view.get_question("q1"), py::KeyError);
  EXPECT_THROW(paper.add_reference_answer("Q2", "answer"), py::KeyError);
  // The failed call for Q2 must not have stored its text on the one question that exists.
  EXPECT_FALSE(paper.get_question("Q1").reference_answer.has_value());
}

TEST(AnswersheetTest, KeepsInsertionOrderAndReplacesInPlace) {
  Answersheet sheet("Physics", "English", "10");
  sheet.add_answer("Q3", Answer("Q3", "third", {3}));
  sheet.add_answer("Q1", Answer("Q1", "first", {1}));
  // The new answer replaces the old one whole: pages {3, 4} are its own list, not a merge with the
  // earlier {3}.
  sheet.add_answer("Q3", Answer("Q3", "third, continued", {3, 4}));

  EXPECT_THAT(sheet.get_question_ids(), ElementsAre("Q3", "Q1"));
  EXPECT_EQ(sheet.get_answer("Q3").text, "third, continued");
  EXPECT_THAT(sheet.get_answer("Q3").pages, ElementsAre(3, 4));
  EXPECT_TRUE(sheet.has_answer("Q1"));
  EXPECT_FALSE(sheet.has_answer("Q2"));
}

TEST(AnswersheetTest, NewAnswerIsNotEvaluated) {
  Answer answer("Q1", "A push.", {1, 2});
  EXPECT_FALSE(answer.eval_rubric.has_value());
  EXPECT_EQ(answer.feedback, "");
  EXPECT_FALSE(answer.evaluation_result.has_value());

  answer.set_eval_rubric(MakeRubric({2.0}, {0}));
  answer.set_feedback("Good.");
  ASSERT_TRUE(answer.eval_rubric.has_value());
  EXPECT_EQ(answer.eval_rubric->get_awarded_marks(), 2.0);
  EXPECT_EQ(answer.feedback, "Good.");
}

TEST(AnswersheetTest, UnknownIdentifierThrowsKeyError) {
  Answersheet sheet("Physics", "English", "10");
  const Answersheet& view = sheet;
  EXPECT_THROW(sheet.get_answer("Q1"), py::KeyError);
  EXPECT_THROW(view.get_answer("Q1"), py::KeyError);
}

TEST(RubricTest, Totals) {
  struct Case {
    std::vector<double> marks;
    std::vector<size_t> fulfilled;
    double total;
    double awarded;
  };
  // The rows run from an empty rubric through none, some and all criteria fulfilled. The last row
  // writes 0.1 + 0.2 as a sum because in doubles it is not equal to 0.3, and EXPECT_EQ allows no
  // rounding difference.
  const Case cases[] = {
      {{}, {}, 0.0, 0.0},
      {{1.0, 2.0, 0.5}, {}, 3.5, 0.0},
      {{1.0, 2.0, 0.5}, {0, 2}, 3.5, 1.5},
      {{1.0, 2.0, 0.5}, {0, 1, 2}, 3.5, 3.5},
      {{0.1, 0.2}, {0, 1}, 0.1 + 0.2, 0.1 + 0.2},
  };
  for (const Case& c : cases) {
    Rubric rubric = MakeRubric(c.marks, c.fulfilled);
    EXPECT_EQ(rubric.total_marks(), c.total) << ::testing::PrintToString(c.marks);
    EXPECT_EQ(rubric.get_awarded_marks(), c.awarded) << ::testing::PrintToString(c.fulfilled);
  }
}

TEST(RubricTest, CopySharesNoCriterion) {
  Rubric original({Criterion("States Newton's law", 2.0), Criterion("Gives units", 1.0)});
  Rubric copy = original;
  // Changes the copy in three ways, by a flag, a statement and an added criterion, so that sharing
  // at any of these levels would show in the original.
  copy.criteria[0].set_fulfill(true);
  copy.criteria[1].statement = "changed";
  copy.criteria.emplace_back("extra", 4.0);

  EXPECT_FALSE(original.criteria[0].is_fulfilled);
  EXPECT_EQ(original.criteria[1].statement, "Gives units");
  EXPECT_EQ(original.criteria.size(), 2u);
  EXPECT_EQ(original.get_awarded_marks(), 0.0);
  EXPECT_EQ(copy.get_awarded_marks(), 2.0);
  EXPECT_NE(copy, original);
}

TEST(RubricTest, CopyOutOfQuestionLeavesQuestionUnchanged) {
  Question question("Q1", "text", 3.0);
  question.set_rubric(MakeRubric({1.0, 2.0}));
  // Dereferencing the optional and assigning to a Rubric value makes a copy. Criteria can then be
  // fulfilled on `working` while the question's own rubric stays at 0 awarded marks; a reference
  // here would change the question.
  Rubric working = *question.rubric;
  working.criteria[1].set_fulfill(true);
  EXPECT_EQ(question.rubric->get_awarded_marks(), 0.0);
  EXPECT_EQ(working.get_awarded_marks(), 2.0);
}

TEST(RubricTest, ToListGivesOneObjectPerCriterionInOrder) {
  Rubric rubric({Criterion("Names the force", 1.0), Criterion("Gives the unit \"N\"", 0.5)});
  rubric.criteria[1].set_fulfill(true);
  // Comparing the dumped text pins the key order and the number format as well as the values: a
  // mark of 1.0 is written as 1.0, not 1, and quotes inside a statement are escaped.
  EXPECT_EQ(rubric.to_list().dump(),
            R"([{"statement":"Names the force","mark":1.0,"is_fulfilled":false},)"
            R"({"statement":"Gives the unit \"N\"","mark":0.5,"is_fulfilled":true}])");
  // An empty rubric must give an empty array, not the null that a default-constructed JSON value
  // would dump.
  EXPECT_EQ(Rubric().to_list().dump(), "[]");
}

}  // namespace
}  // namespace corvexa_core
