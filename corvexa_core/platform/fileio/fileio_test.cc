#include "corvexa_core/platform/fileio/fileio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/unprivileged.h"

namespace corvexa_core::fileio {
namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The text of the py::OSError that `call` throws; "" when it throws none.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const py::OSError& e) {
    return e.what();
  }
  return "";
}

// Runs `call` as an unprivileged user: 0 when it throws the OSError text
// `expected`, 1 when it throws another (shown on standard error), 2 when it
// throws none.
int error_as_unprivileged(const std::function<void()>& call, const std::string& expected) {
  return testing_support::run_unprivileged([&] {
    const std::string text = error_of(call);
    if (text.empty()) return 2;
    if (text == expected) return 0;
    std::fprintf(stderr, "error text: %s\n", text.c_str());
    return 1;
  });
}

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("fileio-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Directories a test made read-only are opened again first.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(dir);
  }

  // Entries of the test directory, the temporaries of failed writes included.
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::string dir;
};

TEST_F(FileioTest, DirectoryPartOfAPath) {
  struct Case {
    const char* path;
    const char* directory;
  };
  for (const Case c : {Case{"out.json", ""}, Case{"a/out.json", "a"},
                       Case{"a//b///out.json", "a//b"}, Case{"/out.json", "/"},
                       Case{"//out.json", "//"}, Case{"/x/y/", "/x/y"}, Case{"./r.txt", "."}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directory_part(c.path), c.directory);
  }
}

TEST_F(FileioTest, MakeDirectoriesCreatesParentsAndAcceptsAnExistingOne) {
  make_directories(dir + "/a/b/c");
  EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
  make_directories(dir + "/a/b/c");
  make_directories(dir + "/n/./m/.");
  EXPECT_TRUE(fs::is_directory(dir + "/n/m"));
}

// As os.makedirs(name, exist_ok=True) words its failures: the name is that of
// the directory whose creation failed.
TEST_F(FileioTest, MakeDirectoriesFailsAsPythonDoes) {
  std::ofstream(dir + "/file") << "x";
  fs::create_symlink("nowhere", dir + "/dangling");
  struct Case {
    std::string directory;
    std::string error;
  };
  for (const Case& c : {
           Case{dir + "/file/sub", "[Errno 20] Not a directory: '" + dir + "/file/sub'"},
           Case{dir + "/file/x/y", "[Errno 20] Not a directory: '" + dir + "/file/x'"},
           Case{dir + "/dangling/sub",
                "[Errno 2] No such file or directory: '" + dir + "/dangling/sub'"},
           Case{dir + "/file", "[Errno 17] File exists: '" + dir + "/file'"},
       }) {
    EXPECT_EQ(error_of([&] { make_directories(c.directory); }), c.error);
  }
  try {
    make_directories(dir + "/file/sub");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }

  // In a directory this user may not write.
  fs::create_directory(dir + "/ro");
  testing_support::give_to_unprivileged(dir);
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(error_as_unprivileged([&] { make_directories(dir + "/ro/sub"); },
                                  "[Errno 13] Permission denied: '" + dir + "/ro/sub'"),
            0);
  EXPECT_EQ(error_as_unprivileged([&] { make_directories(dir + "/ro/a/b"); },
                                  "[Errno 13] Permission denied: '" + dir + "/ro/a'"),
            0);
  EXPECT_TRUE(fs::is_empty(dir + "/ro"));
}

