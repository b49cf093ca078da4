#include "mcp/server/stdio.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "mcp/server/connection.h"
#include "mcp/server/echo.h"
#include "mcp/server/worker.h"
#include "platform/thread_start.h"
#include "sql/types/utf8.h"

namespace roz::mcp {
namespace {

constexpr std::size_t kReadChunk = 65536;
// Arrays and objects nested deeper are refused by the JSON reader.
constexpr std::size_t kMaxRequestNesting = 127;

struct Shared {
  InFlightMap in_flight;
  std::atomic<bool> shutdown{false};
  std::atomic<std::uint64_t> cut_short{0};
  BoundedChannel<QueuedRequest> requests{kRequestQueueLimit, 1};
  // The reader and the worker send; the writer drains it.
  BoundedChannel<FramedResponse> writer{1, 2};
  std::shared_ptr<PendingByteBudget> budget = std::make_shared<PendingByteBudget>();
};

bool hand_to_writer(Shared& s, FramedResponse frame) {
  if (s.writer.send(frame) == Offer::Queued) return true;
  if (frame.key) {
    frame.state->cancel_if_pending();
    s.in_flight.remove_in_flight(*frame.key, frame.state);
  }
  s.shutdown.store(true);
  s.in_flight.cancel_all_in_flight();
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void run_stdio_writer(Shared& s, int output_fd) {
  while (auto next = s.writer.receive()) {
    FramedResponse f = std::move(*next);
    // The id is free before its answer can reach the client: a client that
    // sends its next request under the same id as soon as it reads the
    // answer must not find it still in flight.
    if (f.key) s.in_flight.remove_in_flight(*f.key, f.state);
    // The line feed is written on its own: appending it could need memory.
    const bool written = write_all(output_fd, f.bytes) && write_all(output_fd, "\n");
    if (!written) {
      f.completion.send(false);
      s.shutdown.store(true);
      s.in_flight.cancel_all_in_flight();
      break;
    }
    f.completion.send(f.success);
  }
  s.writer.drop_receiver();
}

class FrameReader {
 public:
  FrameReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), buffer_(kReadChunk) {}

  // The next frame, nothing at a clean end of input, or the input error.
  // Memory that runs out once a line has begun throws, and the rest of
  // that line is passed over by the next call.
  std::expected<std::optional<std::string>, std::string> next() {
    if (skipping_) {
      auto skipped = skip_line();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      if (!*skipped) return std::nullopt;
    }
    std::string frame;
    while (true) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EBADF) return std::unexpected(std::string(std::strerror(errno)));
        if (n <= 0) {
          if (frame.empty()) return std::nullopt;
          return std::unexpected(std::string("stdio frame ended before newline delimiter"));
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      // The line has begun: a failure from here on costs it.
      if (!skipping_) {
        skipping_ = true;
        frame.reserve(std::min<std::size_t>(limit_, 8192));
      }
      const char* begin = buffer_.data() + pos_;
      const void* lf = std::memchr(begin, '\n', len_ - pos_);
      const std::size_t take = lf != nullptr ? static_cast<const char*>(lf) - begin : len_ - pos_;
      if (take > limit_ - frame.size()) {
        return std::unexpected("stdio frame exceeds " + std::to_string(limit_) + " bytes");
      }
      frame.append(begin, take);
      pos_ += take;
      if (lf != nullptr) {
        ++pos_;
        skipping_ = false;
        if (frame.ends_with('\r')) frame.pop_back();
        return frame;
      }
    }
  }

 private:
  // Reads up to the end of the line a failed frame began; false at the
  // end of input.
  std::expected<bool, std::string> skip_line() {
    while (true) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EBADF) return std::unexpected(std::string(std::strerror(errno)));
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* begin = buffer_.data() + pos_;
      const void* lf = std::memchr(begin, '\n', len_ - pos_);
      if (lf != nullptr) {
        pos_ += static_cast<const char*>(lf) - begin + 1;
        skipping_ = false;
        return true;
      }
      pos_ = len_;
    }
  }

  int fd_;
  std::size_t limit_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // A line has begun and is not yet a frame; after a failure, the rest of
  // it is not one.
  bool skipping_ = false;
};

class Reader {
 public:
  Reader(Shared& s, std::size_t limit, int input_fd, const std::function<void(std::string_view)>& log)
      : s_(s), limit_(limit), frames_(input_fd, limit), rules_(s.in_flight), log_(log) {}

