// Reads KEY=VALUE lines of a .env file into the process environment.
#ifndef PLATFORM_DOTENV_DOTENV_H_
#define PLATFORM_DOTENV_DOTENV_H_

#include <string>

namespace dotenv {

// Loads `path` (default: ".env" of the working directory). Variables already
// set are never overwritten; a missing file is no error; a malformed line is
// skipped. Returns true when a file was read.
bool load_dotenv(const std::string& path = ".env");

}  // namespace dotenv

#endif  // PLATFORM_DOTENV_DOTENV_H_
