/*
 * Saves question papers through an exam setter and checks the exact bytes written, the console
 * line printed and what is left in the directory afterwards. Two builders supply a rich paper and
 * one without questions, and most results are compared with expected files from the test data
 * directory. Failures are provoked with blocking files, directory modes and a file size limit.
 * After a failed save the checks look for the error text, silence on the console, an untouched old
 * file and no stray names.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/exam_setter_test_fixture.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/unprivileged.h"

namespace corvexa_core::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;

std::string expected(const std::string& name) {
  return read_file(std::string(EXAM_SETTER_TESTDATA) + "/" + name);
}

// Quotes, a backslash, control characters, several scripts, and marks in
// every float form; one question of each rubric kind.
std::shared_ptr<QuestionPaper> mixed_paper() {
  // Several tests compare this paper with paper.json and paper.txt, so a change to a text, mark or
  // rubric here needs the same change in both expected files.
  auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 9");
  Question q1("Q1", "State Newton's \"first\" law.\nGive an example.", 5.0);
  Rubric rubric(
      {Criterion("Names the law", 2.0), Criterion("Gives an example \u2014 a \\ backslash", 3.0)});
  // Only the second criterion has the flag set by hand, which makes the two criteria differ in the
  // exported data.
  rubric.criteria[1].set_fulfill(true);
  q1.set_rubric(rubric);
  q1.set_reference_answer("Ein K\u00f6rper bleibt in Ruhe.\t\u03a3F = 0");
  paper->add_question(q1);
  paper->add_question(Question("Q2", "Что такое сила?", 2.5));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
  // the "c" of "char" would otherwise become part of the character code.
  Question q3("Q3",
              "Control\x01"
              "char and\r\nform\ffeed\b",
              1e16);
  // Q3 gets a rubric without criteria and an answer without text, while Q2 gets neither, so
  // present-but-empty and absent values both pass through the export.
  q3.set_rubric(Rubric());
  q3.set_reference_answer("");
  paper->add_question(q3);
  Question q4("Q 4", "Tiny marks", 0.00001);
  q4.set_rubric(Rubric({Criterion("Mentions units", 0.00001)}));
  q4.set_reference_answer("短い答え");
  paper->add_question(q4);
  return paper;
}

std::shared_ptr<QuestionPaper> empty_paper() {
  return std::make_shared<QuestionPaper>("", "English", "Grade 9");
}

// The names in `directory`, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator yields entries in no specified order; sorting lets callers compare the
  // result with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ExamSetterTest, InputDataFormatOfAPaper) {
  const nlohmann::ordered_json data = setter->get_input_data_format(mixed_paper(), "Pages 1-3");
  EXPECT_EQ(data, nlohmann::ordered_json::parse(expected("paper.json")));
  // Key order is part of the format.
  EXPECT_EQ(data.begin().key(), "class");
  EXPECT_EQ(data["questions"][0].begin().key(), "qid");

  // Leaving out the second argument still yields the answer_pages key, with an empty text.
  EXPECT_EQ(setter->get_input_data_format(empty_paper())["answer_pages"], "");
  EXPECT_EQ(error_of<py::ValueError>([&] { setter->get_input_data_format(nullptr); }),
            "Question paper cannot be None.");
}

TEST_F(ExamSetterTest, SavedFilesMatchTheExpectedExports) {
  struct Case {
    // The name labels the trace and also becomes the output file name, so it must be unique within
    // the table and usable in a path.
    const char* name;
    std::shared_ptr<QuestionPaper> paper;
    std::string answer_pages;
    std::string format;
    std::string expected_file;
  };
  // JSON is chosen when the format reads "json" in any mix of cases; the other values tried give
  // the text report, so "Json" leads to paper.json but "json " with its trailing space to
  // paper.txt. The text rows pass different answer pages and expect the same file, since the
  // report does not contain them.
  const Case cases[] = {
      {"json", mixed_paper(), "Pages 1-3", "json", "paper.json"},
      {"JSON", mixed_paper(), "Pages 1-3", "JSON", "paper.json"},
      {"Json", mixed_paper(), "Pages 1-3", "Json", "paper.json"},
      {"txt", mixed_paper(), "ignored", "txt", "paper.txt"},
      {"TXT", mixed_paper(), "", "TXT", "paper.txt"},
      {"text", mixed_paper(), "", "text", "paper.txt"},
      {"empty format", mixed_paper(), "", "", "paper.txt"},
      {"json with a space", mixed_paper(), "", "json ", "paper.txt"},
      {"empty paper json", empty_paper(), "", "json", "empty_paper.json"},
      {"empty paper txt", empty_paper(), "", "txt", "empty_paper.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The out directory does not exist before the first case, so that save also has to create it.
    const std::string path = dir + "/out/" + c.name + ".export";
    StdoutCapture out;
    setter->save_to_file(c.paper, path, c.answer_pages, c.format);
    EXPECT_EQ(out.take(), "[ExamSetter] Saved processed data to: " + path + "\n");
    EXPECT_EQ(read_file(path), expected(c.expected_file));
  }
  // The default format is JSON.
  StdoutCapture quiet;
  setter->save_to_file(mixed_paper(), dir + "/default.json", "Pages 1-3");
  EXPECT_EQ(read_file(dir + "/default.json"), expected("paper.json"));
  // Only the finished files are left.
  EXPECT_EQ(names_in(dir + "/out").size(), std::size(cases));
}

TEST_F(ExamSetterTest, SaveCreatesMissingDirectoriesAndOverwrites) {
  const std::string path = dir + "/a/b/c/paper.txt";
  StdoutCapture quiet;
  setter->save_to_file(empty_paper(), path, "", "txt");
  EXPECT_EQ(read_file(path), expected("empty_paper.txt"));

  // An existing file is replaced whole and keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The doubled slash names the same file by another spelling, so the save must replace it and not
  // add a second entry.
  setter->save_to_file(mixed_paper(), dir + "/a/b/c//paper.txt", "", "txt");
  EXPECT_EQ(read_file(path), expected("paper.txt"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. A replacement created with
  // default permissions would not in general come out as 0640.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir + "/a/b/c"), std::vector<std::string>{"paper.txt"});

  // Through a symbolic link the file behind it is written; the link stays.
  const std::string link = dir + "/link.json";
  fs::create_symlink(path, link);
  // The default format applies although the file behind the link ends in .txt: the format comes
  // from the argument, not from either file name.
  setter->save_to_file(empty_paper(), link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(path), expected("empty_paper.json"));
}

TEST_F(ExamSetterTest, SaveWithoutADirectoryPartWritesIntoTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  StdoutCapture out;
  setter->save_to_file(empty_paper(), "relative.txt", "", "txt");
  // The working directory belongs to the whole process, so it is put back before the checks. The
  // printed path stays relative, as the caller gave it.
  fs::current_path(previous);
  EXPECT_EQ(out.take(), "[ExamSetter] Saved processed data to: relative.txt\n");
  EXPECT_EQ(read_file(dir + "/relative.txt"), expected("empty_paper.txt"));
}

TEST_F(ExamSetterTest, SaveFailuresAreReportedAndLeaveNothingBehind) {
  StdoutCapture out;
  // No paper: nothing is created.
  EXPECT_EQ(
      error_of<py::ValueError>([&] { setter->save_to_file(nullptr, dir + "/never/paper.json"); }),
      "Question paper cannot be None.");
  // The paper is checked before directories are made; in the other order an empty "never"
  // directory would remain.
  EXPECT_FALSE(fs::exists(dir + "/never"));

  // A directory that cannot be made because a file stands in its way.
  std::ofstream(dir + "/blocker") << "x";
  // The error names the directory that could not be created, "blocker/sub", and not the file that
  // was asked for.
  const std::string blocked = dir + "/blocker/sub/paper.json";
  EXPECT_EQ(error_of<std::system_error>([&] { setter->save_to_file(empty_paper(), blocked); }),
            "[Errno 20] Not a directory: '" + dir + "/blocker/sub'");

  // The path names a directory.
  fs::create_directory(dir + "/folder.json");
  EXPECT_EQ(error_of<std::system_error>(
                [&] { setter->save_to_file(empty_paper(), dir + "/folder.json"); }),
            "[Errno 21] Is a directory: '" + dir + "/folder.json'");

  // A directory this user may not write, for a new file and for a missing one
  // inside it.
  fs::create_directory(dir + "/ro");
  // Permission bits do not hold back a superuser, so the denied saves run as an unprivileged user,
  // who must first be given the directory. The write bit is removed after that.
  testing_support::give_to_unprivileged(dir);
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  const int code = testing_support::run_unprivileged([&] {
    // The prefix opens a quote that each comparison closes after adding its own path.
    const std::string denied = "[Errno 13] Permission denied: '" + dir;
    if (error_of<std::system_error>([&] {
          setter->save_to_file(empty_paper(), dir + "/ro/p.json");
        }) != denied + "/ro/p.json'") {
      return 1;
    }
    // Here the parent has to be created first, so the message names "ro/sub" and the file name
    // never appears.
    if (error_of<std::system_error>([&] {
          setter->save_to_file(empty_paper(), dir + "/ro/sub/p.json");
        }) != denied + "/ro/sub'") {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(code, 0) << "1: the file, 2: the directory";
  // One capture spans the whole test, so this shows that none of the failed saves printed the
  // success line.
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"blocker", "folder.json", "ro", "tokens.log"}));
  EXPECT_TRUE(fs::is_empty(dir + "/ro"));
}

// A file that may be written, in a directory that may not: the file is
// written where it stands, as open(path, "w") does.
TEST_F(ExamSetterTest, AWritableFileInAReadOnlyDirectoryIsSavedInPlace) {
  const std::string path = dir + "/ro/paper.txt";
  fs::create_directory(dir + "/ro");
  // The old content is 4096 equal bytes, so a write that failed to truncate a longer file would
  // leave a visible tail of them.
  std::ofstream(path) << std::string(4096, 'o');
  testing_support::give_to_unprivileged(dir);
  // Without write permission on the directory no new name can be created in it, which rules out
  // writing a temporary file and renaming it over the old one.
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  const int code = testing_support::run_unprivileged([&] {
    testing_support::StdoutCapture quiet;
    setter->save_to_file(empty_paper(), path, "", "txt");
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(path), expected("empty_paper.txt"));
  EXPECT_EQ(names_in(dir + "/ro"), std::vector<std::string>{"paper.txt"});
}

// Saved after a JSON import with null texts: null in JSON, no lines in the report.
TEST_F(ExamSetterTest, NoneSubjectAndClassLevel) {
  auto paper = std::make_shared<QuestionPaper>(std::nullopt, std::nullopt, std::nullopt);
  const nlohmann::ordered_json data = setter->get_input_data_format(paper);
  EXPECT_EQ(data.dump(), R"({"class":null,"subject":null,"answer_pages":"","questions":[]})");
  StdoutCapture quiet;
  setter->save_to_file(paper, dir + "/none.txt", "", "txt");
  // With subject and class level absent the report goes straight from the rule of 50 signs to the
  // totals, and the mark total keeps its decimal form, 0.0.
  EXPECT_EQ(read_file(dir + "/none.txt"), "PROCESSED QUESTION PAPER\n" + std::string(50, '=') +
                                              "\n\nTotal Questions: 0\nTotal Marks: 0.0\n\n");
}

TEST_F(ExamSetterTest, AWriteThatFailsLeavesTheOldFileAsItWas) {
  const std::string path = dir + "/paper.json";
  StdoutCapture out;
  setter->save_to_file(empty_paper(), path);
  const std::string old_content = read_file(path);
  // Drops the line printed by the first save, so the later check on the console sees only the
  // failing one.
  out.take();
  std::string message;
  {
    // The 64-byte limit is far below the size of the mixed paper's export, so the write breaks off
    // partway. The inner block ends the limit before the files are read back.
    FileSizeLimit limit(64);
    message = error_of<std::system_error>([&] { setter->save_to_file(mixed_paper(), path); });
  }
  EXPECT_EQ(message, "[Errno 27] File too large");
  EXPECT_EQ(out.take(), "");
  // The old bytes survive because the new content does not reach this name until it has been
  // written completely.
  EXPECT_EQ(read_file(path), old_content);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"paper.json", "tokens.log"}));
}

}  // namespace
}  // namespace corvexa_core::testing
