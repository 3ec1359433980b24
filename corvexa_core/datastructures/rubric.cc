/*
 * Sums a rubric's marks, over all criteria or just the fulfilled ones, and exports the criteria as
 * JSON; sums are recomputed on each call, so a changed criterion counts at once.
 */
#include "corvexa_core/datastructures/rubric.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace corvexa_core {

Criterion::Criterion(std::string statement, double mark)
    : statement(std::move(statement)), mark(mark) {}

Rubric::Rubric(std::vector<Criterion> criteria) : criteria(std::move(criteria)) {}

double Rubric::total_marks() const {
  double total = 0;
  for (const Criterion& criterion : criteria) total += criterion.mark;
  return total;
}

double Rubric::get_awarded_marks() const {
  double awarded = 0;
  for (const Criterion& criterion : criteria) {
    if (criterion.is_fulfilled) awarded += criterion.mark;
  }
  return awarded;
}

nlohmann::ordered_json Rubric::to_list() const {
  // Made an array explicitly so that a rubric without criteria gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Criterion& criterion : criteria) {
    nlohmann::ordered_json item;
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    item["statement"] = criterion.statement;
    item["mark"] = criterion.mark;
    item["is_fulfilled"] = criterion.is_fulfilled;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace corvexa_core
