// Runs a piece of a test as an ordinary user, so that file permissions apply
// also when the suite runs as root (as CI does). The piece runs in a forked
// child; a root process drops to the user `nobody` (65534:65534) there first.
//
// Fork only where no other thread of the test holds a lock the child needs:
// the child should do plain file-system calls and return.
#ifndef TESTS_SUPPORT_UNPRIVILEGED_H_
#define TESTS_SUPPORT_UNPRIVILEGED_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace testing_support {

struct UnprivilegedUser {
  uid_t uid;
  gid_t gid;
};

// The user that run_unprivileged runs as: nobody when this process is root,
// else this process's own user.
UnprivilegedUser unprivileged_user();

// Gives `path` and everything under it to unprivileged_user(), so the child
// may use what the test prepared as root. Throws std::filesystem_error.
void give_to_unprivileged(const std::filesystem::path& path);

// Runs `body` in a child as unprivileged_user() and returns its exit code:
// what `body` returned (0..125), 126 when `body` threw, 127 when the
// privileges could not be dropped, 128 + the signal that ended the child.
int run_unprivileged(const std::function<int()>& body);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_UNPRIVILEGED_H_
