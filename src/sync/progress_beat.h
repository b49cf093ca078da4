// The listener's beat while it works on a push with nothing to answer yet
// (applying a patch, committing the push): a thread of its own sends the
// pusher Progress every interval, so that the pusher, which waits for the
// answer under the quiet rule (the socket's time-out, restarted by every
// message), never takes a listener at work for a silent one, however long
// the work takes. A peer that truly says nothing is still refused after
// the quiet time.
//
// The beat also watches, every tick, whether the pusher went away (the
// connection closed or reset, or a Progress that cannot be sent) and
// whether the command was cancelled (the cancel token in effect when the
// beat began, such as the shell's Ctrl-C). A cancel stops the work at
// once, and so does the pusher's going unless the work is to be finished
// without it (the commit of a push the pusher has sent whole): while the
// beat lives, the statements this thread runs on the database carry the
// beat's own token (a cancel scope), which it trips. A pusher's going away
// is kept, with the text the session gives it, for the caller to report
// instead of the cancelled work's error.
//
// One beat per spell of work; made and ended on the thread that works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

#include "buffer/cancel_token.h"
#include "core/cancel_scope.h"
#include "core/database.h"
#include "sync/transport.h"

namespace roz::sync {

// Two thirds of the 30 s quiet time: a beat that comes 10 s late still
// reaches the pusher in time, and a pusher older than Progress, which
// refuses the first one, still gets every push whose work between two
// answers stays under 20 s.
inline constexpr std::chrono::milliseconds kProgressInterval{20'000};

class ProgressBeat {
 public:
  enum class IfPusherGoes { Stop, Finish };
  // Without an interval no Progress is sent (as from a listener that
  // predates it); the watch runs all the same.
  ProgressBeat(SyncTransport& transport, const core::Database& database,
               std::optional<std::chrono::milliseconds> interval, IfPusherGoes if_gone);
  ~ProgressBeat();
  ProgressBeat(const ProgressBeat&) = delete;
  ProgressBeat& operator=(const ProgressBeat&) = delete;

  // Ends the beat; then, the pusher's going away if the beat saw it.
  std::optional<SyncError> stop();

 private:
  void run();
  void watch();

  SyncTransport& transport_;
  std::optional<std::chrono::milliseconds> interval_;
  IfPusherGoes if_gone_;
  buffer::SharedCancelToken outer_;
  buffer::SharedCancelToken token_ = std::make_shared<buffer::CancelToken>();
  core::CancelScope scope_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<SyncError> gone_;
  std::thread thread_;
};

}  // namespace roz::sync
