#include "sql/executor/scan/fetched_row_filter.h"

#include "sql/eval/session_cells.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

FetchedRowFilter FetchedRowFilter::of(const TableSchema& table, const Expr* where) {
  FetchedRowFilter test;
  if (where == nullptr) return test;
  test.encoded = compile_key_value_predicate(*where, table);
  if (!test.encoded) test.bytes = BytesFilter::compile(*where, table, statement_parameters());
  return test;
}

std::expected<BytesFilter::Verdict, SqlError> FetchedRowFilter::test(Bytes key, Bytes value) const {
  if (encoded) {
    ROZ_EX_TRY(pass, eval_key_value_predicate(*encoded, key, value));
    return pass ? BytesFilter::Verdict::Accept : BytesFilter::Verdict::Reject;
  }
  if (bytes) return bytes->test(key, value);
  return BytesFilter::Verdict::Undecided;
}

std::expected<bool, SqlError> FetchedRowFilter::passes(const TableSchema& table, Bytes key, Bytes value,
                                                     const Expr* where, const json::CancelFlag* cancel) const {
  if (where == nullptr) return true;
  ROZ_EX_TRY(verdict, test(key, value));
  if (verdict != BytesFilter::Verdict::Undecided) return verdict == BytesFilter::Verdict::Accept;
  ROZ_EX_TRY(row, decode_and_filter_row(table, key, value, where, nullptr, cancel));
  return row.has_value();
}

std::expected<std::optional<Row>, SqlError> FetchedRowFilter::filter(const TableSchema& table, Bytes key, Bytes value,
                                                                     const Expr* where, const ScanFilterArgs* args,
                                                                     const json::CancelFlag* cancel) const {
  ROZ_EX_TRY(verdict, test(key, value));
  if (verdict == BytesFilter::Verdict::Reject) return std::optional<Row>();
  if (verdict == BytesFilter::Verdict::Undecided) return decode_and_filter_row(table, key, value, where, args, cancel);
  ROZ_EX_TRY(row, decode_row_with_plan_or_full(args != nullptr ? &args->plans->full : nullptr, table, key, value,
                                               cancel));
  return std::optional<Row>(std::move(row));
}

}  // namespace roz::sql
