#include "corvexa_core/platform/fileio/fileio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/file_size_limit.h"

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

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("fileio-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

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
  std::ofstream(dir + "/file") << "x";
  try {
    make_directories(dir + "/file/sub");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create directory '" + dir + "/file/sub'", 0), 0u)
        << e.what();
  }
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
    EXPECT_EQ(std::string(e.what()).rfind("Cannot write '" + path + "'", 0), 0u) << e.what();
  }
  EXPECT_EQ(read_file(path), "old content\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileioTest, DirectoryAtThePathIsRefused) {
  fs::create_directory(dir + "/taken");
  try {
    replace_file(dir + "/taken", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_EQ(entries(), 1u);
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
