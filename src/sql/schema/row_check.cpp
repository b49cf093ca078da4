#include "sql/schema/row_check.h"

#include <string>
#include <utility>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/schema/stored_row.h"
#include "sql/schema/table_map.h"
#include "sql/types/display.h"

namespace roz::sql {
namespace {

using txn::integrity::IntegrityIssue;

// A failure that ends the pass: the storage error it wraps; an error of the
// catalog's own decoding (which the connections of this database would have
// met first) as a corrupted database.
io::StorageError pass_failure(const SqlError& error) {
  if (const io::StorageError* storage = error.storage_error()) return *storage;
  return io::StorageError(io::StorageError::DatabaseCorrupted{});
}

// The key as its values, text between single quotes; its bytes in
// hexadecimal when they do not decode.
std::string key_text(const TableSchema& table, std::span<const std::uint8_t> key) {
  std::string out;
  auto values = decode_key_values(key, table.key_positions().size());
  if (!values) {
    constexpr char kHex[] = "0123456789abcdef";
    out = "x'";
    for (const std::uint8_t b : key) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('\'');
    return out;
  }
  for (const Value& v : *values) {
    if (!out.empty()) out += ", ";
    if (v.kind() == ValueKind::Text) {
      out += '\'';
      for (const char c : v.as_text()) {
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
    } else {
      format_value(v, out);
    }
  }
  return out;
}

// A decoded row reads TEXT and JSON as UTF-8 already; the text inside a
// JSONB or TSVECTOR value is read only when the value is, so it is looked
// at here.
std::expected<void, SqlError> check_inner_text(const Row& row) {
  for (const Value& v : row) {
    if (v.kind() == ValueKind::Jsonb || v.kind() == ValueKind::TsVector || v.kind() == ValueKind::Array) {
      if (auto ok = check_storable(v); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<void, io::StorageError> check_stored_rows(core::Database& database,
                                                        txn::integrity::IntegrityReport& report) {
  txn::ReadTxn snapshot = database.begin_read();
  snapshot.set_cancel_token(database.cancel_token());
  auto catalog = load_catalog(database, snapshot);
  if (!catalog) return std::unexpected(pass_failure(catalog.error()));
  Row row;
  for (const TableSchema* table : tables_by_name(catalog->tables())) {
    for (const ForeignKeyConstraint& fk : table->foreign_keys) {
      if (fk.foreign_table == table->name || catalog->get_table(fk.foreign_table) != nullptr) continue;
      const auto name = txn::name_bytes(table->name);
      report.findings.emplace_back(IntegrityIssue::ForeignKeyParentMissing{
          txn::integrity::Name(name.begin(), name.end()), fk.foreign_table});
    }
    auto scanned = scan_catalog_table(snapshot, table->name, [&](std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> value) {
      auto decoded = [&]() -> std::expected<void, SqlError> {
        if (auto read = decode_stored_table_row(*table, key, value, row); !read) {
          return std::unexpected(std::move(read.error()));
        }
        return check_inner_text(row);
      }();
      if (!decoded) {
        const auto name = txn::name_bytes(table->name);
        report.findings.emplace_back(IntegrityIssue::RowDecodeFailed{
            txn::integrity::Name(name.begin(), name.end()), key_text(*table, key), decoded.error().message()});
      }
      return std::expected<void, SqlError>();
    });
    if (!scanned) return std::unexpected(pass_failure(scanned.error()));
  }
  return {};
}

std::expected<txn::integrity::IntegrityReport, io::StorageError> check_integrity(core::Database& database,
                                                                                 bool quiet,
                                                                                 txn::WriterPatience patience) {
  return database.integrity_check(
      quiet, patience, [&database](txn::integrity::IntegrityReport& report) { return check_stored_rows(database, report); });
}

}  // namespace roz::sql
