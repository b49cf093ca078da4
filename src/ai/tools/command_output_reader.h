// The command tool's output readers: one detached thread per pipe of the
// child (standard output, standard error), each draining its pipe to the
// end and keeping at most `cap` bytes in the slot of its stream, in a
// channel both readers share with the call.
//
// A reader never stops reading at the cap, so a child that writes more than
// is kept never blocks on a full pipe; a read error ends the reading as the
// end of the stream would. The call waits until every reader has reached
// its end or a deadline has passed, and takes both slots as they are then:
// a reader still blocked (a process out of the call's reach holds the pipe
// open) has given what it read so far. The channel outlives the call; what
// such a reader reads later is dropped with the channel.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/file.h"

namespace roz::ai {

struct CommandOutput {
  std::string bytes;       // the first bytes, at most the cap, as read
  bool truncated = false;  // at least one byte was read and not kept
};

// One reader per stream, one collector.
class CommandOutputChannel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::array<CommandOutput, 2> streams;
    int open = 0;  // readers that have not reached their end
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }
    // Keeps what fits under `cap` in the stream's slot; the rest sets
    // its truncated flag.
    void append(std::span<const std::uint8_t> bytes, std::uint64_t cap);
    // The end of the stream; the first call counts, later ones do nothing.
    void finish();

   private:
    friend class CommandOutputChannel;
    Sender(std::shared_ptr<State> state, std::uint8_t stream) : state_(std::move(state)), stream_(stream) {}
    std::shared_ptr<State> state_;
    std::uint8_t stream_ = 0;
  };

  CommandOutputChannel() : state_(std::make_shared<State>()) {}
  // The sender of stream 0 (standard output) or 1 (standard error).
  Sender sender(std::uint8_t stream);
  // Both slots, standard output first, once every sender has finished or
  // the deadline has passed, whichever comes first.
  std::array<CommandOutput, 2> collect_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<State> state_;
};

// Reads `pipe` to its end in 8192-byte pieces into the sender's stream,
// closes the pipe and finishes the stream.
void read_command_output(platform::UniqueFd pipe, std::uint64_t cap, CommandOutputChannel::Sender sender);

// Runs `read_command_output` on a new detached thread; the errno of the
// thread's creation on failure, when the pipe is closed and the stream
// finished empty.
std::expected<void, int> start_output_reader(platform::UniqueFd pipe, std::uint64_t cap,
                                             CommandOutputChannel::Sender sender);

}  // namespace roz::ai
