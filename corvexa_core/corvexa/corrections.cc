// Corrections: ready-made rubrics and reference answers put onto chosen
// questions, and rubrics built from plain data.
#include <exception>
#include <string>
#include <vector>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_output.h"
#include "corvexa_core/corvexa/internal/question_paper_json.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {
namespace {

using facade_detail::count_text;
using facade_detail::print_line;
using Json = nlohmann::ordered_json;

// The texts in which the two corrections differ.
struct CorrectionKind {
  // The fields are filled by position in the two tables below, and all have the same type, so a
  // swapped pair would compile and only show up as wrong output. Prefixes are joined directly to
  // an id, a count or a message, so they carry their own trailing space.
  const char* start_prefix;
  const char* item_prefix;
  const char* success_prefix;
  const char* failure_prefix;
  // Key of the entry in last_processing_summary. Both the normal end and the failure path of
  // correct() write to it, so a later run of the same kind replaces the earlier result.
  const char* summary_key;
  const char* completion_line;
  const char* failed_list_prefix;
  const char* error_prefix;
};

const CorrectionKind kRubricUpdate = {
    "Updating rubrics for ",
    "Updating rubric for question ",
    "   Rubric updated for ",
    "   Failed to update rubric for ",
    "rubric_update",
    "Rubric update completed!",
    "Failed to update rubrics for: ",
    "Failed to update rubrics: ",
};

const CorrectionKind kReferenceAnswerUpdate = {
    "Updating reference answers for ",
    "Updating reference answer for question ",
    "   Reference answer updated for ",
    "   Failed to update reference answer for ",
    "reference_answer_update",
    "Reference answer update completed!",
    "Failed to update reference answers for: ",
    "Failed to update reference answers: ",
};

// Checks every identifier, then applies the entries one by one: `apply`
// tests one value, then stores it on its question of the paper, and throws
// for a bad entry.
template <class Map, class Apply>
void correct(Corvexa& facade, const CorrectionKind& kind,
             const std::shared_ptr<QuestionPaper>& question_paper, const Map& data, Apply apply) {
  // Two levels of error handling: the inner try turns a bad entry into a failed question and goes
  // on, while this outer one handles whatever stops the whole correction.
  try {
    facade._validate_configured();
    if (!question_paper) throw ValidationError("question_paper must be a QuestionPaper instance");
    std::vector<std::string> question_ids;
    question_ids.reserve(data.size());
    for (const auto& entry : data) question_ids.push_back(entry.first);
    // Runs before the first apply, so an exception from here leaves every question as it was.
    facade._validate_question_ids_for_paper(question_ids, question_paper);

    const std::string total = count_text(question_ids.size());
    print_line(kind.start_prefix + total + " questions...");
    size_t updated_count = 0;
    std::vector<std::string> failed_questions;
    // Entries are independent: one that throws is recorded and the next is still tried, and
    // changes already made to the paper stay. There is no rollback.
    for (const auto& [q_id, value] : data) {
      try {
        print_line(kind.item_prefix + q_id + "...");
        apply(q_id, value, *question_paper);
        // Reached only if apply returned, so an entry that threw is not counted as updated.
        ++updated_count;
        print_line(kind.success_prefix + q_id);
      } catch (const std::exception& e) {
        failed_questions.push_back(q_id);
        print_line(kind.failure_prefix + q_id + ": " + e.what());
      }
    }

    // The status is "completed" even when entries failed; callers have to look at failed_count.
    // With three reference answers of which one is blank, updated_count is 2, failed_count is 1
    // and the last lines print "Updated: 2/3 questions" and the failed id.
    Json entry = Json::object();
    entry["status"] = "completed";
    entry["target_questions"] = question_ids;
    entry["updated_count"] = updated_count;
    entry["failed_count"] = failed_questions.size();
    entry["failed_questions"] = failed_questions;
    facade.last_processing_summary[kind.summary_key] = std::move(entry);
    print_line(kind.completion_line);
    print_line("Updated: " + count_text(updated_count) + "/" + total + " questions");
    if (!failed_questions.empty()) {
      print_line(kind.failed_list_prefix + py::repr(failed_questions));
    }
  } catch (const ValidationError&) {
    // Passed on unchanged and without touching the summary, so an entry from an earlier run stays
    // there. A ValidationError thrown by apply does not get here, as the inner catch takes it.
    throw;
  } catch (const std::exception& e) {
    // The same prefixed message goes into the summary and into the exception, so both report the
    // failure in the same words.
    const std::string message = kind.error_prefix + std::string(e.what());
    facade.last_processing_summary[kind.summary_key] = facade_detail::error_entry(message);
    throw ProcessingError(message);
  }
}

}  // namespace

void Corvexa::update_rubrics_for_questions(const std::shared_ptr<QuestionPaper>& question_paper,
                                           const RubricMap& rubrics_data) {
  correct(*this, kRubricUpdate, question_paper, rubrics_data,
          [](const std::string& q_id, const Rubric& rubric, QuestionPaper& paper) {
            paper.get_question(q_id).set_rubric(rubric);
          });
}

void Corvexa::update_reference_answers_for_questions(
    const std::shared_ptr<QuestionPaper>& question_paper,
    const ReferenceAnswerMap& reference_answers_data) {
  correct(*this, kReferenceAnswerUpdate, question_paper, reference_answers_data,
          [](const std::string& q_id, const std::string& answer, QuestionPaper& paper) {
            // The stripped copy serves only the test. An answer of blanks throws here, and
            // correct() catches that, so it ends up among the failed questions instead of reaching
            // the caller.
            if (py::strip(answer).empty()) {
              throw py::ValueError("Reference answer for " + q_id + " cannot be empty");
            }
            paper.get_question(q_id).set_reference_answer(answer);  // kept with its blanks
          });
}

Rubric Corvexa::create_rubric_from_dict(const nlohmann::ordered_json& criteria_data) {
  return internal::rubric_from_data(criteria_data);
}

void Corvexa::update_rubrics_from_dict(const std::shared_ptr<QuestionPaper>& question_paper,
                                       const nlohmann::ordered_json& rubrics_dict_data) {
  // Checked outside the try, so the caller sees a TypeError and not a ProcessingError.
  if (!rubrics_dict_data.is_object()) {
    throw py::TypeError("rubrics_dict_data must be a dict, not " +
                        facade_detail::python_type_name(rubrics_dict_data));
  }
  try {
    // All rubrics are built before the paper is touched. One entry that cannot be converted
    // therefore stops the whole call with nothing changed, unlike a failure inside correct(),
    // which costs only its own question.
    RubricMap rubrics_data;
    for (const auto& [q_id, criteria_data] : rubrics_dict_data.items()) {
      rubrics_data.insert_or_assign(q_id, create_rubric_from_dict(criteria_data));
    }
    update_rubrics_for_questions(question_paper, rubrics_data);
  } catch (const ValidationError&) {
    throw;
  } catch (const ProcessingError&) {
    // Already carries the prefix added by correct(); rethrowing it keeps the handler below from
    // wrapping it a second time.
    throw;
  } catch (const std::exception& e) {
    // What is left is mainly errors of other types from building the rubrics. These leave
    // last_processing_summary without a new entry, because correct() has not run yet.
    throw ProcessingError(std::string("Failed to update rubrics from dict: ") + e.what());
  }
}

}  // namespace corvexa_core
