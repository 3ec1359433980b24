/*
 * Exports one fixed answersheet and question paper through ScriptMarker and compares the written
 * bytes and printed lines with expected results. export_sheet and export_paper build the inputs
 * afresh for each save, and the expected file contents come from the test data directory. The
 * three questions differ in state, so one pair of inputs covers evaluated, merely attempted and
 * unanswered entries. Later tests turn to missing inputs, records that cannot be reported and
 * places that cannot be written, and check what is on disk and on standard output after the
 * failure.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/unprivileged.h"

namespace corvexa_core {
namespace {

using testing_support::StdoutCapture;

// Binary mode keeps line breaks as they are on disk, which the byte comparisons depend on. A file
// that cannot be opened reads as an empty string, so a missing export shows up as a content
// mismatch.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string testdata(const std::string& name) {
  return read_file(std::string(SCRIPT_MARKER_TESTDATA) + "/" + name);
}

// No question here has a rubric, and Q2 has no reference answer either. Q3 is worth 5.5 marks so
// that a fraction has to come through the export, where it is expected as "max_marks":5.5.
std::shared_ptr<QuestionPaper> export_paper() {
  auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  Question q1("Q1", "Describe photosynthesis.", 4.0);
  q1.set_reference_answer("Plants turn light into sugar.");
  paper->add_question(q1);
  paper->add_question(Question("Q2", "Name the organelle.", 3.0));
  Question q3("Q3", "Explain osmosis.", 5.5);
  q3.set_reference_answer("Water moves across a membrane.");
  paper->add_question(q3);
  return paper;
}

// Q1 evaluated (one of two criteria), Q2 attempted but never evaluated, Q3
// not attempted.
std::shared_ptr<Answersheet> export_sheet() {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  // Quotes, a backslash, a line break, a tab and non-ASCII letters in one answer put the escaping
  // and the UTF-8 output to the test.
  Answer q1("Q1", "Light \"makes\" sugar\\ \u2014 \u03c6\u03c9\u03c2\nline two\ttab", {1});
  Rubric evaluated({Criterion("Mentions light", 2.0), Criterion("Mentions sugar", 2.0)});
  // Only the first criterion is met, which agrees with the 2.0 of 4.0 marks in the evaluation
  // record below.
  evaluated.criteria[0].set_fulfill(true);
  q1.set_eval_rubric(evaluated);
  q1.set_feedback("Good start.");
  q1.evaluation_result = nlohmann::ordered_json{
      {"awarded_marks", 2.0}, {"total_marks", 4.0}, {"feedback", "Good start."}};
  Answer q2("Q2", "Mitochondrion", {});
  // U+0007 is a control character, which JSON allows inside a string only in escaped form.
  q2.set_feedback("Check\u0007 spelling.");
  // The marks are the integer 1, not 1.0, because a later test checks that the export keeps the
  // kind of number. Total and feedback are left out of this record.
  q2.evaluation_result = nlohmann::ordered_json{{"awarded_marks", 1}};
  sheet->add_answer("Q1", q1);
  sheet->add_answer("Q2", q2);
  return sheet;
}

// Each test runs on its own fixture object and directory, and TearDown removes the directory with
// everything in it. Tests that count directory entries rely on starting from an empty one.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing_support::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ScriptMarker marker{nullptr, nullptr};  // export needs neither collaborator
  std::string dir;
};

TEST_F(ExportTest, JsonFileMatchesByteForByte) {
  // The out directory does not exist yet, so the save has to create it before it can write.
  const std::string path = dir + "/out/answers.json";
  StdoutCapture out;
  marker.save_to_file(export_sheet(), export_paper(), path);
  EXPECT_EQ(out.take(), "[ScriptMarker]: Saved processed answersheet data to: " + path + "\n");
  EXPECT_EQ(read_file(path), testdata("answersheet.json"));
}

TEST_F(ExportTest, TextReportMatchesByteForByte) {
  const std::string path = dir + "/answers.txt";
  StdoutCapture out;
  marker.save_to_file(export_sheet(), export_paper(), path, "txt");
  const std::string written = read_file(path);
  EXPECT_EQ(written, testdata("answersheet.txt"));
  // The marks are spelled as UTF-8 bytes, U+2705 here and U+274C below. The space after each
  // escape matters: a hex escape takes in every hex digit that follows, and the A of "Attempted"
  // is one.
  EXPECT_NE(written.find("Status: \xE2\x9C\x85 Attempted\n"), std::string::npos);
  EXPECT_NE(written.find("Status: \xE2\x9D\x8C Not attempted\n"), std::string::npos);
}

TEST_F(ExportTest, FormatChoosesJsonIgnoringCaseAndTheReportOtherwise) {
  const std::string json = testdata("answersheet.json");
  const std::string text = testdata("answersheet.txt");
  // The table holds pointers to the two expected texts, so both strings have to outlive it. Any
  // spelling of json selects JSON, while the other values, even an empty format, select the
  // report.
  const std::vector<std::pair<std::string, const std::string*>> cases = {
      {"json", &json}, {"JSON", &json}, {"Json", &json},
      {"txt", &text},  {"text", &text}, {"", &text},
  };
  StdoutCapture out;
  for (const auto& [format, expected] : cases) {
    // The format also serves as the extension, so the empty one writes to a name ending in a dot.
    const std::string path = dir + "/export." + format;
    marker.save_to_file(export_sheet(), export_paper(), path, format);
    EXPECT_EQ(read_file(path), *expected) << format;
  }
}

TEST_F(ExportTest, EntriesCoverEveryQuestionOfThePaper) {
  const nlohmann::ordered_json entries =
      marker.get_answersheet_format(export_sheet(), export_paper());
  // This must stop the test on a mismatch, because indexing a constant JSON array past its end is
  // undefined. The sheet holds two answers, so the third entry can only come from the paper.
  ASSERT_EQ(entries.size(), 3u);
  const nlohmann::ordered_json& q3 = entries[2];
  // Comparing the dumped text checks the order of the keys as well as the values, since
  // ordered_json keeps insertion order. An unanswered question gets empty texts and lists and the
  // integer 0 as its marks.
  EXPECT_EQ(
      q3.dump(),
      R"({"qid":"Q3","question":"Explain osmosis.","ref_answer":"Water moves across a membrane.",)"
      R"("student_answer":"","answer_pages":[],"rubric":[],"max_marks":5.5,"obtained_marks":0,)"
      R"("feedback":""})");
  // Q2's record holds 1 and Q1's holds 2.0, and neither may change its kind on the way out.
  EXPECT_TRUE(entries[1]["obtained_marks"].is_number_integer());
  EXPECT_TRUE(entries[0]["obtained_marks"].is_number_float());
}

TEST_F(ExportTest, AnswersToQuestionsOffThePaperAreNotExportedButCounted) {
  auto sheet = export_sheet();
  // Q9 is not on the paper, so the entries stay at three. The report's attempted count goes by the
  // sheet instead: Q1, Q2 and Q9 make 3, although Q3 is unanswered.
  sheet->add_answer("Q9", Answer("Q9", "stray", {4}));
  EXPECT_EQ(marker.get_answersheet_format(sheet, export_paper()).size(), 3u);
  const std::string path = dir + "/r.txt";
  StdoutCapture out;
  marker.save_to_file(sheet, export_paper(), path, "txt");
  EXPECT_NE(read_file(path).find("Attempted Questions: 3\n"), std::string::npos);
}

// An empty subject or class level gives no heading line, and so does none.
TEST_F(ExportTest, PaperWithoutQuestionsOrHeadings) {
  for (const std::optional<std::string>& heading :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The heading is passed both as the subject and as the class level, so one loop value covers
    // both.
    auto empty = std::make_shared<QuestionPaper>(heading, "English", heading);
    auto sheet = std::make_shared<Answersheet>(heading, "English", heading);
    StdoutCapture out;
    marker.save_to_file(sheet, empty, dir + "/e.json");
    // The second pass writes over the files of the first, so replacing an existing export is
    // exercised too.
    EXPECT_EQ(read_file(dir + "/e.json"), "[]");
    marker.save_to_file(sheet, empty, dir + "/e.txt", "txt");
    EXPECT_EQ(read_file(dir + "/e.txt"), "PROCESSED STUDENT ANSWERSHEET\n" + std::string(50, '=') +
                                             "\n\nTotal Questions: 0\nAttempted Questions: 0\n\n");
  }
}

TEST_F(ExportTest, RelativePathWithoutDirectoryStaysRelative) {
  const std::string previous = std::filesystem::current_path();
  // A bare file name is resolved against the working directory, so the test moves into its own
  // directory first.
  std::filesystem::current_path(dir);
  StdoutCapture out;
  marker.save_to_file(export_sheet(), export_paper(), "plain.json");
  // The working directory belongs to the whole process, so it is put back before later code can
  // depend on it.
  std::filesystem::current_path(previous);
  EXPECT_EQ(out.take(), "[ScriptMarker]: Saved processed answersheet data to: plain.json\n");
  EXPECT_EQ(read_file(dir + "/plain.json"), testdata("answersheet.json"));
  // Nothing but the file itself was made.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ExportTest, MissingInputsTouchNothing) {
  // Two levels of missing directories let the final check show that the inputs are examined before
  // anything is created.
  const std::string path = dir + "/new/dir/x.json";
  StdoutCapture out;
  for (auto [sheet, paper] : {std::pair{std::shared_ptr<Answersheet>(), export_paper()},
                              std::pair{export_sheet(), std::shared_ptr<QuestionPaper>()}}) {
    try {
      marker.save_to_file(sheet, paper, path);
      // Reached only when the save returns normally. The try block is used instead of EXPECT_THROW
      // because the message is compared too.
      ADD_FAILURE();
    } catch (const py::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Answersheet and question paper cannot be None.");
    }
    EXPECT_THROW(marker.get_answersheet_format(sheet, paper), py::ValueError);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  EXPECT_EQ(out.take(), "");
}

TEST_F(ExportTest, FailedSaveLeavesTheOldFileWhole) {
  const std::string path = dir + "/keep.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the save runs.
  std::ofstream(path) << "old report\n";
  auto sheet = export_sheet();
  // An evaluation record that is not a mapping cannot be reported.
  sheet->get_answer("Q2").evaluation_result = nlohmann::ordered_json::array({1, 2});
  StdoutCapture out;
  EXPECT_THROW(marker.save_to_file(sheet, export_paper(), path, "txt"), py::TypeError);
  EXPECT_EQ(read_file(path), "old report\n");
  EXPECT_EQ(out.take(), "");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

// The errors read as Python's OSError texts.
TEST_F(ExportTest, UnwritablePlacesRaiseAndPrintNothing) {
  std::ofstream(dir + "/file") << "x";
  std::filesystem::create_directory(dir + "/ro");
  testing_support::give_to_unprivileged(dir);
  // The owner may list and enter the directory but not create a file in it. The call replaces the
  // whole mode, so group and others get no access.
  std::filesystem::permissions(
      dir + "/ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Returns "saved" when nothing is thrown, so an unexpected success appears in the comparison as
  // a readable mismatch.
  auto error_of = [&](const std::string& path) -> std::string {
    try {
      marker.save_to_file(export_sheet(), export_paper(), path);
    } catch (const std::system_error& e) {
      return e.what();
    }
    return "saved";
  };
  StdoutCapture out;
  // A directory where the file should be, and a file where a directory should be.
  std::filesystem::create_directory(dir + "/taken.json");
  EXPECT_EQ(error_of(dir + "/taken.json"), "[Errno 21] Is a directory: '" + dir + "/taken.json'");
  // The error names the directory that could not be made, not the export file. With one more level
  // below the plain file, the next case changes from 17 to 20 and names file/sub.
  EXPECT_EQ(error_of(dir + "/file/x.json"), "[Errno 17] File exists: '" + dir + "/file'");
  EXPECT_EQ(error_of(dir + "/file/sub/x.json"),
            "[Errno 20] Not a directory: '" + dir + "/file/sub'");
  // A directory this user may not write.
  const int code = testing_support::run_unprivileged([&] {
    const std::string expected = "[Errno 13] Permission denied: '" + dir + "/ro/x.json'";
    // The texts are compared inside the callback, and the outcome comes back as 0 or 1. Root would
    // ignore the permission bits, so this case needs an ordinary user.
    return error_of(dir + "/ro/x.json") == expected ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.take(), "");
}

TEST_F(ExportTest, WritesThroughALinkAndKeepsTheFilesMode) {
  const std::string target = dir + "/target.json";
  std::ofstream(target) << "old";
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  std::filesystem::create_symlink(target, dir + "/link.json");
  StdoutCapture out;
  marker.save_to_file(export_sheet(), export_paper(), dir + "/link.json");
  // Renaming a new file onto the link's own path would have replaced the link, so this shows that
  // the target was resolved first.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.json"));
  EXPECT_EQ(read_file(target), testdata("answersheet.json"));
  // A newly created file takes its mode from the umask, so 0640 survives only if it is copied from
  // the old file.
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
}

}  // namespace
}  // namespace corvexa_core
