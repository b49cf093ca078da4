// The cancellation poller every long JSON loop carries.
//
// One poller belongs to one operation (a cast, an operator, a function call)
// and is passed by reference through all of its recursion, so the node
// counter is shared by the whole operation. Without a flag nothing is polled
// and every routine gives the same results as with an untripped one. The
// flag is owned elsewhere (the database's cancel token) and only read here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sql/json/json_error.h"

namespace roz::sql::json {

// The shared one-byte cancellation flag; set means cancelled.
using CancelFlag = std::atomic<bool>;

// Strings and buffers are copied and compared in blocks of this size, with
// the flag read before each block.
inline constexpr std::size_t kCancelBlockBytes = 8192;

class CancelPoll {
 public:
  CancelPoll() = default;
  explicit CancelPoll(const CancelFlag* flag) : flag_(flag) {}

  bool has_token() const { return flag_ != nullptr; }
  const CancelFlag* flag() const { return flag_; }
  bool cancelled() const { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }
  std::uint64_t counter() const { return counter_; }

  // Reads the flag now.
  std::expected<void, JsonError> check() const {
    if (cancelled()) return std::unexpected(JsonError::interrupted());
    return {};
  }

  // One node or step: advances the counter (only with a token) and reads the
  // flag when it reaches a multiple of 256.
  std::expected<void, JsonError> tick() {
    if (flag_ == nullptr) return {};
    ++counter_;
    if ((counter_ & 0xFF) == 0 && flag_->load(std::memory_order_relaxed)) {
      return std::unexpected(JsonError::interrupted());
    }
    return {};
  }

 private:
  const CancelFlag* flag_ = nullptr;
  std::uint64_t counter_ = 0;
};

// Byte equality of two ranges of the same length, compared block-wise with
// the flag read before each block when the poller has a token.
std::expected<bool, JsonError> equal_bytes_polled(const char* a, const char* b, std::size_t n, const CancelPoll& poll);

// Copies text into a new string, block-wise with the flag read before each
// block when the poller has a token.
std::expected<std::string, JsonError> json_string_from_bytes(std::string_view bytes, const CancelPoll& poll);

}  // namespace roz::sql::json
