#include "sql/executor/inverted/inverted_scan.h"

#include "sql/executor/exec_support.h"
#include "sql/executor/inverted/posting_lists.h"
#include "sql/executor/scan/table_walk.h"

namespace roz::sql {

std::expected<ScanOutput, SqlError> scan_inverted(txn::ReadTxn& txn, const TableSchema& table,
                                                  const AccessPath::InvertedScan& scan,
                                                  const ScanFilterArgs* filter_args) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(token));
  ScanOutput out;
  out.where_applied = true;
  ROZ_EX_TRY(found, intersect_postings(txn, scan.btree_name, scan.terms, PostingKeyKind::Bytes));
  if (!found) return out;
  const Expr* predicate = scan.recheck ? &scan.filter : nullptr;
  const auto table_name = txn::name_bytes(table.name);
  for (std::size_t i = 0; i < found->bytes.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const KeyBytes& key = found->bytes[i];
    auto value = txn.get(table_name, key);
    if (!value) return std::unexpected(SqlError::storage(value.error()));
    if (!*value) continue;
    ROZ_EX_TRY(row, decode_and_filter_row(table, key, **value, predicate, filter_args, token));
    if (row) out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace roz::sql
