// The in-memory catalog record of one table: its columns, primary key,
// secondary indexes, CHECK and FOREIGN KEY constraints, and the physical
// column layout that maps columns onto the stored row.
//
// A stored row holds only the columns outside the primary key (those live in
// the B-tree key). Each such column has a physical slot; a dropped column
// leaves its slot behind as a hole (`dropped_positions`), so rows written
// before the drop still decode. Slots go in ascending order to the non-key
// columns in logical order, skipping the holes. Example: columns a, b, c, d,
// primary key (a), hole at slot 1: value_columns [1, 2, 3], width 4,
// physical_to_logical [1, none, 2, 3], value_column_slots [0, 2, 3].
//
// `create` is the only way to build a schema: it derives the layout and
// checks it, so a `TableSchema` always holds a consistent layout; the parts
// that decide it (columns, primary key, holes) are read-only afterwards.
// Positions held anywhere in the record index `columns()`; the statements that
// build records keep them in range and nothing here re-checks them.
//
// Parsed expressions (DEFAULT, CHECK, GENERATED, index expressions and
// predicates) are immutable trees shared between copies, each kept beside the
// SQL text it was parsed from, which is the stored truth. Copying a schema
// copies every field but the column resolver it keeps, which the copy builds
// anew on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/ddl.h"
#include "sql/types/collation.h"
#include "sql/types/data_type.h"

namespace roz::sql {

// Expressions of the catalog are the engine's bound trees, shared between
// copies of a schema; the enums and IndexKind are those of the DDL records,
// so that a statement's payload and the stored definition agree.
using ExprPtr = std::shared_ptr<const Expr>;

struct ColumnDef {
  std::string name;
  DataType data_type;
  bool nullable = true;
  std::uint16_t position = 0;  // index in the table's columns
  ExprPtr default_expr;        // present exactly when default_sql is
  std::optional<std::string> default_sql;
  ExprPtr check_expr;  // present exactly when check_sql is
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  ExprPtr generated_expr;  // present exactly when generated_sql is
  std::optional<std::string> generated_sql;
  std::optional<GeneratedKind> generated_kind;  // present exactly when generated_sql is
  Collation collation = Collation::Binary;
};

struct IndexKeyColumn {
  std::uint16_t position;
  Collation collation = Collation::Binary;
};

struct IndexKeyExpression {
  ExprPtr expr;
  std::string sql;  // what is stored
};

using IndexKey = std::variant<IndexKeyColumn, IndexKeyExpression>;

// The positions of the plain-column entries of an index key, in key order;
// expression entries are skipped. Serves the planner's index choice and the
// ON CONFLICT target of INSERT.
std::vector<std::uint16_t> index_key_positions(std::span<const IndexKey> keys);

struct IndexDef {
  std::string name;
  std::vector<IndexKey> keys;
  bool unique = false;
  std::optional<std::string> predicate_sql;  // WHERE of a partial index
  ExprPtr predicate_expr;
  IndexKind kind;
  std::vector<std::uint16_t> ann_filter_cols;  // ANN attribute-filter columns

  // A plain B-tree index without predicate over the columns in order, key
  // part i collated by collations[i] (BINARY for all when none are given);
  // with both lists given the shorter one decides the number of parts.
  static IndexDef for_columns(std::string name, std::span<const std::uint16_t> positions,
                              std::span<const Collation> collations, bool unique);

