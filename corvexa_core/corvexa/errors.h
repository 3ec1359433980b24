// The facade's error types. Each carries only its message; what() is that
// message. CovrexaError is never thrown itself: catching it catches the three
// kinds below, which are siblings (a ValidationError is not a ProcessingError).
#ifndef CORVEXA_CORE_CORVEXA_ERRORS_H_
#define CORVEXA_CORE_CORVEXA_ERRORS_H_

#include <stdexcept>
#include <string>

namespace corvexa_core {

// Base of the facade's errors.
class CovrexaError : public std::runtime_error {
 public:
  explicit CovrexaError(const std::string& message) : std::runtime_error(message) {}
};

// A failure of configure() or of building a component, or an unconfigured facade.
class ConfigurationError : public CovrexaError {
 public:
  using CovrexaError::CovrexaError;
};

// A failure inside a workflow, a correction or a save; the message is the
// operation's prefix followed by the cause's message.
class ProcessingError : public CovrexaError {
 public:
  using CovrexaError::CovrexaError;
};

// Rejected input.
class ValidationError : public CovrexaError {
 public:
  using CovrexaError::CovrexaError;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_CORVEXA_ERRORS_H_
