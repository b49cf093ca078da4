#include "mem/schema.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <span>
#include <vector>

#include "core/builder.h"
#include "mem/stored_value.h"
#include "mem/text_format.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/types/ascii_text.h"

namespace roz::mem {

const std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim "
    "INTEGER NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,encrypted INTEGER NOT NULL DEFAULT "
    "0,rsk_slot INTEGER,rsk_gen INTEGER,created_at TIMESTAMP NOT NULL,metadata JSONB);\n"
    "CREATE TABLE IF NOT EXISTS memory_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT "
    "NULL,weight REAL DEFAULT 1.0,evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind));\n"
    "CREATE INDEX IF NOT EXISTS memory_edges_dst ON memory_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_policies (region_id INTEGER NOT NULL,src_id INTEGER PRIMARY "
    "KEY,neighbors INTEGER NOT NULL,max_distance REAL NOT NULL,kinds JSONB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_similarity_edges (src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,PRIMARY "
    "KEY (src_id, dst_id));\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_policies_region ON memory_similarity_policies (region_id, "
    "src_id);\n"
    "CREATE INDEX IF NOT EXISTS memory_similarity_edges_dst ON memory_similarity_edges (dst_id);\n"
    "CREATE TABLE IF NOT EXISTS memory_idempotency (region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT "
    "NOT NULL,request_mac TEXT NOT NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac));\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_idempotency_atom ON memory_idempotency (atom_id);\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_region_id', 1) ON CONFLICT (key) DO NOTHING;\n"
    "INSERT INTO memory_meta (key, value) VALUES ('next_atom_id', 1) ON CONFLICT (key) DO NOTHING;";

namespace {

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

std::optional<std::size_t> column_named(const sql::TableSchema& table, std::string_view name) {
  const auto& columns = table.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (sql::equals_ignoring_ascii_case(columns[i].name, name)) return columns[i].position;
  }
  return std::nullopt;
}

bool has_exact_column(const sql::TableSchema& table, std::string_view name) {
  for (const sql::ColumnDef& column : table.columns()) {
    if (column.name == name) return true;
  }
  return false;
}

std::expected<std::optional<sql::TableSchema>, MemoryError> lookup(sql::Connection& connection, std::string_view name) {
  auto table = connection.table_schema(name);
  if (!table) return std::unexpected(MemoryError::from_sql(std::move(table.error())));
  return std::move(*table);
}

// The columns the engine reads and writes in an atom table of the kind,
// with their types; the text of the CREATE TABLE statements below.
struct AtomColumn {
  std::string_view name;
  sql::DataType type;
};

std::vector<AtomColumn> atom_columns(std::uint16_t dim, bool encrypted) {
  using sql::ValueKind;
  std::vector<AtomColumn> columns = {{"id", ValueKind::Integer}, {"region_id", ValueKind::Integer},
                                     {"kind", ValueKind::Text}};
  if (encrypted) {
    columns.insert(columns.end(), {{"sealed", ValueKind::Blob}, {"key_slot", ValueKind::Integer},
                                   {"key_gen", ValueKind::Integer}});
  } else {
    columns.insert(columns.end(), {{"embedding", sql::DataType(ValueKind::Vector, dim)}, {"payload", ValueKind::Jsonb},
                                   {"text_content", ValueKind::Text}});
  }
  columns.insert(columns.end(), {{"score", ValueKind::Real}, {"confidence", ValueKind::Real},
                                 {"access_count", ValueKind::Integer}, {"immutable", ValueKind::Integer},
                                 {"created_at", ValueKind::Timestamp}, {"accessed_at", ValueKind::Timestamp},
                                 {"expires_at", ValueKind::Timestamp}});
  return columns;
}

// The tables of the script, read from the script itself, in its order.
const std::vector<std::string_view>& script_table_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
    for (std::size_t at = kSchemaScript.find(kCreate); at != std::string_view::npos;
         at = kSchemaScript.find(kCreate, at)) {
      at += kCreate.size();
      out.push_back(kSchemaScript.substr(at, kSchemaScript.find_first_of(" (", at) - at));
    }
    return out;
  }();
  return names;
}

std::string column_list(const sql::TableSchema& table, std::span<const std::uint16_t> positions) {
  std::string out = "(";
  for (std::size_t i = 0; i < positions.size(); ++i) out += (i > 0 ? ", " : "") + table.columns()[positions[i]].name;
  return out + ")";
}

