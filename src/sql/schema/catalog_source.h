// Where the schema cache reads the catalog from: a read snapshot or the
// write transaction, behind one small interface so that the cache's load
// and refresh are the same code for both (and a test can count what they
// read).
//
// The identity of a catalog table is its root page and the writer
// transaction id recorded in that page, or absent when the table does not
// exist. Copy-on-write gives a table that was written a new root page or a
// new writer id, so equal identities of the four catalog tables mean an
// unchanged catalog.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "buffer/cancel_token.h"
#include "io/ids.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct CatalogTableIdentity {
  io::PageId root = 0;
  io::TxnId writer = 0;
  friend bool operator==(const CatalogTableIdentity&, const CatalogTableIdentity&) = default;
};

// `_schema`, `_views`, `_triggers`, `_matviews`, in that order.
using CatalogIdentity = std::array<std::optional<CatalogTableIdentity>, 4>;

class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  // The id of the transaction manager the transaction belongs to.
  virtual std::uint64_t manager_id() const = 0;
  // The commit generation the catalog is read at: the snapshot's for a read
  // transaction, the manager's current one for the write transaction.
  virtual std::uint64_t commit_generation() const = 0;
  virtual std::expected<CatalogIdentity, SqlError> catalog_identity() = 0;
  // Every entry in key order; a missing table is the storage error
  // TableNotFound.
  virtual std::expected<void, SqlError> scan(std::string_view table, const EntryVisitor& visit) = 0;
  virtual const json::CancelFlag* cancel_flag() const = 0;
};

// The flag a token holds, for the pollers of the SQL layer; null without one.
inline const json::CancelFlag* cancel_flag_of(const buffer::SharedCancelToken& token) {
  return token ? &token->flag() : nullptr;
}

class ReadTxnCatalog final : public CatalogSource {
 public:
  explicit ReadTxnCatalog(txn::ReadTxn& txn) : txn_(txn) {}
  std::uint64_t manager_id() const override { return txn_.manager().id(); }
  std::uint64_t commit_generation() const override { return txn_.generation(); }
  std::expected<CatalogIdentity, SqlError> catalog_identity() override;
  std::expected<void, SqlError> scan(std::string_view table, const EntryVisitor& visit) override {
    return scan_catalog_table(txn_, table, visit);
  }
  const json::CancelFlag* cancel_flag() const override { return cancel_flag_of(txn_.cancel_token()); }

 private:
  txn::ReadTxn& txn_;
};

class WriteTxnCatalog final : public CatalogSource {
 public:
  explicit WriteTxnCatalog(txn::WriteTxn& txn) : txn_(txn) {}
  std::uint64_t manager_id() const override { return txn_.manager().id(); }
  std::uint64_t commit_generation() const override { return txn_.manager().generation(); }
  // Loads each catalog table into the transaction first.
  std::expected<CatalogIdentity, SqlError> catalog_identity() override;
  std::expected<void, SqlError> scan(std::string_view table, const EntryVisitor& visit) override;
  const json::CancelFlag* cancel_flag() const override { return cancel_flag_of(txn_.cancel_token()); }

 private:
  txn::WriteTxn& txn_;
};

// The identities of the four catalog tables as each transaction sees them.
std::expected<CatalogIdentity, SqlError> catalog_table_roots(txn::ReadTxn& txn);
std::expected<CatalogIdentity, SqlError> catalog_identity_for_write(txn::WriteTxn& txn);

}  // namespace roz::sql
