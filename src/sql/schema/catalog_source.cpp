#include "sql/schema/catalog_source.h"

#include <optional>

#include "sql/schema/catalog_entries.h"
#include "txn/named_tables.h"

namespace roz::sql {

std::expected<CatalogIdentity, SqlError> catalog_table_roots(txn::ReadTxn& txn) {
  CatalogIdentity out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (buffer::is_cancelled(txn.cancel_token())) return std::unexpected(SqlError::interrupted());
    auto descriptor = txn.table(txn::name_bytes(kCatalogTables[i]));
    if (!descriptor) {
      if (descriptor.error().is<io::StorageError::TableNotFound>()) continue;
      return std::unexpected(SqlError::storage(descriptor.error()));
    }
    auto root = txn.fetch_page(descriptor->root);
    if (!root) return std::unexpected(SqlError::storage(root.error()));
    out[i] = CatalogTableIdentity{descriptor->root, (*root)->txn_id()};
  }
  if (buffer::is_cancelled(txn.cancel_token())) return std::unexpected(SqlError::interrupted());
  return out;
}

std::expected<CatalogIdentity, SqlError> catalog_identity_for_write(txn::WriteTxn& txn) {
  CatalogIdentity out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto identity = txn.table_identity(txn::name_bytes(kCatalogTables[i]));
    if (!identity) return std::unexpected(SqlError::storage(identity.error()));
    if (*identity) out[i] = CatalogTableIdentity{(*identity)->first, (*identity)->second};
  }
  return out;
}

std::expected<CatalogIdentity, SqlError> ReadTxnCatalog::catalog_identity() { return catalog_table_roots(txn_); }

std::expected<CatalogIdentity, SqlError> WriteTxnCatalog::catalog_identity() { return catalog_identity_for_write(txn_); }

std::expected<void, SqlError> WriteTxnCatalog::scan(std::string_view table, const EntryVisitor& visit) {
  std::optional<SqlError> failure;
  auto walked = txn_.for_each_from(txn::name_bytes(table), {},
                                   [&](txn::Bytes key, txn::Bytes value) -> std::expected<bool, io::StorageError> {
                                     auto ok = visit(key, value);
                                     if (ok) return true;
                                     failure = std::move(ok.error());
                                     return false;
                                   });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return std::unexpected(SqlError::storage(walked.error()));
  return {};
}

}  // namespace roz::sql