// The same columns by name, in order.
bool same_columns(const sql::TableSchema& a, std::span<const std::uint16_t> in_a, const sql::TableSchema& b,
                  std::span<const std::uint16_t> in_b) {
  return std::ranges::equal(in_a, in_b, [&](std::uint16_t x, std::uint16_t y) {
    return sql::equals_ignoring_ascii_case(a.columns()[x].name, b.columns()[y].name);
  });
}

// What of `engine`'s columns (but `skipped`), their types and its keys
// (primary key, UNIQUE columns) `table` lacks; none when it has them all
// (more columns and indexes of its own may be there).
std::optional<std::string> difference(const sql::TableSchema& table, const sql::TableSchema& engine,
                                      std::span<const std::string_view> skipped = {}) {
  for (const sql::ColumnDef& wanted : engine.columns()) {
    if (std::ranges::find(skipped, wanted.name) != skipped.end()) continue;
    const auto at = column_named(table, wanted.name);
    if (!at) return format_text("it has no column {}", wanted.name);
    const sql::DataType has = table.columns()[*at].data_type;
    if (has != wanted.data_type) {
      return format_text("its column {} is {}, not {}", wanted.name, has.to_string(), wanted.data_type.to_string());
    }
  }
  if (!same_columns(table, table.primary_key(), engine, engine.primary_key())) {
    const std::string has = table.primary_key().empty() ? "none" : column_list(table, table.primary_key());
    return format_text("its primary key is {}, not {}", has, column_list(engine, engine.primary_key()));
  }
  // A UNIQUE index of the script (memory_idempotency_atom) counts as a key:
  // the script would build it on the table or fail to.
  for (const sql::IndexDef& key : engine.indexes) {
    if (!key.unique) continue;
    const std::vector<std::uint16_t> wanted = sql::index_key_positions(key.keys);
    const bool held = std::ranges::any_of(table.indexes, [&](const sql::IndexDef& index) {
      return index.unique && index.is_plain_column_index() && !index.predicate_sql &&
             same_columns(table, sql::index_key_positions(index.keys), engine, wanted);
    });
    if (held) continue;
    if (wanted.size() == 1) return format_text("its column {} is not UNIQUE", engine.columns()[wanted[0]].name);
    return format_text("its columns {} are not UNIQUE together", column_list(engine, wanted));
  }
  return std::nullopt;
}

// What `table` adds that the engine's own writes to it cannot pass: a
// column of its own that is NOT NULL without a default, or a CHECK.
std::optional<std::string> breaking_addition(const sql::TableSchema& table, const sql::TableSchema& engine) {
  for (const sql::ColumnDef& column : table.columns()) {
    if (column.check_sql) return format_text("its column {} has a CHECK constraint", column.name);
    if (column_named(engine, column.name)) continue;
    if (!column.nullable && !column.default_sql && !column.generated_sql) {
      return format_text("its column {} is NOT NULL without a default", column.name);
    }
  }
  if (!table.check_constraints.empty()) return std::string("it has a CHECK constraint");
  return std::nullopt;
}

// Whether the two are the same definition, plain indexes aside.
std::expected<bool, sql::SqlError> same_definition(const sql::TableSchema& a, const sql::TableSchema& b) {
  auto mine = sql::encode_compared_definition(a);
  if (!mine) return std::unexpected(std::move(mine.error()));
  auto theirs = sql::encode_compared_definition(b);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  return *mine == *theirs;
}

// The tables by whose definitions a database is told to hold the memory
// engine.
constexpr std::string_view kRegistryTables[] = {"memory_meta", "memory_regions"};

bool is_registry_table(std::string_view name) { return std::ranges::find(kRegistryTables, name) != std::end(kRegistryTables); }

// A registry table that passes `difference` and `breaking_addition` but
// is not the script's definition still differs: say how.
std::string registry_difference(const sql::TableSchema& table, const sql::TableSchema& engine) {
  for (const sql::ColumnDef& column : table.columns()) {
    if (!column_named(engine, column.name)) return format_text("it has a column {} of its own", column.name);
  }
  return "its defaults, NOT NULL columns or constraints are not the memory engine's";
}

