// Access to the script marker's collaborators and inputs with the errors a
// missing one gives, so a null pointer never reaches a dereference.
#ifndef CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_COLLABORATORS_H_
#define CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_COLLABORATORS_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::script_marker_internal {

inline constexpr char kMissingInputs[] = "Answersheet and question paper cannot be None.";

// `*pointer`; throws std::invalid_argument "'NoneType' object has no
// attribute '<attribute>'" when it is null.
template <class T>
T& require(const std::shared_ptr<T>& pointer, const char* attribute) {
  if (!pointer) {
    throw std::invalid_argument(std::string("'NoneType' object has no attribute '") + attribute +
                                "'");
  }
  return *pointer;
}

// Throws py::ValueError kMissingInputs unless both are present.
template <class A, class B>
void require_inputs(const std::shared_ptr<A>& answersheet, const std::shared_ptr<B>& paper) {
  if (!answersheet || !paper) throw py::ValueError(kMissingInputs);
}

}  // namespace corvexa_core::script_marker_internal

#endif  // CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_COLLABORATORS_H_
