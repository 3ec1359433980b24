// A marking rubric: an ordered list of criteria, each a statement with a mark.
// A value type: copying a rubric copies its criteria (the deep copy).
#ifndef CORVEXA_CORE_DATASTRUCTURES_RUBRIC_H_
#define CORVEXA_CORE_DATASTRUCTURES_RUBRIC_H_

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvexa_core {

class Criterion {
 public:
  Criterion(std::string statement, double mark);

  std::string statement;
  double mark;
  bool is_fulfilled = false;

  void set_fulfill(bool flag) { is_fulfilled = flag; }
  friend bool operator==(const Criterion&, const Criterion&) = default;
};

class Rubric {
 public:
  Rubric() = default;
  explicit Rubric(std::vector<Criterion> criteria);

  // Position i is criterion i of an evaluation.
  std::vector<Criterion> criteria;

  // Sum of every criterion's mark.
  double total_marks() const;
  // Sum of the marks of the fulfilled criteria.
  double get_awarded_marks() const;
  // [{"statement", "mark", "is_fulfilled"}...] in criterion order.
  nlohmann::ordered_json to_list() const;

  friend bool operator==(const Rubric&, const Rubric&) = default;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_DATASTRUCTURES_RUBRIC_H_
