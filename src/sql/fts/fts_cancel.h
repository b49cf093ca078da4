// The cancellation poller of the full-text code.
//
// A poller belongs to one operation and counts its units of work (entries,
// positions, nodes, tokens). `step` reads the flag before the 1st, 257th,
// 513th ... unit, that is whenever the count's low 8 bits are 0 before it is
// increased; `check` reads it now. Without a flag nothing is read or
// counted, so a flagless call runs the same code at no cost. The flag is the
// statement's cancellation flag, owned elsewhere and only read here.
#pragma once

#include <cstdint>
#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

using CancelFlag = json::CancelFlag;

class FtsPoll {
 public:
  FtsPoll() = default;
  explicit FtsPoll(const CancelFlag* flag) : flag_(flag) {}
  // Continues a count that an earlier part of the same operation kept.
  FtsPoll(const CancelFlag* flag, std::uint64_t count) : flag_(flag), count_(count) {}

  bool has_flag() const { return flag_ != nullptr; }
  const CancelFlag* flag() const { return flag_; }
  std::uint64_t count() const { return count_; }

  std::expected<void, SqlError> check() const {
    if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
    return {};
  }

  std::expected<void, SqlError> step() {
    if (flag_ == nullptr) return {};
    if ((count_ & 0xFF) == 0 && flag_->load(std::memory_order_relaxed)) {
      return std::unexpected(SqlError::interrupted());
    }
    ++count_;
    return {};
  }

 private:
  const CancelFlag* flag_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace roz::sql::fts

// Propagates the error of an expected<void, SqlError> expression.
#define ROZ_FTS_CHECK(expr)                                  \
  do {                                                       \
    if (auto roz_fts_ok = (expr); !roz_fts_ok) {             \
      return std::unexpected(std::move(roz_fts_ok.error())); \
    }                                                        \
  } while (0)

// Propagates the error of an expected<T, SqlError> expression, binding the
// value to `var` otherwise.
#define ROZ_FTS_CONCAT_(a, b) a##b
#define ROZ_FTS_CONCAT(a, b) ROZ_FTS_CONCAT_(a, b)
#define ROZ_FTS_TRY(var, expr)                                                                   \
  auto ROZ_FTS_CONCAT(fts_try_, __LINE__) = (expr);                                              \
  if (!ROZ_FTS_CONCAT(fts_try_, __LINE__)) {                                                     \
    return std::unexpected(std::move(ROZ_FTS_CONCAT(fts_try_, __LINE__).error()));               \
  }                                                                                              \
  auto var = std::move(*ROZ_FTS_CONCAT(fts_try_, __LINE__))
