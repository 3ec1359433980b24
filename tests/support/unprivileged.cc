/*
 * Runs test code in a forked child without root rights and prepares files for it. Both the
 * ownership change and the child take their ids from unprivileged_user(), so the files belong to
 * the user that later opens them.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace testing_support {

namespace {

constexpr uid_t kNobody = 65534;

void change_owner(const std::filesystem::path& path, const UnprivilegedUser& user) {
  if (::lchown(path.c_str(), user.uid, user.gid) != 0) {
    throw std::filesystem::filesystem_error("lchown", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

UnprivilegedUser unprivileged_user() {
  if (::geteuid() == 0) return {kNobody, kNobody};
  return {::geteuid(), ::getegid()};
}

void give_to_unprivileged(const std::filesystem::path& path) {
  const UnprivilegedUser user = unprivileged_user();
  change_owner(path, user);
  // symlink_status does not follow a link, so a link to a directory is not walked and its target
  // keeps its owner.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    change_owner(entry.path(), user);
  }
}

int run_unprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    if (::geteuid() == 0) {
      const UnprivilegedUser user = unprivileged_user();
      // The order matters: changing groups needs root, so setuid comes last. The final setuid(0)
      // has to fail, which proves root cannot be regained.
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 ||
          ::setuid(0) == 0) {
        ::_exit(127);
      }
    }
    // Stays 126 if body() throws before the assignment.
    int code = 126;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // For example, SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace testing_support
