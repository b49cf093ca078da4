// The worker: the one thread that serves queued requests, strictly one
// after another and in queue order. It drops requests cancelled before it
// reached them, holds tools/call to a token-bucket rate limit, runs the
// rest through the dispatcher, frames each answer within the frame limit
// and hands it to the writer; after each request it gives the request's
// bytes back to the reader's pending-byte budget. A request interrupted at
// the end of the shutdown grace is answered "server is shutting down"
// without running when it was still queued, and in place of its own answer
// when it stopped unfinished (a failure); one that finished keeps its
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mcp/server/channel.h"
#include "mcp/server/connection.h"
#include "mcp/server/dispatcher.h"

namespace roz::mcp {

inline constexpr std::uint64_t kPendingByteLimit = 33554432;
inline constexpr std::size_t kRequestQueueLimit = 16;

class PendingByteBudget {
 public:
  // False (nothing reserved) when the bytes do not fit beside what is pending.
  bool reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t pending();

 private:
  std::mutex mu_;
  std::uint64_t pending_ = 0;
};

// A request's share of the budget, given back once.
class BudgetPermit {
 public:
  BudgetPermit() = default;
  BudgetPermit(std::shared_ptr<PendingByteBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  BudgetPermit(BudgetPermit&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) {}
  BudgetPermit& operator=(BudgetPermit&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~BudgetPermit() { release(); }
  void release() {
    if (budget_) budget_->release(bytes_);
    budget_.reset();
  }

 private:
  std::shared_ptr<PendingByteBudget> budget_;
  std::uint64_t bytes_ = 0;
};

struct QueuedRequest {
  std::optional<RequestIdKey> key;
  SharedRequestState state;
  OneShot::Sender completion;
  JsonValue request;
  BudgetPermit permit;
};

// At most min(limit, 20) calls back to back, limit per minute in the long run.
class ToolRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  ToolRateLimiter(std::uint32_t limit, Clock::time_point start);

  // Nothing when a token is there (the caller takes it with `take` after
  // the call), else the wait in whole milliseconds, at least 1.
  std::optional<std::uint64_t> admit(Clock::time_point now);
  void take() { tokens_ -= 1.0; }
  std::uint32_t limit() const { return limit_; }
  std::uint32_t burst() const;

 private:
  std::uint32_t limit_;
  double tokens_;
  double capacity_;
  double rate_;
  Clock::time_point last_;
};

JsonValue rate_limit_response(JsonValue id, const ToolRateLimiter& limiter, std::uint64_t retry_after_ms);
JsonValue shutting_down_response(JsonValue id, std::chrono::milliseconds grace);

struct WorkerShared {
  BoundedChannel<QueuedRequest>& requests;
  BoundedChannel<FramedResponse>& writer;
  InFlightMap& in_flight;
  std::atomic<bool>& shutdown;
  // The requests answered "server is shutting down".
  std::atomic<std::uint64_t>& cut_short;
  std::chrono::milliseconds grace;
};

void run_stdio_worker(WorkerShared shared, const ServerContext& context, std::size_t frame_limit,
                      std::uint32_t tool_rate_limit);

}  // namespace roz::mcp
