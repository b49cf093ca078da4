// Patch application: the listener writes what a push brings through its
// SQL layer, never raw. The whole session is one SQL write transaction,
// begun at the first patch only when the commit generation is still the one
// the table list was advertised at, and committed when the pusher is done
// (a large table's entries come in several patches, each applied in turn);
// any refused patch rolls it back, so a push is applied whole or not at all
// and the listener is left as it was.
//
// `_schema` entries are read as the SQL layer's table definitions: a table
// the listener has must have the same definition (the stored forms, as the
// SQL layer encodes them, equal, leaving out each side's plain indexes,
// which are neither UNIQUE nor made for a constraint: the listener keeps
// its own and makes none of the pusher's), a table it lacks is made from
// the pusher's definition by CREATE TABLE and CREATE INDEX and must then
// have that same definition. A refusal names every part in which the two
// differ (columns by name, constraints by kind, the primary key first).
// The rows of a SQL table are decoded with the listener's definition and
// written by INSERT ... ON CONFLICT DO UPDATE (a tombstone by DELETE)
// inside a sync apply scope that spans the transaction
// (sql/schema/sync_apply_scope.h): NOT NULL, CHECK and the primary key are
// checked row by row, UNIQUE and the foreign keys hold for the rows the
// push commits (two rows may trade UNIQUE values, a parent its key), the
// indexes and the ANN caches follow as for any statement, and no trigger
// or referential action fires. Catalog tables other than `_schema` and
// materialised views are skipped. A table of the listener's memory engine
// is refused (a pusher sends none of its own, so the pusher's table of
// that name is a user's), as is a patch for any other table.
//
// The transaction ends on every way out: a refusal rolls it back, memory
// running out while a patch applies or the push commits (std::bad_alloc)
// rolls it back and is refused as such, and an applier dropped with the
// transaction open rolls it back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sql/connection/connection.h"
#include "sql/schema/sync_apply_scope.h"
#include "sync/patch.h"
#include "sync/sql_tables.h"
#include "txn/read_txn.h"

namespace roz::sync {

struct ApplyOutcome {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t unchanged = 0;
};

// Why a patch was refused: the text the peer is told.
struct ApplyRefusal {
  std::string text;
};

// The refusal of a push during which the listener ran out of memory.
std::string out_of_memory_refusal();
// The refusal of a push that the listener's command was cancelled during
// (its shell's Ctrl-C, say).
std::string cancelled_refusal();

// Test hooks, run on the applying thread: before each row of a SQL table
// is written (the table, the row's place in its patch) and before the
// commit. A hook may hold the apply until its test lets it go, or throw
// std::bad_alloc to stand for memory running out there.
struct ApplyHooks {
  std::function<void(std::string_view table, std::uint64_t entry)> before_row;
  std::function<void()> before_commit;
};

class SqlApplier {
 public:
  // `snapshot` is the one the table list was advertised from.
  SqlApplier(sql::Connection& connection, std::shared_ptr<txn::ReadTxn> snapshot, SqlTables tables,
             ApplyHooks hooks = {});
  ~SqlApplier();
  SqlApplier(const SqlApplier&) = delete;
  SqlApplier& operator=(const SqlApplier&) = delete;

  std::expected<ApplyOutcome, ApplyRefusal> apply(std::string_view table, const PatchView& patch);
  // Checks the foreign keys and commits what the patches wrote; nothing
  // when no patch wrote anything.
  std::expected<void, ApplyRefusal> commit();

 private:
  std::expected<void, ApplyRefusal> begin();
  std::expected<ApplyOutcome, ApplyRefusal> apply_table(std::string_view table, const PatchView& patch);
  std::expected<ApplyOutcome, ApplyRefusal> apply_schema(const PatchView& patch);
  std::expected<ApplyOutcome, ApplyRefusal> apply_rows(const std::string& table, const PatchView& patch);
  std::expected<void, ApplyRefusal> same_definition(const std::string& table, const sql::TableSchema& theirs,
                                                    const ByteString& bytes, bool created);
  std::expected<sql::TableSchema, ApplyRefusal> listener_table(const std::string& table);
  std::expected<void, ApplyRefusal> run(const std::string& table, const std::string& sql,
                                        std::span<const sql::Value> parameters = {});
  ApplyRefusal fail(std::string text);
  // A statement's failure as the pusher is told it: a cancel by its own
  // text, anything else after `what` ("table 't' refused").
  ApplyRefusal refused(std::string_view what, const sql::SqlError& error);
  // An error's text, a unique violation naming the table and columns.
  std::string explain(const sql::SqlError& error) const;
  // Rolls back what is open and leaves the sync apply scope.
  void end() noexcept;

  sql::Connection& connection_;
  std::shared_ptr<txn::ReadTxn> snapshot_;
  SqlTables tables_;
  std::set<std::string, std::less<>> created_;
  // The unique indexes of the tables written, by lower-case name: their
  // table and columns.
  std::map<std::string, std::string, std::less<>> unique_keys_;
  std::optional<sql::SyncApplyScope> scope_;
  bool open_ = false;
  ApplyHooks hooks_;
};

}  // namespace roz::sync
