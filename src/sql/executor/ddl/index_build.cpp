#include "sql/executor/ddl/index_build.h"

#include <string>

#include "sql/executor/exec_support.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> create_tree(txn::WriteTxn& txn, const std::string& tree) {
  if (auto created = txn.create_table(txn::name_bytes(tree)); !created) {
    return std::unexpected(SqlError::storage(created.error()));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> create_and_fill_index(txn::WriteTxn& txn, const IndexKeyPlan& plan) {
  const std::string tree = index_tree_name(plan.table->name, plan.index->name);
  ROZ_EX_CHECK(create_tree(txn, tree));
  return fill_index(plan, txn, tree);
}

std::expected<void, SqlError> build_index_tree(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index) {
  ROZ_EX_TRY(plan, IndexKeyPlan::compile(table, index, cancel_flag_of(txn.cancel_token())));
  return create_and_fill_index(txn, plan);
}

std::expected<void, SqlError> create_index_tables(txn::WriteTxn& txn, const TableSchema& table) {
  for (const IndexDef& index : table.indexes) ROZ_EX_CHECK(create_tree(txn, index_tree_name(table.name, index.name)));
  return {};
}

}  // namespace roz::sql
