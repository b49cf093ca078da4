#include "sync/apply.h"

#include <algorithm>
#include <map>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/schema/stored_row.h"
#include "sql/schema/sync_apply_scope.h"
#include "sync/text_format.h"
#include "txn/named_tables.h"

namespace roz::sync {
namespace {

// Marks the statements of a sync apply, so that a plan compiled for one
// (while no trigger fires) is never the cached plan of a user's statement.
constexpr std::string_view kMark = "/* sync apply */ ";

std::string name_of(std::span<const std::uint8_t> key) { return txn::name_text(key); }

// A definition as the statements that make it, piece by piece: the parts
// of CREATE TABLE, its other UNIQUE indexes, STRICT.
std::vector<std::string> definition_parts(const sql::TableSchema& table) {
  std::vector<std::string> parts = sql::create_table_parts(table);
  for (const sql::IndexDef& index : table.indexes) {
    if (index.unique && !sql::is_constraint_index(index))
      parts.push_back(sql::create_index_sql(table, index, sql::quote_identifier(table.name)));
  }
  if (table.strict) parts.push_back("STRICT");
  return parts;
}

// Where two definitions that compare unequal first part, for the refusal.
std::string first_difference(const sql::TableSchema& pusher, const sql::TableSchema& listener) {
  const std::vector<std::string> a = definition_parts(pusher), b = definition_parts(listener);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i >= b.size()) return fmt("'{}' on the pusher only", a[i]);
    if (i >= a.size()) return fmt("'{}' on the listener only", b[i]);
    if (a[i] != b[i]) return fmt("'{}' on the pusher, '{}' on the listener", a[i], b[i]);
  }
  // The same statements stored differently: the slots of dropped columns.
  return "the same columns and constraints, stored in other column slots";
}

bool generated(const sql::ColumnDef& column) { return column.generated_kind.has_value(); }

struct RowStatements {
  std::string upsert;
  std::string erase;
  std::vector<std::uint16_t> written;  // positions, in the order of the upsert's parameters
};

RowStatements row_statements(const sql::TableSchema& table) {
  RowStatements out;
  const std::string name = sql::quote_identifier(table.name);
  std::string columns, values, updates, key, where;
  std::set<std::uint16_t> in_key(table.primary_key().begin(), table.primary_key().end());
  for (const sql::ColumnDef& c : table.columns()) {
    if (generated(c)) continue;
    out.written.push_back(c.position);
    const std::string q = sql::quote_identifier(c.name);
    columns += (columns.empty() ? "" : ", ") + q;
    values += (values.empty() ? "$" : ", $") + std::to_string(out.written.size());
    if (!in_key.contains(c.position)) updates += (updates.empty() ? "" : ", ") + q + " = excluded." + q;
  }
  std::size_t n = 0;
  for (std::uint16_t p : table.primary_key()) {
    const std::string q = sql::quote_identifier(table.columns()[p].name);
    key += (key.empty() ? "" : ", ") + q;
    where += (where.empty() ? "" : " AND ") + q + " = $" + std::to_string(++n);
  }
  out.upsert = fmt("{}INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO ", kMark, name, columns, values, key) +
               (updates.empty() ? std::string("NOTHING") : "UPDATE SET " + updates);
  out.erase = fmt("{}DELETE FROM {} WHERE {}", kMark, name, where);
  return out;
}

// The key as the listener would store the values it decodes to: anything
// else would land under another key than the one the pusher named.
bool canonical_key(std::span<const std::uint8_t> key, const sql::Row& row, const std::vector<std::size_t>& positions) {
  std::vector<std::uint8_t> encoded;
  for (std::size_t p : positions) sql::encode_key_value(row[p], encoded);
  return std::equal(encoded.begin(), encoded.end(), key.begin(), key.end());
}

// A pusher sends no memory table of its own (sql_tables.h): a table of
// such a name is its user's, and the listener's memory engine has one.
std::string memory_table_refusal(const std::string& table) {
  return fmt("table '{}' was not synced: the listener's memory engine keeps a table of that name", table);
}

}  // namespace

SqlApplier::SqlApplier(sql::Connection& connection, std::shared_ptr<txn::ReadTxn> snapshot, SqlTables tables)
    : connection_(connection), snapshot_(std::move(snapshot)), tables_(std::move(tables)) {}

