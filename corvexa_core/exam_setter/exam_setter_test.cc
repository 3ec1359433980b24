/*
 * Runs the construction, setters and PDF intake of ExamSetter against PDFs written to a test
 * directory and replies queued on the fixture's server, then checks the returned paper, the stored
 * attributes and the printed lines. A test queues its reply first, because process_pdf blocks
 * until the broker has answered, and captures standard output around the call. Expected output is
 * header() plus the lines of the stages that were reached. The failure tests use this to show how
 * far the intake got, together with the extractor left switched on, the attributes that kept
 * earlier values and the number of requests sent.
 */
#include "corvexa_core/exam_setter/exam_setter.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/exam_setter/internal/exam_setter_test_fixture.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::testing {
namespace {

using ::testing::HasSubstr;

// Four questions on three pages, with Q2 and Q3 sharing page 2, so the page count and the question
// count in the printed lines can't be confused.
const std::vector<std::string> kThreePages = {
    "Mid-term examination\nQ1. State Newton's first law. (5 marks)",
    "Q2. Define momentum. (5 marks)\nQ3. What is inertia? (4 marks)",
    "Q4. Derive v = u + at. (6 marks)"};

// The parsed paper comes from this queued reply, not from the page texts. The marks add up to 5 +
// 5 + 4 + 6 = 20, printed as 20.0.
const std::vector<ParsedQuestion> kFourQuestions = {{"Q1", "State Newton's first law.", 5.0},
                                                    {"Q2", "Define momentum.", 5.0},
                                                    {"Q3", "What is inertia?", 4.0},
                                                    {"Q4", "Derive v = u + at.", 6.0}};

// Builds the lines printed before extraction starts. Language and class level are fixed, so a test
// comparing against this must call process_pdf with "English" and "Grade 10". `pages_line` is
// given without the "[ExamSetter] " prefix.
std::string header(const std::string& path, const std::string& subject,
                   const std::string& pages_line) {
  return "[ExamSetter] Processing question paper PDF: " + path +
         "\n"
         "[ExamSetter] Subject: " +
         subject +
         "\n"
         "[ExamSetter] Language: English\n"
         "[ExamSetter] Class Level: Grade 10\n"
         "[ExamSetter] Using extractor client\n"
         "[ExamSetter] Step 1/2: Extracting text from PDF...\n"
         "[ExamSetter] " +
         pages_line + "\n";
}

// A broker whose question-paper parsing is cancelled, as a coroutine's
// operation is when its task is cancelled.
class CancelledBroker : public ModelBroker {
 public:
  using ModelBroker::ModelBroker;
  // Throws before any request is made, so tests using this broker need no queued reply.
  std::shared_ptr<QuestionPaper> parseQuestionPaper(const PageTexts&, const std::string&,
                                                    const std::string&,
                                                    const std::string&) override {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
};

// --- construction and setters ----------------------------------------------------------

TEST_F(ExamSetterTest, ConstructionKeepsTheCollaboratorsAndStartsEmpty) {
  EXPECT_EQ(setter->extractor_client, extractor);
  EXPECT_EQ(setter->model_broker, broker);
  EXPECT_FALSE(setter->extracted_texts.has_value());
  EXPECT_FALSE(setter->processed_subject.has_value());
  EXPECT_FALSE(setter->processed_language.has_value());
  EXPECT_FALSE(setter->processed_class_level.has_value());

  // Nothing is tested at construction.
  ExamSetter empty(nullptr, nullptr);
  EXPECT_EQ(empty.extractor_client, nullptr);
  EXPECT_EQ(empty.model_broker, nullptr);
}

// Restores the working directory on every way out.
class WorkingDirectory {
 public:
  // previous_ is initialised before the body runs, so it holds the directory that was current
  // before the switch.
  explicit WorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(ExamSetterTest, EveryConstructionReadsTheDotenvFileOfTheWorkingDirectory) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any ExamSetter reads it.
  std::ofstream(dir + "/.env") << "EXAM_SETTER_TEST_A=from file\nEXAM_SETTER_TEST_B=from file\n";
  unsetenv("EXAM_SETTER_TEST_A");
  // One variable starts unset and the other set, to cover both outcomes: the file fills in A but
  // must not override B.
  setenv("EXAM_SETTER_TEST_B", "already set", 1);
  {
    // The inner scope returns to the old directory before the part without a .env file begins.
    WorkingDirectory in_dir(dir);
    ExamSetter first(extractor, broker);
    EXPECT_STREQ(std::getenv("EXAM_SETTER_TEST_A"), "from file");
    EXPECT_STREQ(std::getenv("EXAM_SETTER_TEST_B"), "already set");

    // Cleared again so that only a second read of the file can bring it back. Loading once per
    // process would pass the first check and fail the next one.
    unsetenv("EXAM_SETTER_TEST_A");
    ExamSetter second(extractor, broker);
    EXPECT_STREQ(std::getenv("EXAM_SETTER_TEST_A"), "from file");
  }
  // The environment belongs to the whole process. Without this cleanup the null check at the end
  // would see the value left by the second construction, and later tests would inherit both
  // variables.
  unsetenv("EXAM_SETTER_TEST_A");
  unsetenv("EXAM_SETTER_TEST_B");

