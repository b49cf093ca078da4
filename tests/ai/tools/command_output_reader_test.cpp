#include "ai/tools/command_output_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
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
  read_command_output(platform::UniqueFd(fds[0]), cap, channel.sender(1));
  writer.join();
  auto streams = channel.collect_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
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

TEST(CommandOutputReader, DetachedReadersGiveWhatTheyHaveReadAtTheDeadline) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  CommandOutputChannel channel;
  ASSERT_TRUE(start_output_reader(platform::UniqueFd(out[0]), 16, channel.sender(0)));
  ASSERT_TRUE(start_output_reader(platform::UniqueFd(err[0]), 4, channel.sender(1)));
  ASSERT_EQ(::write(err[1], "warning", 7), 7);
  ::close(err[1]);
  ASSERT_EQ(::write(out[1], "hello", 5), 5);
  // Standard output stays open, as when a process out of reach holds it:
  // what its reader has read comes back at the deadline. The reader takes
  // the bytes at their own pace, so the deadline is moved on until both have.
  std::array<CommandOutput, 2> streams;
  for (int i = 0; i < 6000 && (streams[0].bytes.empty() || !streams[1].truncated); ++i) {
    streams = channel.collect_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
  EXPECT_EQ(streams[0].bytes, "hello");
  EXPECT_EQ(streams[1].bytes, "warn");
  EXPECT_TRUE(streams[1].truncated);
  ::close(out[1]);
  streams = channel.collect_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_EQ(streams[0].bytes, "hello");
  EXPECT_FALSE(streams[0].truncated);
}

}  // namespace
}  // namespace roz::ai
