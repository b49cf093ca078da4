// Integer expressions computed on stored rows, without building the row.
//
// A scan filter or sort key made of INTEGER columns, INTEGER, BOOLEAN and
// NULL constants (parameters included, read when the program is compiled),
// + - *, % by a constant other than 0, unary minus, the six comparisons of
// two integers, AND, OR, NOT and IS [NOT] NULL compiles into a small tree
// over the columns it reads.
// Evaluating it reads those columns from the primary key (a single INTEGER
// key) and the stored row in one pass over the row's cells and computes in
// checked 64-bit arithmetic. Results are the evaluator's: NULL in, NULL out;
// AND and OR three-valued with both operands evaluated, the left one first;
// "integer overflow" where the evaluator reports it.
//
// A row the program cannot read that way is declined, never guessed at: a
// cell of another kind than INTEGER, a row older than a column it reads (its
// DEFAULT applies), a damaged cell or key. The caller evaluates a declined
// row on its general path, which gives the value or reports the fault.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

class IntegerRowProgram {
 public:
  // One program for all `roots`, which share the read of the row; none when
  // any root has another shape. `params` are the statement's parameters.
  static std::optional<IntegerRowProgram> compile(std::span<const FilterNode* const> roots, const TableSchema& table,
                                                  std::span<const Value> params);

  // The value of each root into `out` (one slot per root): true, or false
  // when the row is declined (then `out` is unspecified).
  std::expected<bool, SqlError> eval(Bytes key, Bytes value, std::span<Value> out) const;

  // The one root's verdict under the scan filters' truth rule (a non-NULL
  // value other than false and 0 accepts): none when the row is declined.
  std::expected<std::optional<bool>, SqlError> accepts(Bytes key, Bytes value) const;

  // The value of each root as an integer into `out`, roots in order: false
  // (the row declined) at the first root that is not of INTEGER type or is
  // NULL, before any later root is computed; an error at the first that
  // overflows.
  std::expected<bool, SqlError> eval_integers(Bytes key, Bytes value, std::span<std::int64_t> out) const;

  // The table columns the program reads, ascending.
  std::span<const std::size_t> columns() const { return columns_; }

 private:
  enum class Op : std::uint8_t { Column, Constant, Add, Sub, Mul, Mod, Neg, Compare, And, Or, Not, IsNull };
  // Null: a NULL constant, which either kind of operand may be.
  enum class Type : std::uint8_t { Integer, Boolean, Null };
  struct Node {
    Op op = Op::Constant;
    Type type = Type::Integer;
    BinOp compare = BinOp::Eq;  // Compare
    bool negated = false;       // IsNull: IS NOT NULL
    bool null = false;          // Constant: NULL
    std::int64_t value = 0;     // Constant: the value; Column: the input index
    std::uint32_t left = 0;
    std::uint32_t right = 0;
  };
  // A value while computing: NULL, an integer, or a truth value in `v`.
  // No default member values: the per-row scratch stays uninitialised.
  struct Cell {
    bool null;
    std::int64_t v;
  };

  struct Builder;
  bool read_inputs(Bytes key, Bytes value, std::span<Cell> inputs) const;
  // Nodes beyond this bound leave the expression to the general path; the
  // bound keeps the per-row scratch on the stack.
  static constexpr std::size_t kMaxNodes = 256;
  // Per node while computing, NULL marks and values apart: each is stored
  // and read at its own width.
  struct NodeValues {
    std::array<bool, kMaxNodes> nulls;
    std::array<std::int64_t, kMaxNodes> values;
  };
  // Computes nodes first..last into `cells`; false on overflow.
  bool eval_nodes(std::uint32_t first, std::uint32_t last, std::span<const Cell> inputs, NodeValues& cells) const;

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> roots_;
  std::vector<Type> root_types_;
  std::vector<std::size_t> columns_;  // table positions, ascending
  // Per input: whether it is the key, else its stored slot (slots ascending
  // in `slots_`, inputs of stored columns in `slot_inputs_`).
  std::optional<std::uint32_t> key_input_;
  std::vector<std::uint16_t> slots_;
  std::vector<std::uint32_t> slot_inputs_;
};

}  // namespace roz::sql
