/*
 * Composes the message of a failed operating system call once, when OSError is constructed. The
 * exception then carries both the errno value, in the generic category, and the finished text.
 */
#include "corvexa_core/platform/pytext/errors.h"

#include <string>
#include <system_error>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::py {

std::string os_error_text(int error_number) {
  // The C library's strerror() text, as Python takes it.
  return "[Errno " + std::to_string(error_number) + "] " +
         std::generic_category().message(error_number);
}

std::string os_error_text(int error_number, std::string_view filename) {
  return os_error_text(error_number) + ": " + path_repr(filename);
}

// The system_error base words its own what(), so text_ holds the text that the override returns.
OSError::OSError(int error_number)
    : std::system_error(std::error_code(error_number, std::generic_category())),
      text_(os_error_text(error_number)) {}

OSError::OSError(int error_number, std::string_view filename)
    : std::system_error(std::error_code(error_number, std::generic_category())),
      text_(os_error_text(error_number, filename)) {}

}  // namespace corvexa_core::py
