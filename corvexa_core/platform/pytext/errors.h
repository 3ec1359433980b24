// The error kinds that callers catch by name. Each derives from the nearest
// standard exception; the message text is what().
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_ERRORS_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_ERRORS_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::py {

// A value of the right type but an unacceptable content.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A missing key. what() is the key's repr(), as Python shows it: 'Q9', and
// "it's" for a key that holds a single quote.
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(const std::string& key) : std::out_of_range(repr(key)) {}
};

// A file that does not exist.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// str() of an OSError: "[Errno 28] No space left on device", and with the
// file it concerns "[Errno 21] Is a directory: 'out'" (the name as
// path_repr() shows it).
std::string os_error_text(int error_number);
std::string os_error_text(int error_number, std::string_view filename);

// A failed call of the operating system. code() is the errno value (generic
// category); what() is os_error_text().
class OSError : public std::system_error {
 public:
  explicit OSError(int error_number);
  OSError(int error_number, std::string_view filename);

  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // shares its text between copies
};

}  // namespace corvexa_core::py

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_ERRORS_H_
