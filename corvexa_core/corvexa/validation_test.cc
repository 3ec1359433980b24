// The input checks: every refusal with its whole message.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "tests/support/unprivileged.h"

namespace corvexa_core::testing {
namespace {

// The message of the ValidationError that `check` throws, or "(passes)".
template <class Check>
std::string refusal(Check check) {
  // Only ValidationError is turned into text. Any other exception leaves this helper and fails the
  // test, so a check that throws the wrong type cannot pass for a refusal.
  try {
    check();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(passes)";
}

class ValidationTest : public FacadeTest {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // the path is returned. The checks look at the path and the kind of file, not at the content.
  std::string touch(const std::string& name) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "%PDF-1.4\n";
    return path;
  }
  Corvexa facade;  // the checks need no configuration
};

TEST_F(ValidationTest, FilePathRefusals) {
  const std::string upper = touch("paper.PDF");
  const std::string lower = touch("paper.pdf");
  const std::string text = touch("paper.pdf.txt");
  const std::string trailing_blank = touch("paper.pdf ");
  // The name ends in ".pdf" on purpose, so that only the kind of entry can cause the refusal.
  const std::string directory = dir + "/folder.pdf";
  std::filesystem::create_directory(directory);
  const std::string link = dir + "/link.pdf";
  std::filesystem::create_symlink(lower, link);
  const std::string dangling = dir + "/dangling.pdf";
  // The target is never created, so following the link finds no file.
  std::filesystem::create_symlink(dir + "/gone.pdf", dangling);

  struct Case {
    std::string path;
    std::string message;
  };
  // The rows follow the order of the checks: empty, then regular file, then suffix. That is why
  // the missing ".txt" path is reported as not found and not as a wrong type. Blanks are not
  // trimmed: "   " is not empty and gets as far as the file check, and "paper.pdf " exists but
  // fails on its ending.
  const Case cases[] = {
      {"", "PDF path must be a non-empty string"},
      {"   ", "PDF file not found:    "},
      {dir + "/missing.txt", "PDF file not found: " + dir + "/missing.txt"},
      {directory, "PDF file not found: " + directory},
      {dangling, "PDF file not found: " + dangling},
      // A NUL ends the path for the system; what() shows the text up to it.
      {lower + std::string(1, '\0') + "x", "PDF file not found: " + lower},
      {text, "File must be a PDF: " + text},
      {trailing_blank, "File must be a PDF: " + trailing_blank},
      {upper, "(passes)"},
      {lower, "(passes)"},
      {link, "(passes)"},
  };
  for (const Case& c : cases) {
    // Names the path in a failure, as all rows share one expectation.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal([&] { facade._validate_file_path(c.path); }), c.message);
  }
}

// As an ordinary user, also when the suite runs as root.
TEST_F(ValidationTest, AnUnreadableDirectoryCountsAsNotFound) {
  const std::string locked = dir + "/locked";
  std::filesystem::create_directory(locked);
  std::ofstream(locked + "/paper.pdf") << "%PDF-1.4\n";
  testing_support::give_to_unprivileged(dir);
  // Mode 0 removes search permission, so the file inside cannot be looked up. The check must take
  // that error as "no" instead of letting a filesystem exception out. Root would pass the mode
  // bits, hence the unprivileged run below.
  chmod(locked.c_str(), 0);
  const std::string expected = "PDF file not found: " + locked + "/paper.pdf";
  const int code = testing_support::run_unprivileged([&] {
    const std::string message = refusal([&] { facade._validate_file_path(locked + "/paper.pdf"); });
    // The verdict comes back as a number for the expectation below: 0 for a match, 1 otherwise,
    // with the actual message sent to stderr.
    if (message == expected) return 0;
    std::fprintf(stderr, "refusal: %s\n", message.c_str());
    return 1;
  });
  EXPECT_EQ(code, 0);
  // Gives the owner access again, since an ordinary user could not list or empty the directory for
  // removal at mode 0.
  chmod(locked.c_str(), 0700);
}

TEST_F(ValidationTest, QuestionPaperInputs) {
  struct Case {
    std::string subject, language, class_level, message;
  };
  // The first three rows fill one more field each time, which pins the order subject, language,
  // class level. The last two show that only emptiness is refused: a blank or a tab passes.
  const Case cases[] = {
      {"", "", "", "Subject must be a non-empty string"},
      {"Physics", "", "", "Language must be a non-empty string"},
      {"Physics", "English", "", "Class level must be a non-empty string"},
      {"Physics", " ", "Grade 10", "(passes)"},
      {"  ", "English", "\t", "(passes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] {
                facade._validate_question_paper_inputs(c.subject, c.language, c.class_level);
              }),
              c.message);
  }
}

TEST_F(ValidationTest, QuestionPaperLoaded) {
  EXPECT_EQ(refusal([&] { facade._validate_question_paper_loaded(); }),
            "No question paper loaded. Call process_question_paper() first.");
  facade.current_question_paper = paper_of({});  // an empty paper still counts
  EXPECT_EQ(refusal([&] { facade._validate_question_paper_loaded(); }), "(passes)");
}

TEST_F(ValidationTest, QuestionIdsForPaper) {
  const auto paper = paper_of({{"Q1", "a", 1.0}, {"Q2", "b", 1.0}});
  using Ids = std::vector<std::string>;
  struct Case {
    Ids ids;
    std::shared_ptr<QuestionPaper> paper;
    std::string message;
  };
  // The first row is wrong in both arguments and shows that the list is checked before the paper.
  // In the third, Q1 is known and left out, while Q3 is listed twice because it was asked for
  // twice. Identifiers are case-sensitive, so "q1" does not match "Q1". One holding an apostrophe
  // is shown in double quotes, as Python's repr does. Repeating known identifiers is allowed.
  const Case cases[] = {
      {{}, nullptr, "question_ids must be a non-empty list"},
      {{"Q1"}, nullptr, "question_paper must be a QuestionPaper instance"},
      {{"Q1", "Q3", "Q3"},
       paper,
       "Invalid question IDs: ['Q3', 'Q3']. Available IDs: ['Q1', 'Q2']"},
      {{"q1"}, paper, "Invalid question IDs: ['q1']. Available IDs: ['Q1', 'Q2']"},
      {{"Q1"}, paper_of({}), "Invalid question IDs: ['Q1']. Available IDs: []"},
      {{"it's"}, paper, "Invalid question IDs: [\"it's\"]. Available IDs: ['Q1', 'Q2']"},
      {{"Q2", "Q1", "Q2"}, paper, "(passes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { facade._validate_question_ids_for_paper(c.ids, c.paper); }), c.message);
  }
}

TEST_F(ValidationTest, QuestionIdsAgainstTheCurrentPaper) {
  // No paper is loaded yet either, so this also shows that the empty list is reported first.
  EXPECT_EQ(refusal([&] { facade._validate_question_ids({}); }),
            "question_ids must be a non-empty list");
  EXPECT_EQ(refusal([&] { facade._validate_question_ids({"Q1"}); }),
            "No question paper loaded. Call process_question_paper() first.");
  facade.current_question_paper = paper_of({{"Q1", "a", 1.0}});
  EXPECT_EQ(refusal([&] { facade._validate_question_ids({"Q1"}); }), "(passes)");
  // One unknown identifier refuses the whole request, and the message names Q9 alone as invalid.
  EXPECT_EQ(refusal([&] {
              facade._validate_question_ids({"Q9", "Q1"});
            }),
            "Invalid question IDs: ['Q9']. Available IDs: ['Q1']");
}

}  // namespace
}  // namespace corvexa_core::testing
