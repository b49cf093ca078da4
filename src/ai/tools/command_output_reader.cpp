#include "ai/tools/command_output_reader.h"

#include <pthread.h>

#include <algorithm>

namespace roz::ai {

CommandOutputChannel::Sender& CommandOutputChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    stream_ = other.stream_;
  }
  return *this;
}

void CommandOutputChannel::Sender::append(std::span<const std::uint8_t> bytes, std::uint64_t cap) {
  if (!state_ || bytes.empty()) return;
  std::lock_guard lock(state_->mu);
  CommandOutput& out = state_->streams[stream_];
  const std::uint64_t room = cap - std::min<std::uint64_t>(cap, out.bytes.size());
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  out.bytes.append(reinterpret_cast<const char*>(bytes.data()), keep);
  if (keep < bytes.size()) out.truncated = true;
}

void CommandOutputChannel::Sender::finish() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->open;
    state_->cv.notify_all();
  }
  state_.reset();
}

CommandOutputChannel::Sender CommandOutputChannel::sender(std::uint8_t stream) {
  std::lock_guard lock(state_->mu);
  ++state_->open;
  return Sender(state_, stream == 0 ? 0 : 1);
}

std::array<CommandOutput, 2> CommandOutputChannel::collect_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  // Finished readers write no more; a reader still going keeps its slot.
  if (state_->cv.wait_until(lock, deadline, [&] { return state_->open == 0; })) return std::move(state_->streams);
  return state_->streams;
}

void read_command_output(platform::UniqueFd pipe, std::uint64_t cap, CommandOutputChannel::Sender sender) {
  std::array<std::uint8_t, 8192> area{};
  for (;;) {
    auto n = platform::read_some(pipe.get(), area);
    if (!n || *n == 0) break;
    sender.append(std::span(area).first(*n), cap);
  }
  pipe.reset();
  sender.finish();
}

namespace {

struct ReaderStart {
  platform::UniqueFd pipe;
  std::uint64_t cap;
  CommandOutputChannel::Sender sender;
};

void* run_reader(void* arg) {
  std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(arg));
  read_command_output(std::move(start->pipe), start->cap, std::move(start->sender));
  return nullptr;
}

}  // namespace

std::expected<void, int> start_output_reader(platform::UniqueFd pipe, std::uint64_t cap,
                                             CommandOutputChannel::Sender sender) {
  auto start = std::make_unique<ReaderStart>(ReaderStart{std::move(pipe), cap, std::move(sender)});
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
