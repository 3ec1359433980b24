#include "corvexa_core/platform/fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvexa_core::fileio {
namespace {

std::system_error os_error(int error, const std::string& what) {
  return std::system_error(std::error_code(error, std::generic_category()), what);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A name beside `target` that no other writer uses at the same time. At most
// the first 128 bytes of the target's own name are kept, so the name stays
// within the file system's limit whenever the target's does.
std::string temporary_name(const std::string& target, int attempt) {
  static std::atomic<unsigned long> counter{0};
  constexpr size_t kKeptName = 128;
  const size_t slash = target.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string base = target.substr(0, std::min(target.size(), name_start + kKeptName));
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(static_cast<unsigned long>(ticks) % 1000000) + "-" +
         std::to_string(attempt);
}

// Writes every byte of `content` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Truncates and writes an existing pipe, device or socket where it stands.
void write_in_place(const std::string& path, std::string_view content, const std::string& what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, what);
  if (!write_all(fd, content)) {
    const int saved = errno;
    ::close(fd);
    throw os_error(saved, what);
  }
  if (::close(fd) != 0) throw os_error(errno, what);
}

}  // namespace

std::string directory_part(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view head = path.substr(0, slash + 1);
  const size_t last = head.find_last_not_of('/');
  if (last == std::string_view::npos) return std::string(head);  // only slashes
  return std::string(head.substr(0, last + 1));
}

void make_directories(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw std::system_error(error, "Cannot create directory " + quoted(directory));
  }
  if (!std::filesystem::is_directory(directory, error)) {
    throw os_error(ENOTDIR, "Cannot create directory " + quoted(directory));
  }
}

void replace_file(const std::string& path, std::string_view content) {
  const std::string what = "Cannot write " + quoted(path);
  // What is not a regular file cannot be swapped for one: write into it.
  struct stat at_path {};
  if (::stat(path.c_str(), &at_path) == 0 && !S_ISREG(at_path.st_mode) &&
      !S_ISDIR(at_path.st_mode)) {
    write_in_place(path, content, what);
    return;
  }
  // Through a symbolic link the file it points at is replaced, not the link.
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
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_name(target, attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw os_error(errno, what);
  }

  auto fail = [&](int saved) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return os_error(saved, what);
  };
  if (had_file && ::fchmod(fd, existing.st_mode & 07777) != 0) throw fail(errno);
  if (!write_all(fd, content)) throw fail(errno);
  if (::fsync(fd) != 0) throw fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) throw fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw fail(errno);
}

}  // namespace corvexa_core::fileio