TEST_F(FileioTest, ReplaceFileWritesNewAndReplacesOld) {
  const std::string path = dir + "/report.txt";
  replace_file(path, "first");
  EXPECT_EQ(read_file(path), "first");
  replace_file(path, "");
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileioTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir + "/report.txt";
  replace_file(path, "old content\n");
  try {
    FileSizeLimit limit(16);
    replace_file(path, std::string(4096, 'n'));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
    EXPECT_EQ(std::string(e.what()), "[Errno 27] File too large");
  }
  EXPECT_EQ(read_file(path), "old content\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileioTest, DirectoryAtThePathIsRefused) {
  fs::create_directory(dir + "/taken");
  EXPECT_EQ(error_of([&] { replace_file(dir + "/taken", "x"); }),
            "[Errno 21] Is a directory: '" + dir + "/taken'");
  EXPECT_EQ(error_of([&] { replace_file(dir + "/taken/", "x"); }),
            "[Errno 21] Is a directory: '" + dir + "/taken/'");
  EXPECT_EQ(error_of([&] { replace_file(dir + "/missing/x.json", "x"); }),
            "[Errno 2] No such file or directory: '" + dir + "/missing/x.json'");
  EXPECT_EQ(entries(), 1u);
}

// Where open(path, "w") is refused, so is the save, with the same text.
TEST_F(FileioTest, NoPermissionIsRefusedAsPythonDoes) {
  fs::create_directory(dir + "/ro");
  std::ofstream(dir + "/locked.txt") << "kept";
  testing_support::give_to_unprivileged(dir);
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(dir + "/locked.txt", fs::perms::owner_read);

  EXPECT_EQ(error_as_unprivileged([&] { replace_file(dir + "/ro/new.txt", "x"); },
                                  "[Errno 13] Permission denied: '" + dir + "/ro/new.txt'"),
            0);
  // A file this user may not write, in a directory that it may.
  EXPECT_EQ(error_as_unprivileged([&] { replace_file(dir + "/locked.txt", "x"); },
                                  "[Errno 13] Permission denied: '" + dir + "/locked.txt'"),
            0);
  EXPECT_EQ(read_file(dir + "/locked.txt"), "kept");
  EXPECT_TRUE(fs::is_empty(dir + "/ro"));
  EXPECT_EQ(entries(), 2u);
}

// A writable file whose directory refuses a new entry, or the replacement of
// the file's entry, is written where it stands.
TEST_F(FileioTest, AWritableFileInADirectoryThatRefusesTheSwapIsWrittenInPlace) {
  fs::create_directory(dir + "/ro");
  std::ofstream(dir + "/ro/report.txt") << "old content that is longer";
  testing_support::give_to_unprivileged(dir);
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  // A sticky directory that anyone may write, holding a file of its owner
  // that anyone may write: another user may not rename over it.
  fs::create_directory(dir + "/shared");
  std::ofstream(dir + "/shared/report.txt") << "old shared content";
  fs::permissions(dir + "/shared", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir + "/shared/report.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_write | fs::perms::others_read |
                                                  fs::perms::others_write);
  const auto owner = [](const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_uid;
  };
  const uid_t shared_owner = owner(dir + "/shared/report.txt");

  const int code = testing_support::run_unprivileged([&] {
    if (!error_of([&] { replace_file(dir + "/ro/report.txt", "new"); }).empty()) return 1;
    if (!error_of([&] { replace_file(dir + "/shared/report.txt", "new"); }).empty()) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0) << "1: the read-only directory, 2: the sticky directory";
  EXPECT_EQ(read_file(dir + "/ro/report.txt"), "new");
  EXPECT_EQ(read_file(dir + "/shared/report.txt"), "new");
  EXPECT_EQ(owner(dir + "/shared/report.txt"), shared_owner);  // the same file
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/ro"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/shared"), fs::directory_iterator()), 1);
}

// A pipe or a device at the path is written into, as open(path, "w") does;
// it is never replaced by a regular file.
TEST_F(FileioTest, SpecialFilesAreWrittenInPlace) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  replace_file(fifo, "through the pipe");
  char buffer[64] = {};
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A link to a pipe is followed the same way.
  fs::create_symlink(fifo, dir + "/link");
  const int again = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(again, 0);
  replace_file(dir + "/link", "via link");
  const ssize_t via = ::read(again, buffer, sizeof buffer);
  ::close(again);
  EXPECT_EQ(std::string(buffer, via > 0 ? static_cast<size_t>(via) : 0), "via link");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A device node (only where this process may make one).
  const std::string null_device = dir + "/null";
  if (::mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    replace_file(null_device, "discarded");
    EXPECT_TRUE(fs::is_character_file(null_device));
  }
  EXPECT_EQ(entries(), fs::exists(null_device) ? 3u : 2u);
}

TEST_F(FileioTest, ANameNearTheLengthLimitIsReplaced) {
  const std::string path = dir + "/" + std::string(250, 'n') + ".txt";  // 254 bytes
  replace_file(path, "first");
  replace_file(path, "second");
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace corvexa_core::fileio
