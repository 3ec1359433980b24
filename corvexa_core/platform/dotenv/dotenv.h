// Reads KEY=VALUE lines of a .env file into the process environment, with
// python-dotenv's rules and defaults:
//   KEY=value            unquoted: trimmed, " #..." after it is a comment
//   export KEY=value     the "export " prefix is dropped
//   KEY='value'          single quotes: only \\ and \' are escapes
//   KEY="value"          double quotes: \\ \' \" \a \b \f \n \r \t \v
//   KEY="two
//   lines"               quoted values may span lines
//   # comment            full-line comments and blank lines are skipped
//   ${NAME}, ${NAME:-default} expand in every value, from the environment
//                        first, then from earlier keys of the file; the
//                        expansions of one file may add at most 1 MiB to its
//                        values in all (past that, std::runtime_error)
// A line without "=" names a key but sets nothing.
//
// Changes the process environment: do not call while other threads read or
// change it. Calls on several threads at once are safe with one another.
#ifndef CORVEXA_CORE_PLATFORM_DOTENV_DOTENV_H_
#define CORVEXA_CORE_PLATFORM_DOTENV_DOTENV_H_

#include <string>

namespace corvexa_core::dotenv {

// Loads `path` (default: ".env" of the working directory). Variables already
// set are never overwritten; a missing file is no error; a malformed line is
// skipped. Returns true when the file holds at least one key, as
// python-dotenv does. A file that exists but cannot be opened throws
// std::runtime_error.
bool load_dotenv(const std::string& path = ".env");

}  // namespace corvexa_core::dotenv

#endif  // CORVEXA_CORE_PLATFORM_DOTENV_DOTENV_H_
