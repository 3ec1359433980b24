// Writing a report file: the missing directories first, then the whole
// content beside the target, renamed over it only once it is complete.
#ifndef CORVEXA_CORE_EXAM_SETTER_INTERNAL_FILE_OUTPUT_H_
#define CORVEXA_CORE_EXAM_SETTER_INTERNAL_FILE_OUTPUT_H_

#include <string>
#include <string_view>

namespace corvexa_core::internal {

// The directory part of `path`: up to its last '/', trailing '/' removed
// unless nothing else is left; empty when the path holds no '/'.
std::string directory_part(std::string_view path);

// Creates `directory` and every missing parent; an existing directory is no
// error. Throws std::system_error naming the directory otherwise.
void make_directories(const std::string& directory);

// Replaces the file at `path` (written through a symbolic link, keeping the
// mode of a file that was there) with `content`. The content goes to a new
// file in the same directory that is renamed over the old one, so a failure
// leaves the old file untouched and no partial file behind. What is not a
// regular file (a pipe, a device) is opened and written directly. Throws
// std::system_error naming the path.
void replace_file(const std::string& path, std::string_view content);

}  // namespace corvexa_core::internal

#endif  // CORVEXA_CORE_EXAM_SETTER_INTERNAL_FILE_OUTPUT_H_
