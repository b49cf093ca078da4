#include "platform/drbg.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"
#include "platform/random.h"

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
    ASSERT_TRUE((i % 2 == 0 ? a : b).generate(n));
    EXPECT_TRUE(seen.insert(n).second) << "nonce " << i << " repeated";
  }
  std::vector<std::uint8_t> long_request(10000, 0);
  ASSERT_TRUE(a.generate(long_request));
  EXPECT_NE(std::vector<std::uint8_t>(long_request.begin(), long_request.begin() + 16),
            std::vector<std::uint8_t>(long_request.end() - 16, long_request.end()));
}

// A child of a fork never repeats what the parent hands out next from the
// same buffered generator.
TEST(Drbg, ChildOfAForkDoesNotRepeatTheParent) {
  Drbg d;
  Nonce first;
  ASSERT_TRUE(d.generate(first));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 64> out;
    const bool sent = d.generate(out) && write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::array<std::uint8_t, 64> parent;
  ASSERT_TRUE(d.generate(parent));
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

// A generator that cannot refill (as when memory runs out) says so as a
// value, of the out-of-memory kind, and hands out fresh bytes once it can
// again; the secure generator's refusal is an allocation failure.
TEST(Drbg, RefillFailureIsAValue) {
  Drbg d;
  Nonce n{};
  arm_fault(kRandomGeneratorFaultSite, 0, FaultKind::OutOfMemory);
  auto refused = d.generate(n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::OutOfMemory);
  EXPECT_EQ(refused.error().message(), "out of memory while drawing from the random generator");
  Nonce a{};
  Nonce b{};
  ASSERT_TRUE(d.generate(a));
  ASSERT_TRUE(d.generate(b));
  EXPECT_NE(a, b);

  arm_fault(kRandomGeneratorFaultSite, 0, FaultKind::OutOfMemory);
  try {
    random_bytes(n);
    ADD_FAILURE() << "random_bytes handed out bytes from a refusing generator";
  } catch (const OutOfMemory& e) {
    EXPECT_STREQ(e.what(), "out of memory while drawing from the random generator");
  }
  EXPECT_TRUE(fault_fired());
}

}  // namespace
}  // namespace roz::platform
