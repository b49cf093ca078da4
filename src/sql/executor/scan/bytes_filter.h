// A WHERE decided on a row's stored bytes, before the row is decoded.
//
// Two shapes compile: an integer expression (integer_row_program.h), and a
// stored TEXT column [NOT] LIKE a constant pattern, with an optional
// constant ESCAPE. Parameters are read when the filter is compiled, so a
// filter serves one execution. A row the filter cannot read on its bytes (a
// cell of another kind, a row older than the column, damaged bytes) is
// undecided: the caller tests it on its general path, which gives the
// verdict or reports the fault. Verdicts follow the truth rule of every scan
// filter (scan_filter.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/encoding/column_access.h"
#include "sql/eval/like.h"
#include "sql/executor/scan/integer_row_program.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

class BytesFilter {
 public:
  enum class Verdict : std::uint8_t { Reject, Accept, Undecided };

  // None when the WHERE has another shape.
  static std::optional<BytesFilter> compile(const Expr& where, const TableSchema& table,
                                            std::span<const Value> params);

  std::expected<Verdict, SqlError> test(Bytes key, Bytes value) const;

 private:
  struct Like {
    LikePattern pattern;
    std::size_t slot = 0;
    bool negated = false;
  };

  std::optional<IntegerRowProgram> program_;
  std::optional<Like> like_;
};

}  // namespace roz::sql
