// Writing an export file: the missing directories first, then the whole
// content beside the target, renamed over it only once it is complete.
#ifndef CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_FILE_OUTPUT_H_
#define CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_FILE_OUTPUT_H_

#include <string>
#include <string_view>

namespace corvexa_core::script_marker_internal {

// The directory part of `path`: everything before its last '/', "/" for a
// file in the root, empty when there is none (os.path.dirname).
std::string directory_part(const std::string& path);

// Creates `directory` and every missing parent; an existing directory is no
// error. Throws std::filesystem::filesystem_error naming the directory.
void make_directories(const std::string& directory);

// Replaces the file at `path` with `content` (written through a symbolic
// link, keeping the mode of a file that was there). The content goes to a new
// file in the same directory that is renamed over the old one, so a failure
// leaves the old file untouched and no partial file behind. Throws
// std::system_error naming the path.
void replace_file(const std::string& path, std::string_view content);

}  // namespace corvexa_core::script_marker_internal

#endif  // CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_FILE_OUTPUT_H_
