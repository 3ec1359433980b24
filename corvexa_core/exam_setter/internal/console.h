// Small helpers shared by the operations of ExamSetter: the tagged progress
// line, the access to a collaborator that may be missing, and the test that
// lets a cancellation pass a guard unchanged.
#ifndef CORVEXA_CORE_EXAM_SETTER_INTERNAL_CONSOLE_H_
#define CORVEXA_CORE_EXAM_SETTER_INTERNAL_CONSOLE_H_

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"

namespace corvexa_core::internal {

inline constexpr std::string_view kTag = "[ExamSetter] ";

// Prints the tag, `text` and a line break as one write.
inline void print_line(std::string_view text) {
  std::string line;
  line.reserve(kTag.size() + text.size() + 1);
  line.append(kTag).append(text).push_back('\n');
  std::cout << line;
}

// The object behind `pointer`; a missing one fails as calling `operation` on
// nothing would, with an ordinary error that the guards around it catch.
template <class T>
T& require(const std::shared_ptr<T>& pointer, const char* operation) {
  if (!pointer) {
    throw std::invalid_argument(std::string("'NoneType' object has no attribute '") + operation +
                                "'");
  }
  return *pointer;
}

// Called from a guard's handler: a cancelled coroutine's error is rethrown
// unchanged instead of being wrapped or reported.
inline void rethrow_if_cancellation(const std::exception& e) {
  if (aio::is_cancellation(e)) throw;
}

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_EXAM_SETTER_INTERNAL_CONSOLE_H_