// The memory_regions of the schema before per-region erasure: the script's
// columns and keys without the region key columns (and without metadata,
// which older schemas may lack too).
bool is_pre_erasure_regions(const sql::TableSchema& table, const sql::TableSchema& engine) {
  static constexpr std::string_view kLater[] = {"encrypted", "rsk_slot", "rsk_gen", "metadata"};
  return !has_exact_column(table, "encrypted") && !difference(table, engine, kLater);
}

constexpr std::string_view kMarkPrefix = "atom_table:";

std::string mark_key(std::string_view table) { return std::string(kMarkPrefix) + std::string(table); }

Result<bool> is_marked(sql::Connection& connection, std::string_view table) {
  const sql::Value parameters[] = {sql::Value::text(mark_key(table))};
  auto rows = run_query(connection, "SELECT value FROM memory_meta WHERE key = $1", parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return !rows->rows.empty();
}

Status mark(sql::Connection& connection, std::string_view table) {
  const sql::Value parameters[] = {sql::Value::text(mark_key(table))};
  return run_statement(connection, "INSERT INTO memory_meta (key, value) VALUES ($1, 1) ON CONFLICT (key) DO NOTHING",
                       parameters);
}

bool plain_key(const sql::IndexKey& key, std::size_t position) {
  const auto* column = std::get_if<sql::IndexKeyColumn>(&key);
  return column != nullptr && column->position == position && column->collation == sql::Collation::Binary;
}

}  // namespace

Result<const std::vector<sql::TableSchema>*> script_tables() {
  // Kept once made; a failure to make it (memory, say) is tried again next
  // time.
  static std::mutex mu;
  static std::optional<std::vector<sql::TableSchema>> made;
  std::lock_guard lock(mu);
  if (made) return &*made;
  core::DatabaseBuilder builder;
  builder.argon2_profile = core::Argon2Profile::Iot;
  builder.audit.enabled = false;
  static constexpr std::uint8_t kScratch[] = {'m', 'e', 'm'};
  builder.passphrase(kScratch);
  auto database = std::move(builder).create_in_memory();
  if (!database) return std::unexpected(MemoryError::from_storage(std::move(database.error())));
  auto connection = sql::Connection::open(*database);
  if (!connection) return std::unexpected(MemoryError::from_sql(std::move(connection.error())));
  if (auto ran = connection->execute_script(kSchemaScript); !ran) {
    return std::unexpected(MemoryError::from_sql(std::move(ran.error())));
  }
  std::vector<sql::TableSchema> tables;
  for (std::string_view name : script_table_names()) {
    auto table = lookup(*connection, name);
    if (!table) return std::unexpected(std::move(table.error()));
    if (*table) tables.push_back(std::move(**table));
  }
  made = std::move(tables);
  return &*made;
}

Status check_fixed_tables(sql::Connection& connection) {
  auto script = script_tables();
  if (!script) return std::unexpected(std::move(script.error()));
  for (const sql::TableSchema& engine : **script) {
    auto table = lookup(connection, engine.name);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) continue;
    if (engine.name == "memory_regions" && is_pre_erasure_regions(**table, engine)) {
      return refuse(
          "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its memories");
    }
    auto differs = difference(**table, engine);
    if (!differs) differs = breaking_addition(**table, engine);
    if (!differs && is_registry_table(engine.name)) {
      // Only a registry of the script's definitions tells the database's
      // other readers (its table listing, sync) that it holds the engine.
      auto same = same_definition(**table, engine);
      if (!same) return std::unexpected(MemoryError::from_sql(std::move(same.error())));
      if (!*same) differs = registry_difference(**table, engine);
    }
    if (differs) {
      return refuse(format_text(
          "table '{}' is not the memory engine's ({}); rename it so the memory engine can create its own",
          engine.name, *differs));
    }
  }
  return {};
}

std::expected<bool, sql::SqlError> holds_memory_engine(const sql::TableSchema* meta, const sql::TableSchema* regions) {
  if (meta == nullptr || regions == nullptr) return false;
  auto script = script_tables();
  if (!script) {
    const MemoryError& e = script.error();
    if (const auto* failed = e.get_if<MemoryError::Sql>()) return std::unexpected(failed->error);
    if (const auto* failed = e.get_if<MemoryError::Storage>()) return std::unexpected(sql::SqlError::storage(failed->error));
    return std::unexpected(sql::SqlError::invalid_value(e.message()));
  }
  for (const sql::TableSchema& engine : **script) {
    if (!is_registry_table(engine.name)) continue;
    auto same = same_definition(engine.name == kRegistryTables[0] ? *meta : *regions, engine);
    if (!same || !*same) return same;
  }
  return true;
}

