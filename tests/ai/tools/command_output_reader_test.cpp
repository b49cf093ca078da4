#include "ai/tools/command_output_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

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
  read_command_output(platform::UniqueFd(fds[0]), cap, 1, channel.sender());
  writer.join();
  auto message = channel.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(message);
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(60)))
      << "one message per reader, and none once no sender is left";
  return message ? *message : CommandOutput{};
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
    EXPECT_EQ(out.stream, 1);
    EXPECT_EQ(out.bytes, c.kept) << c.data.size();
    EXPECT_EQ(out.truncated, c.truncated) << c.data.size();
  }
}

TEST(CommandOutputReader, ADetachedReaderSendsWhenItsPipeCloses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CommandOutputChannel channel;
  ASSERT_TRUE(start_output_reader(platform::UniqueFd(fds[0]), 16, 0, channel.sender()));
  // Nothing arrives while the pipe is open.
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ::close(fds[1]);
  auto message = channel.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->stream, 0);
  EXPECT_EQ(message->bytes, "hello");
  EXPECT_FALSE(message->truncated);
}

}  // namespace
}  // namespace roz::ai
