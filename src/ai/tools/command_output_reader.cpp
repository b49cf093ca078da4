#include "ai/tools/command_output_reader.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace roz::ai {

CommandOutputChannel::Sender& CommandOutputChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CommandOutputChannel::Sender::send(CommandOutput message) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(message));
  state_->cv.notify_all();
}

void CommandOutputChannel::Sender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
    state_->cv.notify_all();
  }
  state_.reset();
}

CommandOutputChannel::Sender CommandOutputChannel::sender() {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
  return Sender(state_);
}

std::optional<CommandOutput> CommandOutputChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  CommandOutput out = std::move(state_->queue.front());
  state_->queue.pop_front();
  return out;
}

void read_command_output(platform::UniqueFd pipe, std::uint64_t cap, std::uint8_t stream,
                         CommandOutputChannel::Sender sender) {
  CommandOutput out;
  out.stream = stream;
  std::array<std::uint8_t, 8192> area{};
  for (;;) {
    auto n = platform::read_some(pipe.get(), area);
    if (!n || *n == 0) break;
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, out.bytes.size());
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, *n));
    out.bytes.append(reinterpret_cast<const char*>(area.data()), keep);
    if (keep < *n) out.truncated = true;
  }
  pipe.reset();
  sender.send(std::move(out));
}

namespace {

struct ReaderStart {
  platform::UniqueFd pipe;
  std::uint64_t cap;
  std::uint8_t stream;
  CommandOutputChannel::Sender sender;
};

void* run_reader(void* arg) {
  std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(arg));
  read_command_output(std::move(start->pipe), start->cap, start->stream, std::move(start->sender));
  return nullptr;
}

}  // namespace

std::expected<void, int> start_output_reader(platform::UniqueFd pipe, std::uint64_t cap, std::uint8_t stream,
                                             CommandOutputChannel::Sender sender) {
  auto start = std::make_unique<ReaderStart>(ReaderStart{std::move(pipe), cap, stream, std::move(sender)});
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, &run_reader, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  start.release();  // the thread owns it now
  return {};
}

}  // namespace roz::ai
