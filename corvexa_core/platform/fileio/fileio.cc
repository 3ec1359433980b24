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
#include <vector>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::fileio {
namespace {

using py::OSError;

// A file descriptor, closed at the end of its scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns what close(2) did.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_ = -1;
};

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

// Writes `content` to the open `fd` and closes it.
void finish_writing(Descriptor& fd, std::string_view content) {
  if (!write_all(fd.get(), content)) throw OSError(errno);
  if (fd.close() != 0) throw OSError(errno);
}

// open(path, "w") and one write: the file is made or emptied where it stands.
void write_in_place(const std::string& path, std::string_view content) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.is_open()) throw OSError(errno, path);
  finish_writing(fd, content);
}

// Errors by which a directory refuses a new entry or the replacement of one,
// while the file itself may still be written where it stands.
bool refused_by_directory(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

// The file that writing through `path` reaches: through a symbolic link, the
// file it points at.
std::string target_of(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  std::string target = std::filesystem::weakly_canonical(path, error).string();
  if (error) throw OSError(error.value(), path);
  return target;
}

// Writes `content` to a new file beside `target` and renames it over
// `target`, with the mode of `existing` when a file was there. False, with
// nothing left behind, when the directory refuses the new file or the rename,
// or the mode cannot be carried over.
bool replace_through_temporary(const std::string& path, const std::string& target,
                               const struct stat* existing, std::string_view content) {
  std::string temporary;
  Descriptor fd;
  for (int attempt = 0; !fd.is_open(); ++attempt) {
    temporary = temporary_name(target, attempt);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.is_open() || (errno == EEXIST && attempt < 16)) continue;
    if (refused_by_directory(errno)) return false;
    throw OSError(errno, path);
  }
  // Removes the temporary unless it has become the file.
  struct Remover {
    const std::string& name;
    bool armed = true;
    ~Remover() {
      if (armed) ::unlink(name.c_str());
    }
  } remover{temporary};

  if (existing != nullptr && ::fchmod(fd.get(), existing->st_mode & 07777) != 0) return false;
  if (!write_all(fd.get(), content)) throw OSError(errno);
  if (::fsync(fd.get()) != 0) throw OSError(errno);
  if (fd.close() != 0) throw OSError(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (refused_by_directory(error)) return false;
    throw OSError(error, path);
  }
  remover.armed = false;
  return true;
}

// posixpath.split of `path`: the length of the head (its trailing '/'
// removed unless it is all '/') and the tail after the last '/'.
struct Split {
  size_t head;
  std::string_view tail;
};

Split split(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t tail_begin = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t last = path.substr(0, tail_begin).find_last_not_of('/');
  const size_t head = last == std::string_view::npos ? tail_begin : last + 1;
  return {head, path.substr(tail_begin)};
}

// Runs `call` on the first `length` bytes of `buffer` as a C string, by
// ending the string there for the call.
template <class Call>
auto on_prefix(std::string& buffer, size_t length, Call call) {
  const char saved = buffer[length];
  buffer[length] = '\0';
  const auto result = call(buffer.c_str());
  buffer[length] = saved;
  return result;
}

bool exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

bool is_directory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string directory_part(std::string_view path) {
  return std::string(path.substr(0, split(path).head));
}

void make_directories(const std::string& directory) {
  // os.makedirs recurses into the head of a name while that head does not
  // exist; the names it passes through are prefixes of `directory`, kept
  // here by length, outermost first.
  struct Level {
    size_t length;
    bool tail_is_current;  // the name ends in "/.", which exists once its head does
  };
  std::string buffer = directory;
  std::vector<Level> levels;
  for (size_t length = buffer.size();;) {
    const std::string_view name(buffer.data(), length);
    Split parts = split(name);
    if (parts.tail.empty()) parts = split(name.substr(0, parts.head));
    levels.push_back({length, parts.tail == "."});
    if (parts.head == 0 || parts.tail.empty() ||
        on_prefix(buffer, parts.head, [](const char* head) { return exists(head); })) {
      break;
    }
    length = parts.head;
  }
  // Innermost first, as the recursion returns.
  for (size_t i = levels.size(); i-- > 0;) {
    const Level& level = levels[i];
    if (i + 1 < levels.size() && level.tail_is_current) continue;
    if (on_prefix(buffer, level.length, [](const char* name) { return ::mkdir(name, 0777); }) ==
        0) {
      continue;
    }
    const int error = errno;
    if (on_prefix(buffer, level.length, [](const char* name) { return is_directory(name); })) {
      continue;
    }
    // The level above passes over a name that exists as something else, and
    // fails on its own mkdir instead.
    if (error == EEXIST && i > 0) continue;
    throw OSError(error, std::string_view(buffer.data(), level.length));
  }
}

void replace_file(const std::string& path, std::string_view content) {
  struct stat at_path {};
  if (::stat(path.c_str(), &at_path) != 0) {
    // No file yet.
    if (!replace_through_temporary(path, target_of(path), nullptr, content)) {
      write_in_place(path, content);
    }
    return;
  }
  if (S_ISDIR(at_path.st_mode)) throw OSError(EISDIR, path);
  // What is not a regular file cannot be swapped for one: write into it.
  if (!S_ISREG(at_path.st_mode)) return write_in_place(path, content);

  // The file must be open to writing, as open(path, "w") needs; the
  // descriptor serves to write in place when the directory refuses the swap.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) throw OSError(errno, path);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) throw OSError(errno, path);
  if (!S_ISREG(opened.st_mode)) {  // replaced since the stat
    file.close();
    return write_in_place(path, content);
  }
  if (replace_through_temporary(path, target_of(path), &opened, content)) return;
  if (::fcntl(file.get(), F_SETFL, 0) != 0 || ::ftruncate(file.get(), 0) != 0) {
    throw OSError(errno, path);
  }
  finish_writing(file, content);
}

}  // namespace corvexa_core::fileio
