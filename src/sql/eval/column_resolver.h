// The name resolver of one execution-row layout.
//
// A `ColumnResolver` is built once per row layout from the full names its
// columns carry ("t.x" for a column of a joined or aliased source, plain "x"
// otherwise) and turns a column name, or a qualifier and a column name, into
// a position of that layout. It also carries each column's `Collation`, which
// comparisons consult. Names are matched after ASCII lower-casing; a name
// given to two columns keeps the first position and is marked ambiguous, so
// that resolving it fails instead of picking one. Two maps answer: the full
// names as written, and the part of each full name after its last ".".
//
// A resolver is immutable once built and may be shared between threads.
// Lookups never allocate: a qualified lookup hashes and compares the two
// parts as if they were joined by ".".
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/ascii_text.h"
#include "sql/types/sql_error.h"
#include "sql/types/collation.h"
#include "sql/types/value.h"

namespace roz::sql {

struct ColumnDef;

class ColumnResolver {
 public:
  // A resolver of no columns: every name is unknown.
  ColumnResolver() = default;
  // One column per definition, in order, named and collated as it says.
  explicit ColumnResolver(std::span<const ColumnDef> columns);

  // Appends the next column of the layout.
  void add_column(std::string_view full_name, Collation collation);

  // `name` lower-cased by the caller. The full-name map first, then the
  // bare-name map; `AmbiguousColumn` or `ColumnNotFound` with the name.
  std::expected<std::size_t, SqlError> resolve(std::string_view name) const;
  // Both parts lower-cased by the caller; errors name table.column.
  std::expected<std::size_t, SqlError> resolve_qualified(std::string_view table, std::string_view column) const;

  std::size_t column_count() const { return collations_.size(); }
  // The collation byte of each column, in column order.
  std::span<const std::uint8_t> collations() const { return collations_; }
  // True when some column is NOCASE or RTRIM.
  bool has_collation() const { return has_collation_; }

 private:
  // An open-addressing table of lower-cased names (capacity a power of two,
  // at most half full); a name inserted twice keeps its first position and
  // is marked ambiguous.
  class NameTable {
   public:
    struct Entry {
      std::string name;
      std::uint64_t hash;
      std::size_t position;
      bool ambiguous;
    };
    void insert(std::string name, std::size_t position);
    // The entry of `name`, or of `table` "." `column` when `column` is given.
    const Entry* find(std::string_view name) const;
    const Entry* find(std::string_view table, std::string_view column) const;

   private:
    template <class Matches>
    const Entry* probe(std::uint64_t hash, Matches&& matches) const;
    void grow();

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // index + 1 into entries_, 0 for empty
  };

  NameTable qualified_;
  NameTable bare_;
  std::vector<std::uint8_t> collations_;
  bool has_collation_ = false;
};

// A resolver built on first use and kept, for a record that owns a column
// list (a table schema). A copy or a move starts empty and builds its own,
// since it may describe other columns by then. Safe to read from several
// threads; the first reader builds.
class ColumnResolverCache {
 public:
  ColumnResolverCache() = default;
  ColumnResolverCache(const ColumnResolverCache&) noexcept {}
  ColumnResolverCache& operator=(const ColumnResolverCache&) noexcept;
  ~ColumnResolverCache() = default;

  std::shared_ptr<const ColumnResolver> get(std::span<const ColumnDef> columns) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const ColumnResolver> owned_;
  mutable std::atomic<bool> built_{false};
};

// The process-wide resolver of no columns, for evaluations that read no row.
const ColumnResolver& empty_column_resolver();

// A copy of the value at `position` of a borrowed row; the position comes from
// the resolver of the same layout, so one past the row is a program fault.
Value row_value_at(std::span<const Value> row, std::size_t position);
// The value at `position` of an owned row; the rest of the row is released.
Value take_row_value(Row row, std::size_t position);

}  // namespace roz::sql
