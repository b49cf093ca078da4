#include "mcp/server/worker.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "platform/once_more.h"

namespace roz::mcp {

bool PendingByteBudget::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > kPendingByteLimit || pending_ > kPendingByteLimit - bytes) return false;
  pending_ += bytes;
  return true;
}

void PendingByteBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  pending_ -= std::min(pending_, bytes);
}

std::uint64_t PendingByteBudget::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

ToolRateLimiter::ToolRateLimiter(std::uint32_t limit, Clock::time_point start)
    : limit_(limit),
      tokens_(static_cast<double>(std::min<std::uint32_t>(limit, 20))),
      capacity_(tokens_),
      rate_(static_cast<double>(limit) / 60.0),
      last_(start) {}

std::uint32_t ToolRateLimiter::burst() const { return std::min<std::uint32_t>(limit_, 20); }

std::optional<std::uint64_t> ToolRateLimiter::admit(Clock::time_point now) {
  const auto elapsed = now > last_ ? now - last_ : Clock::duration::zero();
  last_ = now;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  tokens_ = std::min(tokens_ + seconds * rate_, capacity_);
  if (tokens_ >= 1.0) return std::nullopt;
  const double wait = std::max((1.0 - tokens_) / rate_, 0.0);
  const auto nanos = static_cast<std::uint64_t>(std::llround(wait * 1e9));
  return std::max<std::uint64_t>(nanos / 1000000, 1);
}

JsonValue rate_limit_response(JsonValue id, const ToolRateLimiter& limiter, std::uint64_t retry_after_ms) {
  JsonObject data;
  data.insert_or_assign("limitPerMinute", number_value(static_cast<std::uint64_t>(limiter.limit())));
  data.insert_or_assign("burst", number_value(static_cast<std::uint64_t>(limiter.burst())));
  data.insert_or_assign("retryAfterMs", number_value(retry_after_ms));
  return JsonRpcResponse::error(std::move(id), kToolRateLimit, "tool invocation rate limit exceeded",
                                JsonValue::object(std::move(data)));
}

JsonValue shutting_down_response(JsonValue id, std::chrono::milliseconds grace) {
  return JsonRpcResponse::error(std::move(id), kServerShuttingDown,
                                "server is shutting down: the request did not finish within " +
                                    std::to_string(grace.count()) + " ms of the end of input");
}

namespace {

// A result that is not a tool's error.
bool finished(const JsonValue& answer) {
  const JsonValue* result = member(answer, "result");
  const JsonValue* is_error = result != nullptr ? member(*result, "isError") : nullptr;
  return result != nullptr && !(is_error != nullptr && is_error->is_bool() && is_error->as_bool());
}

bool is_tools_call(const QueuedRequest& q) {
  const JsonValue* method = member(q.request, "method");
  return q.key && method != nullptr && method->is_string() && method->as_string() == "tools/call";
}

void retire(WorkerShared& shared, const QueuedRequest& q) {
  if (q.key) shared.in_flight.remove_in_flight(*q.key, q.state);
}

// The request goes unanswered: its id is free again, and its waiter hears
// that it failed.
void unanswered(WorkerShared& shared, QueuedRequest& q) {
  if (q.key) {
    q.state->move(RequestPhase::Answered);
    retire(shared, q);
  }
  q.completion.send(false);
}

// Hands `answer` to the writer; false once the writer is gone.
bool hand_over(WorkerShared& shared, QueuedRequest& q, const JsonValue& answer, std::size_t frame_limit) {
  const bool success = member(answer, "result") != nullptr;
  // The answer may tell of work that is done (a write that committed):
  // memory that runs out while it is framed and handed over is asked for
  // again before the answer is given up.
  FramedResponse framed =
      platform::once_more_on_out_of_memory([&] { return frame_response(answer, q.key, q.state, frame_limit); });
  if (q.key && !q.state->move(RequestPhase::Answered)) {
    retire(shared, q);
    q.completion.send(false);
    return true;
  }
  framed.completion = std::move(q.completion);
  framed.success = success;
  if (platform::once_more_on_out_of_memory([&] { return shared.writer.send(framed); }) == Offer::Closed) {
    retire(shared, q);
    shared.shutdown.store(true);
    shared.in_flight.cancel_all_in_flight();
    return false;
  }
  return true;
}

// Answers one request; false once the writer is gone.
bool serve_request(WorkerShared& shared, const ServerContext& context, std::size_t frame_limit,
                   ToolRateLimiter& limiter, QueuedRequest& q) {
  const JsonValue panic_id = response_id(q.request);
  const buffer::SharedCancelToken cancel = q.state ? q.state->cancel : nullptr;
  const auto interrupted = [&] { return q.state && q.state->interrupted(); };
  std::optional<JsonValue> answer;
  if (interrupted()) {
    // Still queued at the end of the grace: answered below, not run.
  } else if (is_tools_call(q)) {
    if (auto retry = limiter.admit(ToolRateLimiter::Clock::now())) {
      answer = rate_limit_response(panic_id, limiter, *retry);
    } else {
      answer = dispatch_request(context, q.request, cancel, frame_limit, panic_id);
      limiter.take();
    }
  } else {
    answer = dispatch_request(context, q.request, cancel, frame_limit, panic_id);
  }
  if (interrupted() && !(answer && finished(*answer))) {
    answer = shutting_down_response(panic_id, shared.grace);
    shared.cut_short.fetch_add(1);
  }
  if (!answer) {
    unanswered(shared, q);
    return true;
  }
  return hand_over(shared, q, *answer, frame_limit);
}

}  // namespace

void run_stdio_worker(WorkerShared shared, const ServerContext& context, std::size_t frame_limit,
                      std::uint32_t tool_rate_limit) {
  ToolRateLimiter limiter(tool_rate_limit, ToolRateLimiter::Clock::now());
  while (auto next = shared.requests.receive()) {
    QueuedRequest q = std::move(*next);
    if (q.key && q.state->phase.load() == RequestPhase::Cancelled) {
      retire(shared, q);
      continue;  // the completion sender goes without a value
    }
    // Memory that runs out while a request is served costs that request
    // alone: it is answered as an internal error, the cause going to
    // standard error, and the worker serves the next.
    bool writer_gone = false;
    try {
      writer_gone = !serve_request(shared, context, frame_limit, limiter, q);
    } catch (const std::bad_alloc&) {
      context.log("rozaradiz-mcp: out of memory while answering a request\n");
      try {
        writer_gone = !hand_over(shared, q, JsonRpcResponse::error(response_id(q.request), kInternalError,
                                                                   "internal server error"),
                                 frame_limit);
      } catch (const std::bad_alloc&) {
        // Not even that answer could be made.
        unanswered(shared, q);
      }
    }
    if (writer_gone) break;
  }
  // Dropping the receiver lets a reader still offering requests see the queue closed.
  shared.requests.drop_receiver();
}

}  // namespace roz::mcp
