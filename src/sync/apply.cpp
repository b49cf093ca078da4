#include "sync/apply.h"

#include <algorithm>
#include <map>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/schema/stored_row.h"
#include "sql/schema/sync_apply_scope.h"
#include "sql/schema/unique_violation.h"
#include "sql/types/ascii_text.h"
#include "sync/text_format.h"
#include "txn/named_tables.h"

namespace roz::sync {
namespace {

// Marks the statements of a sync apply, so that a plan compiled for one
// (while no trigger fires) is never the cached plan of a user's statement.
constexpr std::string_view kMark = "/* sync apply */ ";

std::string name_of(std::span<const std::uint8_t> key) { return txn::name_text(key); }

// A definition as the refusal compares it: the primary key, each column by
// name in the table's order, and the other parts by kind: UNIQUE, CHECK,
// FOREIGN KEY, the UNIQUE indexes not made for a constraint, STRICT.
struct DefinitionParts {
  std::string primary_key;  // empty without one
  std::vector<std::pair<std::string, std::string>> columns;  // name, its part
  std::vector<std::vector<std::string>> by_kind;
};

// A column's part without its NOT NULL, which a key column has by the key.
std::string outside_key(const sql::ColumnDef& column, std::string part) {
  const std::size_t head = sql::quote_identifier(column.name).size() + 1 + column.data_type.to_string().size();
  const std::size_t at = part.find(" NOT NULL", head);
  if (!column.nullable && at != std::string::npos) part.erase(at, 9);
  return part;
}

DefinitionParts definition_parts(const sql::TableSchema& table) {
  // In the order create_table_parts writes them.
  const std::vector<std::string> parts = sql::create_table_parts(table);
  DefinitionParts out;
  std::size_t at = 0;
  for (const sql::ColumnDef& column : table.columns()) out.columns.emplace_back(column.name, parts[at++]);
  if (!table.primary_key().empty()) out.primary_key = parts[at++];
  const auto take = [&](std::size_t n) {
    out.by_kind.emplace_back(parts.begin() + static_cast<std::ptrdiff_t>(at),
                             parts.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  };
  take(std::count_if(table.indexes.begin(), table.indexes.end(),
                     [](const sql::IndexDef& index) { return index.name.starts_with("__uq_"); }));
  take(table.check_constraints.size());
  take(table.foreign_keys.size());
  out.by_kind.emplace_back();
  for (const sql::IndexDef& index : table.indexes) {
    if (index.unique && !sql::is_constraint_index(index))
      out.by_kind.back().push_back(sql::create_index_sql(table, index, sql::quote_identifier(table.name)));
  }
  out.by_kind.push_back(table.strict ? std::vector<std::string>{"STRICT"} : std::vector<std::string>{});
  return out;
}

std::string both(const std::string& pusher, const std::string& listener) {
  return fmt("'{}' on the pusher, '{}' on the listener", pusher, listener);
}

// Every part in which two definitions that compare unequal differ, for the
// refusal: the primary key first, then the columns (one side's only, or
// defined otherwise, or in another order), then the other parts by kind.
std::string differences(const sql::TableSchema& pusher, const sql::TableSchema& listener) {
  const DefinitionParts a = definition_parts(pusher), b = definition_parts(listener);
  std::vector<std::string> found;
  if (a.primary_key != b.primary_key) {
    found.push_back(a.primary_key.empty()   ? fmt("'{}' on the listener only", b.primary_key)
                    : b.primary_key.empty() ? fmt("'{}' on the pusher only", a.primary_key)
                                            : both(a.primary_key, b.primary_key));
  }
  const auto in_key = [](const sql::TableSchema& table, const std::string& name) {
    const auto key = table.primary_key();
    return std::any_of(key.begin(), key.end(), [&](std::uint16_t p) { return table.columns()[p].name == name; });
  };
  const auto find = [](const DefinitionParts& parts, const std::string& name) {
    return std::find_if(parts.columns.begin(), parts.columns.end(), [&](const auto& c) { return c.first == name; });
  };
  std::string pusher_order, listener_order;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    const auto& [name, part] = a.columns[i];
    const auto other = find(b, name);
    if (other == b.columns.end()) {
      found.push_back(fmt("'{}' on the pusher only", part));
      continue;
    }
    pusher_order += (pusher_order.empty() ? "" : ", ") + sql::quote_identifier(name);
    std::string mine = part, theirs = other->second;
    // A column in the key on one side is NOT NULL there by the key, which
    // the key's own difference names: its NOT NULL counts on neither side.
    if (in_key(pusher, name) != in_key(listener, name)) {
      mine = outside_key(pusher.columns()[i], mine);
      theirs = outside_key(listener.columns()[other - b.columns.begin()], theirs);
    }
    if (mine != theirs) found.push_back(both(part, other->second));
  }
  for (const auto& [name, part] : b.columns) {
    if (find(a, name) == a.columns.end()) {
      found.push_back(fmt("'{}' on the listener only", part));
    } else {
      listener_order += (listener_order.empty() ? "" : ", ") + sql::quote_identifier(name);
    }
  }
  if (pusher_order != listener_order) found.push_back("column order " + both(pusher_order, listener_order));
  for (std::size_t kind = 0; kind < a.by_kind.size(); ++kind) {
    const auto only = [](const std::vector<std::string>& here, const std::vector<std::string>& there) {
      std::vector<std::string> out;
      for (const std::string& p : here)
        if (std::find(there.begin(), there.end(), p) == there.end()) out.push_back(p);
      return out;
    };
    const std::vector<std::string> mine = only(a.by_kind[kind], b.by_kind[kind]);
    const std::vector<std::string> theirs = only(b.by_kind[kind], a.by_kind[kind]);
    if (mine.size() == 1 && theirs.size() == 1) {
      found.push_back(both(mine[0], theirs[0]));
      continue;
    }
    for (const std::string& p : mine) found.push_back(fmt("'{}' on the pusher only", p));
    for (const std::string& p : theirs) found.push_back(fmt("'{}' on the listener only", p));
  }
  // The same statements stored differently: the slots of dropped columns.
  if (found.empty()) return "the same columns and constraints, stored in other column slots";
  std::string out;
  for (const std::string& f : found) out += (out.empty() ? "" : "; ") + f;
  return out;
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

// What a unique index keeps: its table and columns (or expressions), as a
// violation names it rather than by the index, whose name for a UNIQUE
// constraint is the SQL layer's own.
std::string unique_key(const sql::TableSchema& table, const sql::IndexDef& index) {
  return fmt("table '{}' ({})", table.name, sql::constraint_key_text(table, index));
}

}  // namespace

std::string out_of_memory_refusal() {
  return "the listener ran out of memory during the push (it holds every page the push writes until the push "
         "commits); the push was rolled back";
}

std::string cancelled_refusal() { return "the listener cancelled the push; the push was rolled back"; }

SqlApplier::SqlApplier(sql::Connection& connection, std::shared_ptr<txn::ReadTxn> snapshot, SqlTables tables,
                       ApplyHooks hooks)
    : connection_(connection), snapshot_(std::move(snapshot)), tables_(std::move(tables)), hooks_(std::move(hooks)) {}

SqlApplier::~SqlApplier() { end(); }

void SqlApplier::end() noexcept {
  if (open_) {
    // After memory ran out the rollback may find it short too; what its
    // first try took is given back before the second.
    bool rolled_back = false;
    for (int attempt = 0; attempt < 2 && !rolled_back && connection_.in_transaction(); ++attempt) {
      try {
        rolled_back = connection_.execute("ROLLBACK").has_value();
      } catch (const std::bad_alloc&) {
      }
    }
    // A statement that ran out of memory may have dropped the transaction
    // itself, without the reload of the schema a rollback makes.
    if (!rolled_back) {
      try {
        (void)connection_.refresh_schema();
      } catch (const std::bad_alloc&) {
      }
    }
  }
  open_ = false;
  scope_.reset();
}

ApplyRefusal SqlApplier::fail(std::string text) {
  end();
  return ApplyRefusal{std::move(text)};
}

ApplyRefusal SqlApplier::refused(std::string_view what, const sql::SqlError& error) {
  if (error.is_interrupted()) return fail(cancelled_refusal());
  return fail(fmt("{}: {}", what, explain(error)));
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
    return std::unexpected(ApplyRefusal{b.error().is_interrupted() ? cancelled_refusal() : b.error().message()});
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
  if (!done) return std::unexpected(refused(fmt("table '{}' refused", table), done.error()));
  return {};
}

std::string SqlApplier::explain(const sql::SqlError& error) const {
  if (error.kind() == sql::SqlErrorKind::UniqueViolation) {
    if (const auto it = unique_keys_.find(sql::ascii_lower(error.text())); it != unique_keys_.end())
      return "unique constraint violated on " + it->second;
  }
  return error.message();
}

std::expected<sql::TableSchema, ApplyRefusal> SqlApplier::listener_table(const std::string& table) {
  if (connection_.state().schema.aliases().contains(table))
    return std::unexpected(fail(fmt("table '{}' is hidden by a TEMP table on the listener", table)));
  auto schema = connection_.table_schema(table);
  if (!schema) return std::unexpected(refused(fmt("table '{}' refused", table), schema.error()));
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
  const std::string where = differences(theirs, *mine);
  if (created)
    return std::unexpected(fail(
        fmt("table '{}' was not synced: its definition cannot be made the same on the listener ({})", table, where)));
  return std::unexpected(fail(fmt(
      "table '{}' was not synced: its definition differs between the pusher and the listener ({})", table, where)));
}

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply(std::string_view table, const PatchView& patch) {
  try {
    return apply_table(table, patch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fail(out_of_memory_refusal()));
  }
}

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply_table(std::string_view table, const PatchView& patch) {
  const std::string name(table);
  ApplyOutcome skipped{0, patch.size(), 0};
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

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply_schema(const PatchView& patch) {
  ApplyOutcome out;
  std::map<std::string, ByteString, std::less<>> theirs;  // compared forms
  std::map<std::string, sql::TableSchema, std::less<>> decoded;
  for (const PatchEntryView e : patch) {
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

std::expected<ApplyOutcome, ApplyRefusal> SqlApplier::apply_rows(const std::string& table, const PatchView& patch) {
  auto schema = listener_table(table);
  if (!schema) return std::unexpected(std::move(schema.error()));
  for (const sql::IndexDef& index : schema->indexes)
    if (index.unique) unique_keys_.emplace(sql::ascii_lower(index.name), unique_key(*schema, index));
  const RowStatements statements = row_statements(*schema);
  const std::size_t key_count = schema->key_positions().size();
  ApplyOutcome out;
  std::vector<sql::Value> parameters;
  for (const PatchEntryView e : patch) {
    if (hooks_.before_row) hooks_.before_row(table, out.applied);
    parameters.clear();
    if (e.kind == PatchEntryKind::Tombstone) {
      auto key = sql::decode_key_values(e.key, key_count);
      if (!key) return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, out.applied, key.error().message())));
      std::vector<std::uint8_t> encoded;
      for (const sql::Value& v : *key) sql::encode_key_value(v, encoded);
      if (!std::equal(encoded.begin(), encoded.end(), e.key.begin(), e.key.end()))
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: the key is not one this table stores", table, out.applied)));
      parameters = std::move(*key);
      if (auto r = run(table, statements.erase, parameters); !r) return std::unexpected(std::move(r.error()));
    } else {
      auto row = sql::decode_table_row(*schema, e.key, e.value, nullptr);
      if (!row) return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, out.applied, row.error().message())));
      // Bytes the decoder steps over would not be what was stored either.
      if (auto exact = sql::check_exact_row(e.value); !exact)
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: {}", table, out.applied, exact.error().message())));
      if (!canonical_key(e.key, *row, schema->key_positions()))
        return std::unexpected(fail(fmt("table '{}' refused: entry {}: the key is not one this table stores", table, out.applied)));
      for (std::uint16_t p : statements.written) parameters.push_back(std::move((*row)[p]));
      if (auto r = run(table, statements.upsert, parameters); !r) return std::unexpected(std::move(r.error()));
    }
    ++out.applied;
  }
  return out;
}

std::expected<void, ApplyRefusal> SqlApplier::commit() {
  if (!open_) return {};
  try {
    if (hooks_.before_commit) hooks_.before_commit();
    auto done = connection_.execute("COMMIT");
    if (!done) return std::unexpected(refused("push refused", done.error()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(fail(out_of_memory_refusal()));
  }
  open_ = false;
  scope_.reset();
  return {};
}

}  // namespace roz::sync