  // A plain B-tree without predicate whose keys are all columns.
  bool is_plain_column_index() const;
};

// A column whose equal values may have different key bytes: TEXT under a
// collation other than BINARY, or INTERVAL under the interval rule. A
// primary key over one needs a unique index to enforce equality.
bool is_semantic_equality_column(const ColumnDef& column);

// A table-level CHECK as the catalog holds it (the DDL record of the same
// name owns its expression; this one shares it between schema copies).
struct StoredCheckConstraint {
  std::optional<std::string> name;
  ExprPtr expr;
  std::string sql;
};

struct ForeignKeyConstraint {
  std::optional<std::string> name;
  std::vector<std::uint16_t> columns;         // referencing columns of this table
  std::string foreign_table;                  // the parent table
  std::vector<std::string> referred_columns;  // parent column names, resolved when bound
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

// `physical_to_logical` entry of a dropped slot.
inline constexpr std::size_t kDroppedSlot = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kMaxTableColumns = 65535;

class TableSchema {
 public:
  // Fails with `InvalidValue`: "schema exceeds 65535 logical columns",
  // "schema physical column position exceeds u16", "invalid dropped physical
  // column positions" (holes not strictly ascending, or past the width).
  static std::expected<TableSchema, SqlError> create(std::string name, std::vector<ColumnDef> columns,
                                                     std::vector<std::uint16_t> primary_key,
                                                     std::vector<IndexDef> indexes,
                                                     std::vector<StoredCheckConstraint> check_constraints,
                                                     std::vector<ForeignKeyConstraint> foreign_keys,
                                                     std::vector<std::uint16_t> dropped_positions);

  // The checks of `create` plus the row-width limit: 32768 or more physical
  // slots fail with "encoded row exceeds 32767 physical columns". Run before
  // a schema is stored and after one is loaded.
  std::expected<void, SqlError> validate_layout() const;

  // Positions of the named columns, matched ASCII case-insensitively, the
  // first matching column winning; `ColumnNotFound` with the missing name.
  std::expected<std::vector<std::uint16_t>, SqlError> resolve_column_positions(
      std::span<const std::string> names) const;
  std::optional<std::uint16_t> find_column(std::string_view name) const;

  // The first index whose stored name equals the ASCII-lower-cased name.
  const IndexDef* find_index(std::string_view name) const;
  // Whether some primary-key column is a semantic-equality column.
  bool needs_pk_equality_index() const;
  // The index enforces primary-key equality: the key needs it, and the index
  // is unique, a plain column B-tree over exactly the primary key in order,
  // whose key parts agree with the columns' rules (TEXT: the same
  // collation; INTERVAL: the interval rule on both or on neither).
  bool is_pk_equality_index(const IndexDef& index) const;

  std::string name;  // ASCII lower-case as CREATE TABLE stores it
  std::vector<IndexDef> indexes;
  std::vector<StoredCheckConstraint> check_constraints;
  std::vector<ForeignKeyConstraint> foreign_keys;
  // Created STRICT; handed to the coercion that fits values to columns. Off
  // when a schema is created.
  bool strict = false;

  const std::vector<ColumnDef>& columns() const { return columns_; }
  const std::vector<std::uint16_t>& primary_key() const { return primary_key_; }
  const std::vector<std::uint16_t>& dropped_positions() const { return dropped_positions_; }
  // `primary_key` widened.
  const std::vector<std::size_t>& key_positions() const { return key_positions_; }
  // Logical positions of the columns outside the primary key, ascending.
  const std::vector<std::size_t>& value_columns() const { return value_columns_; }
  // Per physical slot, its logical column or `kDroppedSlot`.
  const std::vector<std::size_t>& physical_to_logical() const { return physical_to_logical_; }
  // Per entry of `value_columns`, its physical slot.
  const std::vector<std::uint16_t>& value_column_slots() const { return value_column_slots_; }
  bool has_virtual_columns() const { return has_virtual_columns_; }
  // The resolver over `columns()`, built on first use and kept (a copy of
  // the schema builds its own).
  std::shared_ptr<const ColumnResolver> resolver() const { return resolver_cache_.get(columns_); }
  // Physical slots: value columns plus holes.
  std::size_t physical_width() const { return physical_to_logical_.size(); }

 private:
  TableSchema() = default;

  std::vector<ColumnDef> columns_;
  std::vector<std::uint16_t> primary_key_;
  std::vector<std::uint16_t> dropped_positions_;
  std::vector<std::size_t> key_positions_;
  std::vector<std::size_t> value_columns_;
  std::vector<std::size_t> physical_to_logical_;
  std::vector<std::uint16_t> value_column_slots_;
  bool has_virtual_columns_ = false;
  ColumnResolverCache resolver_cache_;
};

}  // namespace roz::sql
