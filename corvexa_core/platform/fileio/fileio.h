// Writing report files as Python's os.makedirs and open(path, "w") do, except
// that a file is replaced whole or not at all where the directory allows it:
// the content goes beside the target and is renamed over it only once it is
// complete. Failures throw py::OSError worded as Python's ("[Errno 21] Is a
// directory: 'out.json'").
// Every function may be called from any thread.
#ifndef CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_
#define CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_

#include <string>
#include <string_view>

namespace corvexa_core::fileio {

// The directory part of `path`: up to its last '/', trailing '/' removed
// unless nothing else is left; empty when the path holds no '/'.
std::string directory_part(std::string_view path);

// os.makedirs(directory, exist_ok=True): creates `directory` and every missing
// parent; an existing directory is no error. A failure names the directory
// whose creation failed, which may be a parent ("[Errno 20] Not a directory:
// 'a_file/sub'").
void make_directories(const std::string& directory);

// Writes `content` as the whole of the file at `path`, creating it when
// missing (through a symbolic link, the file it points at).
//
// An existing file must be writable, as open(path, "w") requires. The content
// goes to a new file in the file's directory that is renamed over the old one
// (keeping its mode), so a failure leaves the old file untouched and no
// partial file behind. Where the directory refuses that (no permission to add
// or replace an entry, a read-only file system, a file mounted on its own),
// the file is emptied and written in place, as Python does: then a failed
// write leaves what was written. A pipe, device or socket at the path is
// always written into (a pipe waits for its reader).
//
// Throws py::OSError: naming `path` when the file cannot be opened or made,
// and without a name when writing fails ("[Errno 28] No space left on
// device").
void replace_file(const std::string& path, std::string_view content);

}  // namespace corvexa_core::fileio

#endif  // CORVEXA_CORE_PLATFORM_FILEIO_FILEIO_H_
