// example_json_workflow: the answersheet road on a built-in question paper.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_output.h"

namespace corvexa_core {
namespace {

using Json = nlohmann::ordered_json;

Json criterion(const char* statement, double mark) {
  // Pairs that start with a string make the library build an object here, not a list of lists.
  return Json{{"statement", statement}, {"mark", mark}};
}

Json question(const char* q_id, const char* text, int max_marks, Json criteria,
              const char* reference_answer) {
  Json entry = Json::object();
  entry["q_id"] = q_id;
  entry["question_text"] = text;
  entry["max_marks"] = max_marks;
  // The criteria list goes one level down, under "criteria", where the import looks for it.
  entry["rubric"] = Json{{"criteria", std::move(criteria)}};
  entry["reference_answer"] = reference_answer;
  return entry;
}

// A two-question mathematics paper; no "language", so it is English.
Json built_in_paper() {
  Json paper = Json::object();
  paper["subject"] = "Mathematics";
  paper["class_level"] = "Grade 10";
  // In each question the criterion marks add up to max_marks: 2.0 + 1.0 = 3 for Q1 and 1.0 + 1.0 =
  // 2 for Q2.
  paper["questions"] = Json::array(
      {question("Q1", "Solve for x: 2x + 5 = 15", 3,
                Json::array({criterion("Correct algebraic manipulation", 2.0),
                             criterion("Clear presentation", 1.0)}),
                "2x + 5 = 15\n2x = 15 - 5\n2x = 10\nx = 5"),
       question("Q2", "What is the area of a circle with radius 5 cm?", 2,
                Json::array({criterion("Correct formula usage", 1.0),
                             criterion("Correct calculation", 1.0)}),
                "Area = \u03c0r\u00b2 = \u03c0 \u00d7 5\u00b2 = 25\u03c0 \u2248 78.54 cm\u00b2")});
  return paper;
}

}  // namespace

// Configures a facade, imports the paper, makes it current and then marks the answersheet, in that
// order. A std::exception from any step skips the rest and becomes one printed line, so the caller
// gets no failure signal.
void example_json_workflow() {
  try {
    // Has to run before getenv, or a key that stands only in .env would be missed.
    facade_detail::load_dotenv_once();
    const char* key = std::getenv("OPENAI_API_KEY");
    auto config = std::make_shared<CovrexaConfig>(CovrexaConfig{
        .extractor_type = "aws",
        .openai_api_key = key ? std::optional<std::string>(key) : std::nullopt,
    });
    Corvexa corvexa;
    corvexa.configure(config);
    std::shared_ptr<QuestionPaper> paper = corvexa.question_paper_from_json(built_in_paper());
    corvexa.change_question_paper(paper);
    // A relative name, so the PDF is looked for in the current directory.
    corvexa.process_answersheet("student_answer.pdf");
    facade_detail::print_line("JSON workflow completed successfully!");
  } catch (const std::exception& e) {
    facade_detail::print_line(std::string("Error in JSON workflow: ") + e.what());
  }
}

}  // namespace corvexa_core
