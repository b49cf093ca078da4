// Databases with a catalog for the SQL catalog tests: in-memory or
// file-backed handles with the cheapest key derivation, catalog writes in
// one committed transaction, and a catalog source that counts what the
// schema cache reads through it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/builder.h"
#include "core/database.h"
#include "sql/schema/catalog_source.h"

namespace roz::test {

inline core::DatabaseBuilder cheap_builder(std::string path) {
  core::DatabaseBuilder b;
  b.path = std::move(path);
  b.argon2_profile = core::Argon2Profile::Iot;
  static constexpr std::uint8_t kPass[] = {'p', 'w'};
  b.passphrase(kPass);
  b.audit.enabled = false;
  return b;
}

inline std::shared_ptr<core::Database> memory_database() {
  auto db = cheap_builder("").create_in_memory();
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? *db : nullptr;
}

// Runs `write` in one write transaction and commits it.
inline void write_catalog(core::Database& db, const std::function<void(txn::WriteTxn&)>& write) {
  auto w = db.begin_write();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  write(*w);
  auto committed = std::move(*w).commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
}

// A read snapshot's catalog that counts identity reads and table scans.
class CountingCatalog final : public sql::CatalogSource {
 public:
  explicit CountingCatalog(txn::ReadTxn& txn) : inner_(txn) {}

  std::uint64_t manager_id() const override { return inner_.manager_id(); }
  std::uint64_t commit_generation() const override { return inner_.commit_generation(); }
  std::expected<sql::CatalogIdentity, sql::SqlError> catalog_identity() override {
    ++identity_reads;
    return inner_.catalog_identity();
  }
  std::expected<void, sql::SqlError> scan(std::string_view table, const sql::EntryVisitor& visit) override {
    ++scans;
    return inner_.scan(table, visit);
  }
  const sql::json::CancelFlag* cancel_flag() const override { return inner_.cancel_flag(); }

  int identity_reads = 0;
  int scans = 0;

 private:
  sql::ReadTxnCatalog inner_;
};

}  // namespace roz::test