Result<std::set<std::string, std::less<>>> marked_atom_tables(sql::Connection& connection) {
  // The keys that begin with the prefix: ';' follows ':'.
  auto rows = run_query(connection, "SELECT key FROM memory_meta WHERE key >= 'atom_table:' AND key < 'atom_table;'");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::string, std::less<>> out;
  for (const sql::Row& row : rows->rows) {
    auto key = decode_stored_text_ref(row[0]);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto table = atom_table_of_mark(*key)) out.emplace(*table);
  }
  return out;
}

std::optional<std::string_view> atom_table_of_mark(std::string_view key) {
  if (!key.starts_with(kMarkPrefix)) return std::nullopt;
  const std::string_view table = key.substr(kMarkPrefix.size());
  if (!parse_atom_table_name(table)) return std::nullopt;
  return table;
}

Status mark_atom_tables(sql::Connection& connection, const std::vector<std::string>& in_use) {
  auto marked = marked_atom_tables(connection);
  if (!marked) return std::unexpected(std::move(marked.error()));
  for (const std::string& table : *marked) {
    auto schema = lookup(connection, table);
    if (!schema) return std::unexpected(std::move(schema.error()));
    if (*schema) continue;
    // Dropped since: a table made under its name later is not the engine's.
    const sql::Value parameters[] = {sql::Value::text(mark_key(table))};
    if (auto done = run_statement(connection, "DELETE FROM memory_meta WHERE key = $1", parameters); !done) return done;
  }
  for (const std::string& table : in_use) {
    if (marked->contains(table)) continue;
    if (auto done = mark(connection, table); !done) return done;
  }
  return {};
}

Status check_atom_table(const sql::TableSchema& table, bool every_column, std::string_view remedy) {
  const auto refused = [&](const std::string& lack) {
    return refuse(format_text("table '{}' is not a memory atom table ({}); {}", table.name, lack, remedy));
  };
  const auto parsed = parse_atom_table_name(table.name);
  if (!parsed) return refused("its name is no atom table's");
  if (!every_column) {
    const bool encrypted = parsed->encrypted;
    for (std::string_view name : {"id", "region_id", "key_slot", "key_gen"}) {
      if (!encrypted && name.starts_with("key_")) continue;
      if (!column_named(table, name)) return refused(format_text("it has no column {}", name));
    }
    return {};
  }
  for (const AtomColumn& wanted : atom_columns(parsed->shape.dim, parsed->encrypted)) {
    const auto& columns = table.columns();
    const auto found = std::find_if(columns.begin(), columns.end(), [&](const sql::ColumnDef& c) {
      return sql::equals_ignoring_ascii_case(c.name, wanted.name);
    });
    if (found == columns.end() || found->data_type != wanted.type) {
      return refused(format_text("it has no column {} {}", wanted.name, wanted.type.to_string()));
    }
  }
  if (table.primary_key().size() != 1 || table.primary_key()[0] != column_named(table, "id")) {
    return refused("its primary key is not id");
  }
  return {};
}

std::string atom_table_name(std::uint16_t dim, Metric metric, bool encrypted) {
  return format_text("memory_atoms_d{}_{}{}", dim, metric_name(metric), encrypted ? "_enc" : "");
}

bool is_memory_table(std::string_view name, const std::optional<std::set<std::string, std::less<>>>& atom_tables) {
  const auto& fixed = script_table_names();
  if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) return true;
  return atom_tables ? atom_tables->contains(name) : parse_atom_table_name(name).has_value();
}

std::optional<AtomTableName> parse_atom_table_name(std::string_view name) {
  if (auto shape = parse_encrypted_atom_table_name(name)) return AtomTableName{*shape, true};
  // The plain form is the encrypted one without its suffix.
  const auto shape = parse_encrypted_atom_table_name(std::string(name) + "_enc");
  if (!shape || atom_table_name(shape->dim, shape->metric, false) != name) return std::nullopt;
  return AtomTableName{*shape, false};
}

