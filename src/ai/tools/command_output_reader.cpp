#include "ai/tools/command_output_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

bool CommandOutputChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->open == 0; });
}

std::array<CommandOutput, 2> CommandOutputChannel::streams() {
  std::lock_guard lock(state_->mu);
  return state_->streams;
}

namespace {

using Area = std::array<std::uint8_t, 8192>;

// What the pipe holds now, and nothing that arrives later: a writer out of
// reach could otherwise keep the reader going for ever.
void read_what_is_held(int pipe, std::uint64_t cap, CommandOutputChannel::Sender& sender, Area& area) {
  int held = 0;
  if (::ioctl(pipe, FIONREAD, &held) != 0) return;
  while (held > 0) {
    auto n = platform::read_some(pipe, std::span(area).first(std::min<std::size_t>(area.size(), held)));
    if (!n || *n == 0) return;
    sender.append(std::span(area).first(*n), cap);
    held -= static_cast<int>(*n);
  }
}

}  // namespace

void read_command_output(platform::UniqueFd pipe, int stop, std::uint64_t cap, CommandOutputChannel::Sender sender) {
  Area area{};
  for (;;) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, stop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop >= 0 && fds[1].revents != 0) {
      read_what_is_held(pipe.get(), cap, sender, area);
      break;
    }
    if (fds[0].revents == 0) continue;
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
  int stop;
  std::uint64_t cap;
  CommandOutputChannel::Sender sender;
};

void* run_reader(void* arg) {
  std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(arg));
  try {
    read_command_output(std::move(start->pipe), start->stop, start->cap, std::move(start->sender));
  } catch (...) {
    // Memory ran out: the stream ends with what was read (the sender
    // finishes as it goes), and the thread, not the process.
  }
  return nullptr;
}

}  // namespace

CommandOutputReaders::~CommandOutputReaders() { stop_and_join(); }

std::expected<void, int> CommandOutputReaders::start(std::uint8_t stream, platform::UniqueFd pipe, std::uint64_t cap) {
  if (!stop_write_.valid()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
  }
  auto start = std::make_unique<ReaderStart>(ReaderStart{std::move(pipe), stop_read_.get(), cap, channel_.sender(stream)});
  // Room for the thread first: a started thread is always joined.
  threads_.reserve(threads_.size() + 1);
  pthread_t thread;
  if (const int rc = ::pthread_create(&thread, nullptr, &run_reader, start.get()); rc != 0) return std::unexpected(rc);
  start.release();  // the thread owns it now
  threads_.push_back(thread);
  return {};
}

std::array<CommandOutput, 2> CommandOutputReaders::finish(std::chrono::steady_clock::time_point deadline) {
  channel_.wait_until(deadline);
  stop_and_join();
  return channel_.streams();
}

void CommandOutputReaders::stop_and_join() {
  // Closing the write end hangs up the read end every reader polls.
  stop_write_.reset();
  for (pthread_t thread : threads_) ::pthread_join(thread, nullptr);
  threads_.clear();
  stop_read_.reset();
}

}  // namespace roz::ai
