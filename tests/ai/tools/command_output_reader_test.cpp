#include "ai/tools/command_output_reader.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace roz::ai {
namespace {

// Writes `data` into a pipe from another thread and reads it with `cap`.
CommandOutput read_through_pipe(const std::string& data, std::uint64_t cap) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  CommandOutputChannel channel;
  read_command_output(platform::UniqueFd(fds[0]), -1, cap, channel.sender(1));
  writer.join();
  EXPECT_TRUE(channel.wait_until(std::chrono::steady_clock::now()));
  auto streams = channel.streams();
  EXPECT_EQ(streams[0].bytes, "");
  return streams[1];
}

TEST(CommandOutputReader, KeepsAtMostTheCapAndReadsToTheEnd) {
  struct Case {
    std::string data;
    std::uint64_t cap;
    std::string kept;
    bool truncated;
  };
  const Case cases[] = {
      {"", 4, "", false},
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd", true},
      {"ab\xc3\xa9", 3, "ab\xc3", true},  // a character cut as bytes
      {"\xff\xfe", 4, "\xff\xfe", false},
      // Far more than a pipe holds: the writer finishes because the reader
      // keeps draining.
      {std::string(1 << 20, 'x'), 4, "xxxx", true},
  };
  for (const Case& c : cases) {
    const CommandOutput out = read_through_pipe(c.data, c.cap);
    EXPECT_EQ(out.bytes, c.kept) << c.data.size();
    EXPECT_EQ(out.truncated, c.truncated) << c.data.size();
  }
}

TEST(CommandOutputReader, StoppedReadersGiveWhatTheirPipesHoldAndAreJoined) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::array<CommandOutput, 2> streams;
  {
    CommandOutputReaders readers;
    ASSERT_TRUE(readers.start(0, platform::UniqueFd(out[0]), 16));
    ASSERT_TRUE(readers.start(1, platform::UniqueFd(err[0]), 4));
    ASSERT_EQ(::write(err[1], "warning", 7), 7);
    ::close(err[1]);
    // Standard output stays open, as when a process out of reach holds it:
    // its reader is stopped at the deadline with what the pipe holds.
    ASSERT_EQ(::write(out[1], "hello", 5), 5);
    streams = readers.finish(std::chrono::steady_clock::now());
  }
  EXPECT_EQ(streams[0].bytes, "hello");
  EXPECT_FALSE(streams[0].truncated);
  EXPECT_EQ(streams[1].bytes, "warn");
  EXPECT_TRUE(streams[1].truncated);
  // The reader closed its end: a late writer meets a closed pipe.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  errno = 0;
  EXPECT_EQ(::write(out[1], "late", 4), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(out[1]);
}

}  // namespace
}  // namespace roz::ai
