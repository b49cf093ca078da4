// Window orderings, partitions, peer groups and frames: how the rows of a
// window call are seen.
//
// Every window call sees the rows in the order of its PARTITION BY (ascending,
// NULLs first) followed by its ORDER BY, split into partitions where a
// PARTITION BY value changes. Calls whose PARTITION BY and ORDER BY are plain
// columns with the same directions and collations share one `WindowOrdering`
// (one sort of row indices, one flat matrix of key values); any other call
// has one of its own. An ordering is prepared by its first call and released
// after its last one, so only the orderings still needed are alive. Sorting
// is stable, so rows with equal keys keep their input order.
//
// Within a partition, peers are the rows with equal ORDER BY values (all rows
// without ORDER BY). A frame is resolved once per call (`ResolvedFrame`) and
// turned into the positions [start, end) of one row's frame: ROWS counts
// offsets from the row, RANGE ends at the edges of the row's peer group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/datetime/time_zone.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct ResolvedFrame {
  enum class Kind : std::uint8_t { Rows, Range, NotConsumed };
  Kind kind = Kind::NotConsumed;
  // Rows: offsets from the current position (n PRECEDING is -n); absent is
  // unbounded. Held in 128 bits so that adding a position cannot overflow.
  std::optional<__int128> start;
  std::optional<__int128> end;
  // Rows: the start was written UNBOUNDED PRECEDING or n PRECEDING and the
  // end CURRENT ROW or n FOLLOWING.
  bool sliding = false;
  // Range: an end that is not unbounded is the current row's peer group.
  bool start_unbounded = false;
  bool end_unbounded = false;
};

// The PARTITION BY and ORDER BY of one window call.
struct WindowKeys {
  std::span<const Expr> partition_by;
  std::span<const OrderByItem> order_by;
};

struct WindowOrdering {
  bool prepared = false;
  std::size_t rows = 0;
  // Position in window order -> input row index.
  Permutation permutation;
  // Input row r's key k at r * key_count + k: PARTITION BY values, then
  // ORDER BY values.
  std::vector<Value> keys;
  std::size_t key_count = 0;
  std::vector<std::uint8_t> collations;
  std::size_t partition_keys = 0;
  // [start, end) of each partition, covering 0 .. rows in order.
  std::vector<std::pair<std::size_t, std::size_t>> partitions;
  // The last window call that uses the ordering.
  std::size_t last_user = 0;

  std::span<const Value> row_keys(std::uint64_t row) const {
    return std::span<const Value>(keys).subspan(static_cast<std::size_t>(row) * key_count, key_count);
  }
};

struct WindowOrderings {
  // The ordering of each window, in call order.
  std::vector<std::size_t> of_window;
  std::vector<WindowOrdering> orderings;
};

WindowOrderings group_window_orderings(std::span<const WindowKeys> windows, const ColumnResolver& resolver);

// Evaluates the keys, sorts the rows and finds the partitions, unless the
// ordering is prepared already. `session_zone` is the statement's.
std::expected<void, SqlError> prepare_window_ordering(WindowOrdering& ordering, const WindowKeys& window,
                                                      std::span<const Row> rows, const ColumnResolver& resolver,
                                                      const json::CancelFlag* token, const TimeZone* session_zone,
                                                      const SlotSource* hook);

void release_window_ordering(WindowOrdering& ordering);

// Equal length and every pair equal: two Text values under their collation,
// other pairs in the SQL value order, two NULLs equal.
bool order_keys_equal(std::span<const Value> left, std::span<const Value> right,
                      std::span<const std::uint8_t> collations);

// First and last position (inclusive) of each position's peer group.
using PeerTable = std::vector<std::pair<std::size_t, std::size_t>>;

// The peer groups of one partition (`positions`, its slice of the
// permutation), comparing the ordering's keys from `first_order_key` on.
std::expected<PeerTable, SqlError> peer_groups(std::span<const std::uint64_t> positions, const WindowOrdering& ordering,
                                               std::size_t first_order_key, const json::CancelFlag* token);

// [start, end) of position `p`'s frame in a partition of `n` rows; start <= end.
std::pair<std::size_t, std::size_t> frame_bounds(const ResolvedFrame& frame, std::size_t p, std::size_t n,
                                                 const PeerTable& peers);

// "window temporary size overflow" unless rows x columns fits.
std::expected<std::size_t, SqlError> window_matrix_size(std::size_t rows, std::size_t columns);

}  // namespace roz::sql
