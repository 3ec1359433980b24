/*
 * Replaces a file in one step, so that a reader finds either the old content or the new.
 * replace_file resolves a symbolic link, fills a new file beside the real target, syncs it and
 * renames it into place. It does not create directories, so make_directories has to run first
 * where the parent may be missing.
 */
#include "corvexa_core/script_marker/internal/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvexa_core::script_marker_internal {
namespace {

std::system_error os_error(int error, const std::string& what) {
  return std::system_error(std::error_code(error, std::generic_category()), what);
}

// A name beside `target` that no other writer uses at the same time.
std::string temporary_name(const std::string& target) {
  // The process id separates processes, and the counter separates calls within one process that
  // fall on the same clock tick.
  static std::atomic<unsigned long> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ticks) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string directory_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  // A head of slashes alone is kept, because stripping it would turn the root into an empty
  // string. "/x" gives "/", "a//x" gives "a".
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

void make_directories(const std::string& directory) {
  std::filesystem::create_directories(directory);  // throws naming the path
}

void replace_file(const std::string& path, std::string_view content) {
  const std::string what = "Cannot write '" + path + "'";
  std::string target = path;
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    target = std::filesystem::weakly_canonical(path, error).string();
    if (error) throw std::system_error(error, what);
  }

  struct stat existing {};
  const bool had_file = ::stat(target.c_str(), &existing) == 0;
  if (had_file && S_ISDIR(existing.st_mode)) throw os_error(EISDIR, what);

  std::string temporary;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that error is retried, for at most 101 tries.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_name(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw os_error(errno, what);
  }
  // The error code arrives by value, since close and unlink may overwrite errno.
  auto fail = [&](int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return os_error(code, what);
  };
  // The umask has already narrowed the 0666 given to open, so the old mode has to be set
  // explicitly.
  if (had_file && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    throw fail(errno);
  }
  size_t written = 0;
  // One write may take fewer bytes than offered, so the loop continues from the count reached.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    written += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps the target's name from pointing at content not yet on disk.
  if (::fsync(fd) != 0) throw fail(errno);
  const int closed = ::close(fd);
  // Cleared so that a later fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) throw fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw fail(errno);
}

}  // namespace corvexa_core::script_marker_internal