  // Without a .env file nothing happens.
  const std::string empty_dir = dir + "/no_env";
  std::filesystem::create_directory(empty_dir);
  WorkingDirectory in_empty(empty_dir);
  ExamSetter third(extractor, broker);
  EXPECT_EQ(std::getenv("EXAM_SETTER_TEST_A"), nullptr);
}

TEST_F(ExamSetterTest, SettersRefuseAMissingCollaboratorAndKeepTheOldOne) {
  // Each refusal is followed by a check that the attribute still holds the fixture's object, which
  // shows that the throw happens before the assignment.
  EXPECT_EQ(error_of<py::TypeError>([&] { setter->set_extractor_client(nullptr); }),
            "extractor_client must be an instance of ExtractorClient");
  EXPECT_EQ(setter->extractor_client, extractor);
  EXPECT_EQ(error_of<py::TypeError>([&] { setter->set_model_broker(nullptr); }),
            "model_broker must be an instance of ModelBroker");
  EXPECT_EQ(setter->model_broker, broker);

  auto other_client = std::make_shared<ExtractorClient>("gemini");
  setter->set_extractor_client(other_client);
  EXPECT_EQ(setter->extractor_client, other_client);
  // A class derived from ModelBroker is accepted.
  auto derived = std::make_shared<CancelledBroker>(dir + "/other.log");
  setter->set_model_broker(derived);
  EXPECT_EQ(setter->model_broker, derived);
}

// --- intake ----------------------------------------------------------------------------

TEST_F(ExamSetterTest, IntakeOfThreePagesAndFourQuestions) {
  const std::string pdf = write_pdf("paper.pdf", kThreePages);
  server.enqueue(paper_reply(kFourQuestions));
  StdoutCapture out;

  std::shared_ptr<QuestionPaper> paper =
      setter->process_pdf(pdf, "Mathematics", "English", "Grade 10");

  EXPECT_EQ(out.take(), header(pdf, "Mathematics", "Processing all pages") +
                            "[ExamSetter] Successfully extracted text from 3 pages\n"
                            "[ExamSetter] Step 2/2: Parsing questions using AI...\n" +
                            usage_line("parse_question_paper") +
                            "[ExamSetter] Successfully parsed 4 questions\n"
                            "[ExamSetter] Total marks: 20.0\n");
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(paper->get_question_ids(), (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
  EXPECT_EQ(paper->get_question("Q3").text, "What is inertia?");
  EXPECT_EQ(paper->subject, "Mathematics");
  EXPECT_EQ(paper->class_level, "Grade 10");

  // The recommended extractor is switched in and stays.
  EXPECT_EQ(extractor->extractor_type(), "mathpix");
  ASSERT_TRUE(setter->extracted_texts.has_value());
  // Extracting again through the same client, still on the recommended extractor, must give the
  // very texts that were stored.
  EXPECT_EQ(*setter->extracted_texts, extractor->process_pdf(pdf));
  EXPECT_EQ(setter->processed_subject, "Mathematics");
  EXPECT_EQ(setter->processed_language, "English");
  EXPECT_EQ(setter->processed_class_level, "Grade 10");

  // The broker received the page texts that were kept.
  ASSERT_EQ(server.request_count(), 1u);
  const std::string sent = server.requests()[0].raw_body;
  EXPECT_THAT(sent, HasSubstr("--- Page 3 ---"));
  EXPECT_THAT(sent, HasSubstr("Derive v = u + at."));
}

TEST_F(ExamSetterTest, PageSelectionIsPrintedAndHandedToTheClient) {
  // Each page has its own short text and the subject stays the same, so only the page selection
  // varies between cases.
  const std::string pdf = write_pdf("four.pdf", {"one", "two", "three", "four"});
  struct Case {
    const char* name;
    // None and an empty list are separate cases because process_pdf tests for both, and they must
    // print and extract the same.
    std::optional<std::vector<int>> pages;
    std::string line;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"none", std::nullopt, "Processing all pages", {1, 2, 3, 4}},
      {"empty list", std::vector<int>{}, "Processing all pages", {1, 2, 3, 4}},
      {"two pages", std::vector<int>{3, 4}, "Processing pages: [3, 4]", {3, 4}},
      {"three pages", std::vector<int>{1, 2, 4}, "Processing pages: [1, 2, 4]", {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes one parsing request and uses up one reply, so the reply is queued inside the
    // loop.
    server.enqueue(paper_reply({{"Q1", "Name the unit of force.", 2.0}}));
    StdoutCapture out;
    setter->process_pdf(pdf, "History", "English", "Grade 10", c.pages);
    EXPECT_EQ(out.take(), header(pdf, "History", c.line) +
                              "[ExamSetter] Successfully extracted text from " +
                              std::to_string(c.kept.size()) +
                              " pages\n"
                              "[ExamSetter] Step 2/2: Parsing questions using AI...\n" +
                              usage_line("parse_question_paper") +
                              "[ExamSetter] Successfully parsed 1 questions\n"
                              "[ExamSetter] Total marks: 2.0\n");
    std::vector<int> kept;
    // The keys are page numbers of the source PDF, not positions in the selection: choosing pages
    // 3 and 4 must give keys 3 and 4, not 1 and 2. Comparing vectors checks their order as well.
    for (const auto& [page, text] : *setter->extracted_texts) kept.push_back(page);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(ExamSetterTest, APathThatIsNotARegularFileFailsBeforeAnything) {
  std::filesystem::create_directory(dir + "/folder.pdf");
  // The directory has a .pdf name to show that the extension doesn't count, and the empty string
  // covers a path that names nothing.
  for (const std::string& path : {dir + "/missing.pdf", dir + "/folder.pdf", std::string()}) {
    SCOPED_TRACE(path);
    StdoutCapture out;
    EXPECT_EQ(error_of<py::FileNotFoundError>(
                  [&] { setter->process_pdf(path, "Mathematics", "English", "Grade 10"); }),
              "PDF file not found: " + path);
    EXPECT_EQ(out.take(), "");
  }
  // Still the starting extractor: the path check comes before the switch, so a bad path has no
  // effect on the shared client.
  EXPECT_EQ(extractor->extractor_type(), "aws");
  EXPECT_FALSE(setter->extracted_texts.has_value());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ExamSetterTest, ExtractionFailuresAreWrappedAndKeepTheEarlierPages) {
  const std::string good = write_pdf("good.pdf", {"Q1. Define work. (3 marks)"});
  // The only reply queued in this test. The failing cases below must stop before parsing, which
  // the final request count of 1 confirms.
  server.enqueue(paper_reply({{"Q1", "Define work.", 3.0}}));
  {
    StdoutCapture quiet;
    setter->process_pdf(good, "History", "English", "Grade 10");
  }
  // A copy, so that it still holds the first paper's pages whatever the later calls do to the
  // attribute.
  const PageTexts earlier = *setter->extracted_texts;

  const std::string not_pdf = dir + "/notes.pdf";
  std::ofstream(not_pdf) << "just some text";
  const std::string damaged = dir + "/damaged.pdf";
  std::ofstream(damaged) << "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n";
  const std::string encrypted = dir + "/locked.pdf";
  testing_support::write_encrypted_pdf(encrypted, {"secret"}, "pw");

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::vector<int>> pages;
  };
  // The first three cases fail because of the file itself. The last uses the good one-page file
  // and asks for page 2, so only the selection is at fault.
  const Case cases[] = {
      {"not a PDF", not_pdf, std::nullopt},
      {"damaged PDF", damaged, std::nullopt},
      {"encrypted PDF", encrypted, std::nullopt},
      {"page out of range", good, std::vector<int>{2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's own message, as the exam setter must pass it on.
    std::string cause;
    try {
      // A separate client supplies the expected message, so the test doesn't fix the wording of
      // the PDF errors. It uses "mathpix" because that is the extractor process_pdf picks for
      // Physics.
      ExtractorClient("mathpix").process_pdf(c.path, c.pages.value_or(std::vector<int>{}));
      ADD_FAILURE() << "the client accepted the file";
    } catch (const std::exception& e) {
      cause = e.what();
    }
    // Put back before each case. Otherwise the "mathpix" check below could pass on a switch left
    // over from the case before.
    extractor->change_extractor("aws");
    StdoutCapture out;
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { setter->process_pdf(c.path, "Physics", "English", "Grade 10", c.pages); }),
              "Failed to extract text from PDF: " + cause);
    const std::string pages_line =
        c.pages ? "Processing pages: " + py::repr(*c.pages) : "Processing all pages";
    // Nothing follows the header: neither the success line nor the step 2 line may appear after a
    // failed extraction.
    EXPECT_EQ(out.take(), header(c.path, "Physics", pages_line));
    EXPECT_EQ(setter->extracted_texts, earlier);
    // The switch made before the failure is not undone.
    EXPECT_EQ(extractor->extractor_type(), "mathpix");
    // The subject of the first paper, since the failing calls pass "Physics" and never reach the
    // assignments after parsing.
    EXPECT_EQ(setter->processed_subject, "History");
  }
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ExamSetterTest, ParseFailureIsWrappedAndKeepsTheEarlierPaperValues) {
  const std::string first = write_pdf("first.pdf", {"Q1. Define work. (3 marks)"});
  server.enqueue(paper_reply({{"Q1", "Define work.", 3.0}}));
  {
    StdoutCapture quiet;
    // Subject, language and class level all differ from those of the second call, so overwriting
    // any one of them would show in the checks at the end.
    setter->process_pdf(first, "History", "French", "Grade 8");
  }

  const std::string second = write_pdf("second.pdf", {"page one", "page two"});
  server.enqueue(service_error());
  StdoutCapture out;
  // Two prefixes are expected: the inner one is already in the broker's message, and process_pdf
  // puts its own in front.
  EXPECT_EQ(
      error_of<std::runtime_error>(
          [&] { setter->process_pdf(second, "Physics", "English", "Grade 10"); }),
      std::string("Failed to parse questions: Failed to parse question paper: ") + kServiceError);
  // The token count and cost of the failed call are masked as N and C, so the comparison doesn't
  // depend on their values.
  EXPECT_EQ(mask_failed_usage(out.take()),
            header(second, "Physics", "Processing all pages") +
                "[ExamSetter] Successfully extracted text from 2 pages\n"
                "[ExamSetter] Step 2/2: Parsing questions using AI...\n"
                "-> parse_question_paper_FAILED: N tokens ($C)\n");
  // The new pages are kept; the paper values still describe the first paper.
  EXPECT_EQ(setter->extracted_texts->size(), 2u);
  EXPECT_EQ(setter->processed_subject, "History");
  EXPECT_EQ(setter->processed_language, "French");
  EXPECT_EQ(setter->processed_class_level, "Grade 8");
}

TEST_F(ExamSetterTest, APaperWithoutQuestionsIsReturned) {
  const std::string pdf = write_pdf("blank.pdf", {"Instructions only."});
  // An empty question list is a valid result, not a parse failure: the paper is returned and the
  // totals are printed as 0 and 0.0.
  server.enqueue(paper_reply({}));
  StdoutCapture out;
  std::shared_ptr<QuestionPaper> paper = setter->process_pdf(pdf, "Art", "English", "Grade 10");
  ASSERT_NE(paper, nullptr);
  EXPECT_TRUE(paper->get_question_ids().empty());
  // Only the exam setter's own lines are compared, so the expected text has no usage line. The
  // count is put in front of a fixed word, hence "1 pages".
  EXPECT_EQ(split_output(out.take()).own,
            header(pdf, "Art", "Processing all pages") +
                "[ExamSetter] Successfully extracted text from 1 pages\n"
                "[ExamSetter] Step 2/2: Parsing questions using AI...\n"
                "[ExamSetter] Successfully parsed 0 questions\n"
                "[ExamSetter] Total marks: 0.0\n");
}

TEST_F(ExamSetterTest, MissingCollaboratorsFailInsideTheirStage) {
  const std::string pdf = write_pdf("paper.pdf", {"Q1. Define work."});
  {
    // The PDF exists, so the path check passes and the null client is first noticed inside the
    // extraction stage, after the header has been printed.
    ExamSetter no_client(nullptr, broker);
    StdoutCapture out;
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { no_client.process_pdf(pdf, "Physics", "English", "Grade 10"); }),
              "Failed to extract text from PDF: 'NoneType' object has no attribute "
              "'change_extractor'");
    EXPECT_EQ(out.take(), header(pdf, "Physics", "Processing all pages"));
  }
  {
    // Here the first stage succeeds with the shared client, so its pages are stored even though
    // the second stage fails at once on the null broker.
    ExamSetter no_broker(extractor, nullptr);
    StdoutCapture out;
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { no_broker.process_pdf(pdf, "Physics", "English", "Grade 10"); }),
              "Failed to parse questions: 'NoneType' object has no attribute "
              "'parseQuestionPaper'");
    EXPECT_EQ(out.take(), header(pdf, "Physics", "Processing all pages") +
                              "[ExamSetter] Successfully extracted text from 1 pages\n"
                              "[ExamSetter] Step 2/2: Parsing questions using AI...\n");
    EXPECT_TRUE(no_broker.extracted_texts.has_value());
    EXPECT_FALSE(no_broker.processed_subject.has_value());
  }
}

TEST_F(ExamSetterTest, CancellationPassesThroughUnwrapped) {
  const std::string pdf = write_pdf("paper.pdf", {"Q1. Define work."});
  setter->set_model_broker(std::make_shared<CancelledBroker>(dir + "/cancel.log"));
  StdoutCapture out;
  // Caught by its exact type on purpose. boost's system_error derives from std::runtime_error, so
  // a check for the base class would also accept a wrapped cancellation.
  try {
    setter->process_pdf(pdf, "Physics", "English", "Grade 10");
    ADD_FAILURE() << "nothing thrown";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  // The broker threw before returning, so the paper values were never assigned.
  EXPECT_FALSE(setter->processed_subject.has_value());
}

}  // namespace
}  // namespace corvexa_core::testing
