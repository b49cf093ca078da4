// The command tool's output readers: one detached thread per pipe of the
// child (standard output, standard error), each draining its pipe to the
// end, keeping at most `cap` bytes and sending one message on a channel
// both readers share.
//
// A reader never stops reading at the cap, so a child that writes more than
// is kept never blocks on a full pipe; a read error ends the reading as the
// end of the stream would. The channel outlives the call that receives from
// it: a reader still blocked when the call has stopped listening (a process
// started by the child holds the pipe open) sends into it later and its
// message is dropped with the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.h"

namespace roz::ai {

struct CommandOutput {
  std::uint8_t stream = 0;  // 0 standard output, 1 standard error
  std::string bytes;        // the first bytes, at most the cap, as read
  bool truncated = false;   // at least one byte was read and not kept
};

// Many senders, one receiver.
class CommandOutputChannel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CommandOutput> queue;
    int senders = 0;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }
    // Queues the message; it is dropped when nobody receives any more.
    void send(CommandOutput message);

   private:
    friend class CommandOutputChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<State> state_;
  };

  CommandOutputChannel() : state_(std::make_shared<State>()) {}
  Sender sender();
  // The next message; none once the deadline has passed, or when no
  // sender is left and nothing is queued.
  std::optional<CommandOutput> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<State> state_;
};

// Reads `pipe` to its end in 8192-byte pieces, keeps the first `cap`
// bytes, closes the pipe and sends one message.
void read_command_output(platform::UniqueFd pipe, std::uint64_t cap, std::uint8_t stream,
                         CommandOutputChannel::Sender sender);

// Runs `read_command_output` on a new detached thread; the errno of the
// thread's creation on failure, when the pipe is closed and the sender
// dropped without a message.
std::expected<void, int> start_output_reader(platform::UniqueFd pipe, std::uint64_t cap, std::uint8_t stream,
                                             CommandOutputChannel::Sender sender);

}  // namespace roz::ai
