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
// about kStreamedPageBytes a page, at least one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sql/connection/read_budget_scope.h"

namespace roz::mem {

inline constexpr std::uint64_t kStreamedPageBytes = 16 * 1024 * 1024;

class StreamedRead {
 public:
  StreamedRead();
  StreamedRead(const StreamedRead&) = delete;
  StreamedRead& operator=(const StreamedRead&) = delete;

 private:
  std::optional<sql::ReadBudgetScope> scope_;
};

// Whether the calling thread's reads are bounded at all (a request's scopes
// are in force); unbounded callers read in one statement.
bool reads_are_bounded();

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
