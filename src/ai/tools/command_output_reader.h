// The command tool's output readers: one thread per pipe of the child
// (standard output, standard error), each draining its pipe to the end and
// keeping at most `cap` bytes in the slot of its stream, in a channel both
// readers share with the call.
//
// A reader never stops reading at the cap, so a child that writes more than
// is kept never blocks on a full pipe; a read error ends the reading as the
// end of the stream would. The call waits until every reader has reached
// its end or a deadline has passed; then it stops the readers still going
// (a process out of the call's reach holds their pipe open): each takes
// what already sits in its pipe, closes its end and ends, and the call
// joins both. No thread or descriptor of a call outlives it; a process that
// writes to such a pipe afterwards meets a closed pipe.
#pragma once

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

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
  // Whether every sender has finished by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Both slots as they are now, standard output first.
  std::array<CommandOutput, 2> streams();

 private:
  std::shared_ptr<State> state_;
};

// Reads `pipe` in 8192-byte pieces into the sender's stream until its end;
// once `stop` (a descriptor, -1 for none) turns readable or hangs up, only
// what the pipe holds at that moment is read. Closes the pipe and finishes
// the stream.
void read_command_output(platform::UniqueFd pipe, int stop, std::uint64_t cap, CommandOutputChannel::Sender sender);

// The reader threads of one command and the pipe that stops them. Dropping
// it stops and joins whatever still runs.
class CommandOutputReaders {
 public:
  CommandOutputReaders() = default;
  ~CommandOutputReaders();
  CommandOutputReaders(const CommandOutputReaders&) = delete;
  CommandOutputReaders& operator=(const CommandOutputReaders&) = delete;

  // Starts the reader of `stream` (0 standard output, 1 standard error) on
  // `pipe`; the errno of a failure, when the pipe is closed and the stream
  // finished empty.
  std::expected<void, int> start(std::uint8_t stream, platform::UniqueFd pipe, std::uint64_t cap);
  // Both slots, standard output first, once every reader has reached its
  // end, or else at `deadline` with what the pipes held then; the readers
  // are stopped and joined either way.
  std::array<CommandOutput, 2> finish(std::chrono::steady_clock::time_point deadline);

 private:
  void stop_and_join();

  CommandOutputChannel channel_;
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  std::vector<pthread_t> threads_;
};

}  // namespace roz::ai