SqlApplier::~SqlApplier() { end(); }

void SqlApplier::end() {
  if (open_ && connection_.in_transaction()) (void)connection_.execute("ROLLBACK");
  open_ = false;
  scope_.reset();
}

ApplyRefusal SqlApplier::fail(std::string text) {
  end();
  return ApplyRefusal{std::move(text)};
}

std::expected<void, ApplyRefusal> SqlApplier::begin() {
  if (open_) return {};
  if (connection_.in_transaction())
    return std::unexpected(ApplyRefusal{"the listener's connection has a transaction open"});
  // The scope spans the transaction: its unique keys and parent keys are
  // settled when the transaction commits.
  scope_.emplace();
  if (auto b = connection_.execute("BEGIN"); !b) {
    scope_.reset();
    return std::unexpected(ApplyRefusal{b.error().message()});
  }
  open_ = true;
  // The write transaction is held now: no commit can come between this
  // check and the patches.
  if (connection_.database().manager().generation() != snapshot_->generation()) {
    return std::unexpected(fail("sync target changed after its table list was advertised"));
  }
  return {};
}

std::expected<void, ApplyRefusal> SqlApplier::run(const std::string& table, const std::string& sql,
                                                  std::span<const sql::Value> parameters) {
  auto done = connection_.execute_params(sql, parameters);
  if (!done) return std::unexpected(fail(fmt("table '{}' refused: {}", table, done.error().message())));
  return {};
}

std::expected<sql::TableSchema, ApplyRefusal> SqlApplier::listener_table(const std::string& table) {
  if (connection_.state().schema.aliases().contains(table))
    return std::unexpected(fail(fmt("table '{}' is hidden by a TEMP table on the listener", table)));
  auto schema = connection_.table_schema(table);
  if (!schema) return std::unexpected(fail(fmt("table '{}' refused: {}", table, schema.error().message())));
  if (!*schema) return std::unexpected(fail(fmt("table '{}' is not a SQL table on the listener", table)));
  return std::move(**schema);
}