std::optional<AtomTableShape> parse_encrypted_atom_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "memory_atoms_d";
  constexpr std::string_view kSuffix = "_enc";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t underscore = middle.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  unsigned dim = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + underscore, dim);
  if (ec != std::errc{} || end != middle.data() + underscore || dim > 65535) return std::nullopt;
  auto metric = parse_metric(middle.substr(underscore + 1));
  if (!metric) return std::nullopt;
  AtomTableShape shape{static_cast<std::uint16_t>(dim), *metric};
  // Only the canonical spelling counts ("d0384" or "d+384" do not).
  if (atom_table_name(shape.dim, shape.metric, true) != name) return std::nullopt;
  return shape;
}

Status ensure_atom_table(sql::Connection& connection, std::uint16_t dim, Metric metric, bool encrypted) {
  const std::string name = atom_table_name(dim, metric, encrypted);
  auto existing = lookup(connection, name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if (encrypted && (!has_exact_column(**existing, "key_slot") || !has_exact_column(**existing, "key_gen"))) {
      return refuse(format_text(
          "encrypted atoms table '{}' is missing key_slot/key_gen columns (pre-per-atom-erasure schema); recreate "
          "the database",
          name));
    }
    constexpr std::string_view kRemedy = "rename or drop it to create this region";
    if (auto checked = check_atom_table(**existing, true, kRemedy); !checked) return checked;
    // Every column in place does not make a table the engine's: only the
    // mark it left when it made the table does.
    auto made = is_marked(connection, name);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return refuse(format_text("table '{}' is not a memory atom table (the memory engine did not make it); {}", name, kRemedy));
    return ensure_atom_cursor_index(connection, name);
  }
  if (!encrypted) {
    const std::string statements[] = {
        format_text("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT "
                    "NULL,embedding VECTOR({}) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT "
                    "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT "
                    "0,created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
                    name, dim),
        format_text("CREATE INDEX IF NOT EXISTS {}_ann ON {} USING ann (embedding) WITH (metric = '{}', filters = "
                    "'region_id,kind')",
                    name, name, metric_name(metric)),
        format_text("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", name, name),
        format_text("CREATE INDEX IF NOT EXISTS {}_jsonb ON {} USING gin (payload) WITH (ops = 'jsonb_path_ops')",
                    name, name),
    };
    for (const std::string& statement : statements) {
      if (auto done = run_statement(connection, statement); !done) return done;
    }
    if (auto marked = mark(connection, name); !marked) return marked;
    return ensure_atom_cursor_index(connection, name);
  }
  const std::string statements[] = {
      format_text("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT "
                  "NULL,sealed BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT "
                  "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at "
                  "TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
                  name),
      format_text("CREATE INDEX IF NOT EXISTS {}_rk ON {} (region_id, kind)", name, name),
  };
  for (const std::string& statement : statements) {
    if (auto done = run_statement(connection, statement); !done) return done;
  }
  if (auto marked = mark(connection, name); !marked) return marked;
  return ensure_atom_cursor_index(connection, name);
}

Status ensure_atom_cursor_index(sql::Connection& connection, std::string_view table) {
  const std::string index = format_text("{}_ri", table);
  auto schema = lookup(connection, table);
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (!*schema) return refuse(format_text("atom table '{}' is missing", table));
  if ((*schema)->find_index(index) == nullptr) {
    const std::string create = format_text("CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)", index, table);
    if (auto done = run_statement(connection, create); !done) return done;
    schema = lookup(connection, table);
    if (!schema) return std::unexpected(std::move(schema.error()));
    if (!*schema) return refuse(format_text("atom table '{}' is missing", table));
  }
  const sql::TableSchema& t = **schema;
  const auto region_column = column_named(t, "region_id");
  const auto id_column = column_named(t, "id");
  const sql::IndexDef* def = t.find_index(index);
  const bool covers = region_column && id_column && def != nullptr && def->kind.tag() == sql::IndexKind::kBTreeTag &&
                      !def->predicate_sql && !def->predicate_expr && def->keys.size() == 2 &&
                      plain_key(def->keys[0], *region_column) && plain_key(def->keys[1], *id_column);
  if (!covers) return refuse(format_text("atom cursor index '{}' must cover (region_id, id) without a predicate", index));
  return {};
}

}  // namespace roz::mem
