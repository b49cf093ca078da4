// Access paths: how the rows of one table are reached for a WHERE clause.
//
// Every reader of one table's rows asks `plan_table_access` first. The answer
// is an `AccessPath`: the whole table, one row by its full primary key, a
// list of rows by their one-column keys, the
// rows under a primary-key prefix, a range of a one-column primary key, a walk
// of a secondary B-tree index, or a lookup in an inverted (GIN or full-text)
// index. Planning is pure: it reads the schema and the expression, never
// storage, never fails and never changes its inputs. A condition it cannot
// use only leaves a less selective path. The rows a path delivers are
// candidates: unless `covers_where` says the path alone guarantees the whole
// WHERE, the executor evaluates the WHERE on each of them, so every path gives
// the rows of a full scan.
//
// Keys are compared byte by byte, so a constant is coerced to the key
// column's type before it is encoded (id = 5.5 on an INTEGER key matches
// nothing, id > 5.5 starts at 6). Key paths are used only over plain key
// columns: a TEXT column with a NOCASE or RTRIM rule, or an INTERVAL column
// under the interval rule, compares values that have different key bytes.
//
// An `AccessPath` owns everything it holds (values, names, the copied
// expression of an inverted lookup).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"
#include "sql/types/value.h"

namespace roz::sql {

struct AccessPath {
  struct FullScan {};
  struct PkLookup {
    std::vector<Value> key_values;  // one per primary-key column, in key order
    bool covers_where = false;
  };
  // A one-column primary key in a list of constants (`id IN (1, 5, 9)`):
  // one point read per key. A row found satisfies the list, so only the
  // WHERE's other conjuncts are tested on it.
  // With `prefixes`, the list is on the first of several key columns: every
  // row under each listed value is read, in key order.
  struct PkLookupSet {
    std::vector<std::vector<std::uint8_t>> keys;  // key encodings, ascending, distinct
    std::optional<Expr> residual;                 // the other conjuncts; none: the list is the whole WHERE
    bool prefixes = false;
  };
  struct PkPrefixScan {
    std::vector<std::uint8_t> prefix_key;  // the key encodings of prefix_values
    std::vector<Value> prefix_values;
  };
  struct PkRangeScan {
    std::vector<std::uint8_t> start_key;  // empty: from the first row
    std::vector<RangeBound> bounds;
    std::uint64_t key_column_count = 1;
    bool covers_where = false;
  };
  struct IndexScan {
    std::string index_name;
    std::string btree_name;
    // The key encodings of the values of the first `prefix_len` index keys.
    std::vector<std::uint8_t> prefix_key;
    // On the index key right after the prefix.
    std::vector<RangeBound> bounds;
    // Table positions of the index's column keys; empty for an expression index.
    std::vector<std::uint16_t> key_columns;
    std::uint64_t prefix_len = 0;
    // A unique index keeps the primary key in the entry's value.
    bool unique = false;
  };
  struct InvertedScan {
    Expr filter;  // the whole WHERE
    std::string btree_name;
    std::vector<std::vector<std::uint8_t>> terms;  // ascending, distinct
    std::uint8_t kind = 0;                          // the index kind tag: GIN or full text
    std::uint8_t kind_param = 0;                    // the GIN operator class
    std::uint16_t column = 0;
    bool recheck = true;  // the filter must be evaluated on every row found
  };

  std::variant<FullScan, PkLookup, PkLookupSet, PkPrefixScan, PkRangeScan, IndexScan, InvertedScan> node;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
};

// `allow_inverted` lets the answer be an `InvertedScan`; readers that cannot
// run one (the write transaction, the UPDATE and DELETE target scans, the
// parallel scan) pass false, and EXPLAIN's access line passes what the
// statement's transaction would.
AccessPath plan_table_access(const TableSchema& table, const Expr* where, bool allow_inverted);

// The operands of nested ANDs, left subtree first; any other node is one
// conjunct.
std::vector<const Expr*> split_conjuncts(const Expr& expr);

// The value of an operand fixed before the scan: a literal, a bound
// parameter of the running statement ($n beyond them gives none), or a
// deterministic call or cast evaluated once without a row (an error gives
// none).
std::optional<Value> constant_value(const Expr& operand);

// An expression of literals alone, under operators and deterministic calls
// (no parameter, column, subquery or COLLATE): `constant_value` folds it,
// by evaluating it as a row would; a fold that fails leaves it to fail
// there.
bool is_foldable_constant(const Expr& e);

// `constant_value` beside a column or key of `type`: an untyped string
// constant read as an INTEGER, REAL, JSON or JSONB type; none when it does
// not read (the evaluator then reports the cast's error on a row).
std::optional<Value> constant_for_column(const Expr& operand, DataType type);

// The constant as the key column of `column_type` compares it, with the
// operator moved where the value had to be: INTEGER keys take reals only
// when they hit an integer exactly (Eq) or move the bound to one (ranges);
// REAL keys take integers as reals and refuse zero for Eq; every other type
// takes values of exactly its type. Intervals (also inside arrays) never
// become keys.
std::optional<std::pair<BinOp, Value>> coerce_key_constant(DataType column_type, BinOp op, const Value& value);

// A key column whose equal values have equal key bytes.
bool is_plain_key_column(const ColumnDef& column);

// The column an operand names, by name ASCII case-insensitively (a
// qualifier is ignored), the first match winning.
std::optional<std::uint16_t> operand_column(const TableSchema& table, const Expr& operand);

}  // namespace roz::sql
