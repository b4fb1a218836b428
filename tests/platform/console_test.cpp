// Standard descriptors the process was started without are opened on
// /dev/null, and those it has are left as they are.
#include "engine/platform/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Runs in a forked child: closes `closed`, lets the console open them again,
// and exits with a code telling what it found (0 when all is as it should be).
[[noreturn]] void check_in_child(const std::vector<int>& closed, const struct stat& null_st,
                                 const struct stat (&before)[3]) {
  for (int fd : closed) close(fd);
  console_open_closed_standard_streams();
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) _exit(10 + fd);  // still closed
    bool was_closed = false;
    for (int c : closed) was_closed = was_closed || c == fd;
    const struct stat& want = was_closed ? null_st : before[fd];
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) _exit(20 + fd);  // not what it should be
    if (was_closed) {
      const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
      if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) _exit(30 + fd);
    }
  }
  // Nothing else was left open by the call: the next descriptor is 3.
  const int next = open("/dev/null", O_RDONLY);
  _exit(next == 3 ? 0 : 40);
}

TEST(Console, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::vector<std::vector<int>> rows = {{}, {0}, {1}, {2}, {0, 1, 2}, {1, 2}, {0, 2}};
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  for (const std::vector<int>& closed : rows) {
    std::string label;
    for (int fd : closed) label += std::to_string(fd) + " ";
    // The child starts with a pipe on each standard descriptor, and with
    // nothing above 2 open.
    int pipes[3][2];
    struct stat before[3];
    for (int fd = 0; fd <= 2; ++fd) {
      ASSERT_EQ(pipe2(pipes[fd], O_CLOEXEC), 0);
      ASSERT_EQ(fstat(pipes[fd][fd == 0 ? 0 : 1], &before[fd]), 0);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int fd = 0; fd <= 2; ++fd) dup2(pipes[fd][fd == 0 ? 0 : 1], fd);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      check_in_child(closed, null_st, before);
    }
    for (auto& p : pipes) {
      close(p[0]);
      close(p[1]);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << label;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed: " << label;
  }
}

}  // namespace