  std::expected<void, std::string> run() {
    while (!s_.shutdown.load()) {
      std::expected<std::optional<std::string>, std::string> frame;
      try {
        frame = frames_.next();
      } catch (const std::bad_alloc&) {
        // The line could not be read: it is answered, the next one is read.
        if (!unanswerable(JsonValue::null())) return {};
        continue;
      }
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (!*frame) return {};
      if (!handle_whole(**frame)) return {};
    }
    return {};
  }

 private:
  // A request whose handling runs out of memory costs that request alone:
  // it leaves the in-flight map and the budget as they were and is
  // answered as an internal error, the cause going to standard error.
  bool handle_whole(const std::string& frame) {
    std::optional<Admission> admitted;
    JsonValue id = JsonValue::null();
    try {
      return handle(frame, admitted, id);
    } catch (const std::bad_alloc&) {
      if (admitted && admitted->key) {
        admitted->state->move(RequestPhase::Answered);
        s_.in_flight.remove_in_flight(*admitted->key, admitted->state);
      }
      return unanswerable(std::move(id));
    }
  }

  // False when the reader must end.
  bool unanswerable(JsonValue id) {
    log_("rozaradiz-mcp: out of memory while reading a request\n");
    try {
      return answer(JsonRpcResponse::error(std::move(id), kInternalError, "internal server error"));
    } catch (const std::bad_alloc&) {
      return true;  // not even the answer could be made: the request goes unanswered
    }
  }

  // False when the reader must end. `admitted` and `id` tell a failure
  // what had been done.
  bool handle(const std::string& frame, std::optional<Admission>& admitted, JsonValue& id) {
    if (!sql::is_valid_utf8(frame)) return answer(parse_error());
    if (sql::trim_unicode_whitespace(frame).empty()) return true;
    std::optional<sql::json::RepeatedKey> repeated;
    auto message = parse_request_text(frame, &repeated);
    if (!message) return answer(parse_error(&message.error()));
    id = response_id(*message);
    if (repeated) return answer(repeated_key_refusal(*message, *repeated));
    Admission& a = admitted.emplace(rules_.admit(*message));
    if (a.done) return !a.answer || answer(*a.answer);
    if (!s_.budget->reserve(frame.size())) {
      return busy(*message, a, OneShot::Sender{}, "pending byte budget exceeded");
    }
    BudgetPermit permit(s_.budget, frame.size());
    QueuedRequest q{a.key, a.state, {}, {}, std::move(permit)};
    std::shared_ptr<OneShot::State> completion;
    if (a.await_initialize) {
      completion = std::make_shared<OneShot::State>();
      q.completion = OneShot::Sender(completion);
    }
    q.request = std::move(*message);
    switch (s_.requests.try_send(q)) {
      case Offer::Queued:
        rules_.commit(a);
        // The worker has it now: nothing of it is undone from here on.
        admitted.reset();
        break;
      case Offer::Full: {
        rules_.commit(a);
        q.permit.release();
        if (!busy_keyed(id, a, std::move(q.completion), "request queue is full")) return false;
        break;
      }
      case Offer::Closed:
        return false;
    }
    if (!completion) return true;
    auto succeeded = OneShot::wait(completion);
    if (!succeeded) return false;
    rules_.initialize_finished(*succeeded);
    return true;
  }

  static JsonValue parse_error(const sql::json::JsonError* error = nullptr) {
    const bool too_deep = error != nullptr && error->code() == sql::json::JsonError::Code::Syntax &&
                          error->syntax_error().code == sql::json::JsonSyntaxCode::RecursionLimitExceeded;
    return JsonRpcResponse::error(JsonValue::null(), kParseError,
                                  too_deep ? "parse error: the JSON nests deeper than this server reads (at most " +
                                                 std::to_string(kMaxRequestNesting) + " levels)"
                                           : std::string("parse error: invalid JSON"));
  }

  // Which of two values under one key was meant is not known, so the
  // request is not run: a guess could take `"force": false, "force": true`
  // for either. The id is echoed unless it is the key repeated.
  static JsonValue repeated_key_refusal(const JsonValue& message, const sql::json::RepeatedKey& repeated) {
    const bool id_repeated = repeated.depth == 1 && repeated.key == "id";
    return JsonRpcResponse::error(id_repeated ? JsonValue::null() : response_id(message), kInvalidRequest,
                                  "invalid request: an object holds the key " + echo_name(repeated.key) + " twice");
  }

  bool answer(const JsonValue& response) { return hand_to_writer(s_, frame_response(response, std::nullopt, nullptr, limit_)); }

