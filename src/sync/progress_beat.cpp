#include "sync/progress_beat.h"

#include <algorithm>

#include "core/statement_cancel.h"
#include "platform/thread_start.h"

namespace roz::sync {
namespace {

// How often the beat looks at the connection and the outer cancel token.
constexpr std::chrono::milliseconds kWatchTick{100};

}  // namespace

ProgressBeat::ProgressBeat(SyncTransport& transport, const core::Database& database,
                           std::optional<std::chrono::milliseconds> interval, IfPusherGoes if_gone)
    : transport_(transport),
      interval_(interval),
      if_gone_(if_gone),
      outer_(core::statement_cancel_token(database)),
      scope_(&database, token_) {
  // No thread to spare: the work goes on unwatched and silent, as it did
  // before the beat existed.
  if (auto started = platform::start_thread([this] { run(); })) thread_ = std::move(*started);
}

ProgressBeat::~ProgressBeat() { (void)stop(); }

std::optional<SyncError> ProgressBeat::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return gone_;
}

void ProgressBeat::run() {
  try {
    watch();
  } catch (...) {
    // Nothing to beat with (memory ran out): the work goes on unwatched,
    // its own failure to come if memory stays short.
  }
}

void ProgressBeat::watch() {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds tick = interval_ ? std::min(*interval_, kWatchTick) : kWatchTick;
  Clock::time_point next = Clock::now() + interval_.value_or(std::chrono::milliseconds{0});
  bool pusher_here = true;
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point wake = interval_ ? std::min(next, Clock::now() + tick) : Clock::now() + tick;
    if (wake_.wait_until(lock, wake, [this] { return stopping_; })) return;
    if (buffer::is_cancelled(outer_)) token_->cancel();
    if (!pusher_here) continue;  // only the command's cancel is left to watch
    lock.unlock();
    std::optional<SyncError> gone = transport_.hung_up();
    if (!gone && interval_ && Clock::now() >= next) {
      if (auto sent = transport_.send(msg::Progress{}); !sent) gone = sent.error();
      // From now, not from the missed time: beats never bunch up.
      next = Clock::now() + *interval_;
    }
    lock.lock();
    if (gone) {
      gone_ = std::move(gone);
      pusher_here = false;
      if (if_gone_ == IfPusherGoes::Stop) token_->cancel();
    }
  }
}

}  // namespace roz::sync
