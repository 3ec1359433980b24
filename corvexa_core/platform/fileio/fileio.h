// Writing report files as Python's os.makedirs and open(path, "w") do, except
// that a file is replaced whole or not at all: the content goes beside the
// target and is renamed over it only once it is complete.
// Every function may be called from any thread.
#ifndef CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_
#define CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_

#include <string>
#include <string_view>

namespace corvexa_core::fileio {

// The directory part of `path`: up to its last '/', trailing '/' removed
// unless nothing else is left; empty when the path holds no '/'.
std::string directory_part(std::string_view path);

// Creates `directory` and every missing parent; an existing directory is no
// error. Throws std::system_error naming the directory otherwise.
void make_directories(const std::string& directory);

// Replaces the file at `path` (written through a symbolic link, keeping the
// mode of a file that was there) with `content`. The content goes to a new
// file in the same directory that is renamed over the old one, so a failure
// leaves the old file untouched and no partial file behind. A pipe, device or
// socket at the path is written into instead (a pipe waits for its reader).
// Throws std::system_error naming the path.
void replace_file(const std::string& path, std::string_view content);

}  // namespace corvexa_core::fileio

#endif  // CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_
