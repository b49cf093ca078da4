// Foreign keys seen from the parent: whether a change of a parent row
// touches a referenced key, and which child rows hold that key.
//
// The children of a parent table come from the schema cache's reverse map
// (`SchemaCache::fk_children`). A parent change matters to a foreign key
// only when some referenced value changed under the referenced column's
// equality rule ('abc' to 'ABC' under NOCASE is no change) and no old
// referenced value is NULL (such a key is referenced by nobody). The child
// rows are found through the child's backing index: the first plain,
// unfiltered B-tree index whose keys are exactly the foreign key's columns
// in order, with the referenced column's collation wherever that is not
// binary. The probe is one prefix scan of that index; only when the index's
// collations differ from the referenced columns' rules are the child rows
// read to confirm each match.
//
// A probe buffer owns the bytes of every match; a match names slices of it.
// A failing probe may leave matches in the buffer; its caller drops it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/schema/fk_binding.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// One child entry found by a probe: the entry key, and the child row's
// primary key, stored apart (`kind` 1) or as the entry key's tail after
// `pk_offset` bytes (`kind` 0).
struct IndexMatch {
  std::uint32_t kind = 0;
  std::uint32_t pk_offset = 0;
  std::uint32_t pk_length = 0;
  std::uint32_t entry_offset = 0;
  std::uint32_t entry_length = 0;

  // (entry key, primary key), both slices of `bytes`.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> slices(
      std::span<const std::uint8_t> bytes) const;
};

struct IndexProbeBuffer {
  std::vector<std::uint8_t> bytes;
  std::vector<IndexMatch> matches;

  // Appends the entry key and, when given, the primary key after it.
  void push(std::span<const std::uint8_t> entry, std::optional<std::span<const std::uint8_t>> primary_key,
            std::uint32_t value_length, std::uint32_t prefix_length);
  void clear() {
    bytes.clear();
    matches.clear();
  }
};

// Whether changing the parent row `old_row` into `new_row` (none for a
// delete) changes the key `fk` references. No old row: true.
std::expected<bool, SqlError> fk_referenced_key_changed(const TableSchema& parent, const ForeignKeyConstraint& fk,
                                                        const Row* old_row, const Row* new_row);

// The plain key encoding of the parent row's values of the referenced
// columns, in the foreign key's order (`ColumnNotFound` for a name the
// parent lacks).
std::expected<std::vector<std::uint8_t>, SqlError> encode_fk_parent_key(const TableSchema& parent,
                                                                       const ForeignKeyConstraint& fk,
                                                                       std::span<const Value> row);

// The child's backing index of `fk` under the referenced columns' rules,
// or null when none qualifies.
const IndexDef* find_fk_backing_index(const TableSchema& child, const ForeignKeyConstraint& fk,
                                      const ResolvedFkColumns& referenced);

// Appends to `out`, in index-key order, the entries of `index` (of `child`)
// whose key equals `probe_key` (plain encodings of the referenced values)
// under the referenced columns' `rules`.
std::expected<void, SqlError> probe_foreign_key(txn::WriteTxn& txn, const TableSchema& child, const IndexDef& index,
                                                std::span<const std::uint8_t> rules,
                                                std::span<const std::uint8_t> probe_key, IndexProbeBuffer& out);

// The child rows the matches name, in match order, with their primary keys;
// a row no longer stored is skipped.
struct KeyedRow {
  std::vector<std::uint8_t> key;
  Row row;
};
std::expected<std::vector<KeyedRow>, SqlError> fetch_rows_by_matches(txn::WriteTxn& txn, const TableSchema& child,
                                                                     const IndexProbeBuffer& probe);

}  // namespace roz::sql