  bool busy(const JsonValue& message, const Admission& a, OneShot::Sender completion, std::string_view reason) {
    return busy_keyed(response_id(message), a, std::move(completion), reason);
  }

  bool busy_keyed(const JsonValue& id, const Admission& a, OneShot::Sender completion, std::string_view reason) {
    if (a.key && !a.state->move(RequestPhase::Answered)) {
      s_.in_flight.remove_in_flight(*a.key, a.state);
      completion.send(false);
      return true;
    }
    FramedResponse f = frame_response(busy_response(id, reason), a.key, a.state, limit_);
    f.completion = std::move(completion);
    f.success = false;
    return hand_to_writer(s_, std::move(f));
  }

  Shared& s_;
  std::size_t limit_;
  FrameReader frames_;
  ConnectionRules rules_;
  const std::function<void(std::string_view)>& log_;
};

}  // namespace

JsonValue busy_response(JsonValue id, std::string_view reason) {
  JsonObject data;
  data.insert_or_assign("maxPendingBytes", number_value(kPendingByteLimit));
  data.insert_or_assign("maxPendingRequests", number_value(static_cast<std::uint64_t>(kRequestQueueLimit)));
  data.insert_or_assign("reason", JsonValue::string(std::string(reason)));
  return JsonRpcResponse::error(std::move(id), kServerBusy, "server is busy", JsonValue::object(std::move(data)));
}

std::expected<void, std::string> serve_stdio(const ServerContext& context, const StdioServeConfig& config,
                                             int input_fd, int output_fd) {
  if (config.frame_limit < 512 || config.tool_rate_limit == 0) {
    return std::unexpected(std::string("stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero"));
  }
  const auto limit = static_cast<std::size_t>(config.frame_limit);
  ServerContext served = context;
  served.tool.allow_protected_erasure = config.allow_protected_erasure;
  Shared s;
  std::atomic<bool> worker_panicked{false};
  std::atomic<bool> writer_panicked{false};
  auto worker_done = std::make_shared<OneShot::State>();
  // Without its two threads the server cannot answer: it says so at once.
  auto worker = platform::start_thread([&, done = OneShot::Sender(worker_done)]() mutable {
    try {
      run_stdio_worker(
          WorkerShared{s.requests, s.writer, s.in_flight, s.shutdown, s.cut_short, config.shutdown_grace}, served,
          limit, config.tool_rate_limit);
    } catch (...) {
      worker_panicked.store(true);
      s.requests.drop_receiver();
    }
    s.writer.drop_sender();
    done.send(true);
  });
  if (!worker) return std::unexpected(worker.error().message());
  auto writer = platform::start_thread([&] {
    try {
      run_stdio_writer(s, output_fd);
    } catch (...) {
      writer_panicked.store(true);
      s.writer.drop_receiver();
    }
  });
  if (!writer) {
    // The worker finds no request and ends.
    s.requests.drop_sender();
    s.writer.drop_receiver();
    worker->join();
    return std::unexpected(writer.error().message());
  }
  // Memory that runs out before the reader can start ends the server like
  // an input error, once both threads are done.
  std::expected<void, std::string> read;
  bool unread = false;
  try {
    read = Reader(s, limit, input_fd, served.log).run();
  } catch (const std::bad_alloc&) {
    unread = true;
  }
  // The worker takes what is queued and ends with the queue.
  s.requests.drop_sender();
  if (s.shutdown.load()) {
    // The writer is gone: nothing can be answered.
    s.in_flight.cancel_all_in_flight();
  } else if (!OneShot::wait_for(worker_done, config.shutdown_grace)) {
    s.in_flight.interrupt_all_in_flight();
  }
  s.writer.drop_sender();
  worker->join();
  writer->join();
  if (unread) return std::unexpected(std::string("out of memory while reading standard input"));
  if (!read) return read;
  if (worker_panicked.load()) return std::unexpected(std::string("stdio worker panicked"));
  if (writer_panicked.load()) return std::unexpected(std::string("stdio writer panicked"));
  if (const std::uint64_t n = s.cut_short.load(); n > 0) {
    return std::unexpected(std::to_string(n) + (n == 1 ? " request was" : " requests were") + " still unfinished " +
                           std::to_string(config.shutdown_grace.count()) + " ms after the end of input; " +
                           (n == 1 ? "it was" : "they were") + " cancelled and answered \"server is shutting down\"");
  }
  return {};
}

}  // namespace roz::mcp