std::expected<void, ApplyRefusal> SqlApplier::same_definition(const std::string& table,
                                                              const sql::TableSchema& theirs, const ByteString& bytes,
                                                              bool created) {
  auto mine = listener_table(table);
  if (!mine) return std::unexpected(std::move(mine.error()));
  auto a = compared_definition(*mine);
  if (!a) return std::unexpected(fail(fmt("table '{}' refused: {}", table, a.error().message())));
  if (*a == bytes) return {};
  const std::string where = first_difference(theirs, *mine);
  if (created)
    return std::unexpected(fail(
        fmt("table '{}' was not synced: its definition cannot be made the same on the listener ({})", table, where)));
  return std::unexpected(fail(fmt(
      "table '{}' was not synced: its definition differs between the pusher and the listener ({})", table, where)));
}

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply(std::string_view table, const SyncPatch& patch) {
  const std::string name(table);
  ApplyOutcome skipped{0, patch.entries.size(), 0};
  const TableRole role = created_.contains(name) ? TableRole::Sql : tables_.role(name);
  switch (role) {
    case TableRole::Memory:
      return std::unexpected(fail(memory_table_refusal(name)));
    case TableRole::OtherCatalog:
    case TableRole::Matview:
      return skipped;
    case TableRole::Derived:
    case TableRole::NotSql:
      return std::unexpected(fail(fmt("table '{}' is not a SQL table on the listener; a push writes only SQL tables",
                                      name)));
    case TableRole::Schema:
      if (auto b = begin(); !b) return std::unexpected(std::move(b.error()));
      return apply_schema(patch);
    case TableRole::Sql:
      if (auto b = begin(); !b) return std::unexpected(std::move(b.error()));
      return apply_rows(name, patch);
  }
  return skipped;
}

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply_schema(const SyncPatch& patch) {
  ApplyOutcome out;
  std::map<std::string, ByteString, std::less<>> theirs;  // compared forms
  std::map<std::string, sql::TableSchema, std::less<>> decoded;
  for (const PatchEntry& e : patch.entries) {
    const std::string name = name_of(e.key);
    // A push drops nothing; the definitions of tables sync skips are not
    // the listener's business.
    const TableRole role = tables_.name_role(name);
    if (e.kind == PatchEntryKind::Tombstone || (role != TableRole::Sql && role != TableRole::Memory) ||
        tables_.matviews.contains(name)) {
      ++out.skipped;
      continue;
    }
    if (role == TableRole::Memory) return std::unexpected(fail(memory_table_refusal(name)));
    auto def = sql::decode_table_schema(e.value);
    if (!def) return std::unexpected(fail(fmt("catalog entry of table '{}' refused: {}", name, def.error().message())));
    if (def->name != name)
      return std::unexpected(fail(fmt("catalog entry of table '{}' defines table '{}'", name, def->name)));
    auto bytes = compared_definition(*def);
    if (!bytes) return std::unexpected(fail(fmt("catalog entry of table '{}' refused: {}", name, bytes.error().message())));
    theirs.emplace(name, std::move(*bytes));
    decoded.emplace(name, std::move(*def));
  }
  auto order = parents_first(theirs);
  if (!order) return std::unexpected(fail(fmt("catalog refused: {}", order.error().message())));
  for (const std::string& name : *order) {
    const ByteString& bytes = theirs.at(name);
    if (tables_.definitions.contains(name) || created_.contains(name)) {
      if (auto same = same_definition(name, decoded.at(name), bytes, false); !same)
        return std::unexpected(std::move(same.error()));
      ++out.unchanged;
      continue;
    }
    if (snapshot_->table(ByteString(name.begin(), name.end())))
      return std::unexpected(fail(fmt("table '{}' is not a SQL table on the listener; a push writes only SQL tables",
                                      name)));
    const sql::TableSchema& def = decoded.at(name);
    const std::string quoted = sql::quote_identifier(name);
    if (auto made = run(name, sql::create_table_sql(def, quoted)); !made) return std::unexpected(std::move(made.error()));
    for (const sql::IndexDef& index : def.indexes) {
      if (sql::is_constraint_index(index)) continue;
      if (auto made = run(name, sql::create_index_sql(def, index, quoted)); !made)
        return std::unexpected(std::move(made.error()));
    }
    if (auto same = same_definition(name, def, bytes, true); !same) return std::unexpected(std::move(same.error()));
    created_.insert(name);
    ++out.applied;
  }
  return out;
}

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply_rows(const std::string& table, const SyncPatch& patch) {
  auto schema = listener_table(table);
  if (!schema) return std::unexpected(std::move(schema.error()));
  const RowStatements statements = row_statements(*schema);
  const std::size_t key_count = schema->key_positions().size();
  ApplyOutcome out;
  std::vector<sql::Value> parameters;
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    const PatchEntry& e = patch.entries[i];
    parameters.clear();
    if (e.kind == PatchEntryKind::Tombstone) {
      auto key = sql::decode_key_values(e.key, key_count);
      if (!key) return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, i, key.error().message())));
      std::vector<std::uint8_t> encoded;
      for (const sql::Value& v : *key) sql::encode_key_value(v, encoded);
      if (!std::equal(encoded.begin(), encoded.end(), e.key.begin(), e.key.end()))
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: the key is not one this table stores", table, i)));
      parameters = std::move(*key);
      if (auto r = run(table, statements.erase, parameters); !r) return std::unexpected(std::move(r.error()));
    } else {
      auto row = sql::decode_table_row(*schema, e.key, e.value, nullptr);
      if (!row) return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, i, row.error().message())));
      // Bytes the decoder steps over would not be what was stored either.
      if (auto exact = sql::check_exact_row(e.value); !exact)
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, i, exact.error().message())));
      if (!canonical_key(e.key, *row, schema->key_positions()))
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: the key is not one this table stores", table, i)));
      for (std::uint16_t p : statements.written) parameters.push_back(std::move((*row)[p]));
      if (auto r = run(table, statements.upsert, parameters); !r) return std::unexpected(std::move(r.error()));
    }
    ++out.applied;
  }
  return out;
}

std::expected<void, ApplyRefusal> SqlApplier::commit() {
  if (!open_) return {};
  auto done = connection_.execute("COMMIT");
  if (!done) return std::unexpected(fail(fmt("push refused: {}", done.error().message())));
  open_ = false;
  scope_.reset();
  return {};
}

}  // namespace roz::sync
