// A WHERE made of AND-ed parts, each decided on a row's stored bytes.
//
// Every part must compile, either as an encoded comparison or BETWEEN of a
// column and literals (scan_filter.h) or as a bytes filter (an integer
// expression or a LIKE, bytes_filter.h); otherwise nothing compiles. A row
// passes when every part accepts it, which is when their AND is true. A
// part that leaves the row undecided or reports an error leaves the whole
// row undecided: the caller judges it on its general path, which gives the
// verdict or the error the statement reports, whatever part raised it.
// Parameters are read when the filter is compiled, so a filter serves one
// execution. A stored TEXT column = or <> a text literal is matched on the
// cell's bytes, the commonest part the encoded comparison would decode.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"
#include "sql/types/value.h"

namespace roz::sql {

class ConjunctFilter {
 public:
  using Verdict = BytesFilter::Verdict;

  static std::optional<ConjunctFilter> compile(const Expr& where, const TableSchema& table,
                                               std::span<const Value> params);

  Verdict test(Bytes key, Bytes value) const;

 private:
  struct TextEquality {
    std::string text;
    std::size_t slot = 0;
    bool negated = false;
  };

  std::vector<std::variant<TextEquality, EncodedPredicate, BytesFilter>> parts_;
};

}  // namespace roz::sql
