// Reads that look at rows and let them go: a ranking's scan of a region,
// the text pages of a lean candidate pool, the pages of a filtered listing.
// They hold none of the bytes they pass over, so those bytes are not drawn
// from the request's read budgets. While a `StreamedRead` is alive, the SQL
// layer charges a budget of its own that keeps only the request's per-item
// limit (an atom too large to read stays refused); what the caller keeps of
// the rows it charges to the scan scope itself.
//
// What one such statement holds at once is its result, so callers read in
// pages sized by the bytes their rows turned out to hold (`PageSizer`):
// about kStreamedPageBytes a page, at least one row. A read whose rows the
// answer never carries (a digest's kinds and counts) may also pass over
// atoms above the per-item limit, which it takes whole only to let go.
//
// `HeldBytes` charges the request's work scope for the most such a read
// holds at once (its page, what it keeps of the pages before), so a scan
// of any length costs its largest moment, not its length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "mem/memory_error.h"
#include "sql/connection/read_budget_scope.h"

namespace roz::mem {

inline constexpr std::uint64_t kStreamedPageBytes = 16 * 1024 * 1024;

enum class StreamedItems : std::uint8_t { WithinItemLimit, AnySize };

class StreamedRead {
 public:
  explicit StreamedRead(StreamedItems items = StreamedItems::WithinItemLimit);
  StreamedRead(const StreamedRead&) = delete;
  StreamedRead& operator=(const StreamedRead&) = delete;

 private:
  std::optional<sql::ReadBudgetScope> scope_;
};

// Whether the calling thread's reads are bounded at all (a request's scopes
// are in force); unbounded callers read in one statement.
bool reads_are_bounded();

// What a streamed read holds, as it takes and lets go of it; each rise
// above the most held before is charged to the work scope.
class HeldBytes {
 public:
  std::expected<void, MemoryError> hold(std::uint64_t bytes);
  void release(std::uint64_t bytes) { held_ -= std::min(bytes, held_); }

 private:
  std::uint64_t held_ = 0;
  std::uint64_t most_ = 0;
};

// Rows per page, from the bytes the pages so far held: it starts at `first`
// and then aims at kStreamedPageBytes a page, within [1, `most`].
class PageSizer {
 public:
  PageSizer(std::size_t first, std::size_t most) : rows_(first), most_(most) {}
  std::size_t rows() const { return rows_; }
  void saw(std::size_t rows, std::uint64_t bytes);

 private:
  std::size_t rows_;
  std::size_t most_;
};

}  // namespace roz::mem
