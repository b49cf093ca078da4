#include "platform/drbg.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace roz::platform {
namespace {

using Nonce = std::array<std::uint8_t, 16>;

// Nonces across refills and from two generators are all distinct, and
// requests of any length are filled.
TEST(Drbg, HandsOutFreshBytesAcrossRefills) {
  Drbg a;
  Drbg b;
  std::set<Nonce> seen;
  for (int i = 0; i < 1000; ++i) {
    Nonce n;
    (i % 2 == 0 ? a : b).generate(n);
    EXPECT_TRUE(seen.insert(n).second) << "nonce " << i << " repeated";
  }
  std::vector<std::uint8_t> long_request(10000, 0);
  a.generate(long_request);
  EXPECT_NE(std::vector<std::uint8_t>(long_request.begin(), long_request.begin() + 16),
            std::vector<std::uint8_t>(long_request.end() - 16, long_request.end()));
}

// A child of a fork never repeats what the parent hands out next from the
// same buffered generator.
TEST(Drbg, ChildOfAForkDoesNotRepeatTheParent) {
  Drbg d;
  Nonce first;
  d.generate(first);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 64> out;
    d.generate(out);
    const bool sent = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 64> parent;
  d.generate(parent);
  std::array<std::uint8_t, 64> child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (std::size_t i = 0; i < 64; i += 16) {
    EXPECT_NE(std::vector<std::uint8_t>(parent.begin() + i, parent.begin() + i + 16),
              std::vector<std::uint8_t>(child.begin() + i, child.begin() + i + 16));
  }
}

}  // namespace
}  // namespace roz::platform
