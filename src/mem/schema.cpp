#include "mem/schema.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "mem/text_format.h"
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

// A table under an atom table's name that someone else made (a user's
// table of that name, say) is refused, naming it and what it lacks, before
// a region is built on it.
Status check_atom_table_columns(const sql::TableSchema& table, std::uint16_t dim, bool encrypted) {
  const auto refused = [&](const std::string& lack) {
    return refuse(format_text("table '{}' is not a memory atom table ({}); rename or drop it to create this region",
                              table.name, lack));
  };
  for (const AtomColumn& wanted : atom_columns(dim, encrypted)) {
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

bool plain_key(const sql::IndexKey& key, std::size_t position) {
  const auto* column = std::get_if<sql::IndexKeyColumn>(&key);
  return column != nullptr && column->position == position && column->collation == sql::Collation::Binary;
}

}  // namespace

Status check_fixed_tables(sql::Connection& connection) {
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  for (std::string_view rest = kSchemaScript; !rest.empty();) {
    const std::size_t at = rest.find(kCreate);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kCreate.size());
    const std::string_view name = rest.substr(0, rest.find(' '));
    const std::size_t open = rest.find('(');
    const std::string_view list = rest.substr(open + 1, rest.find(");\n") - open - 1);
    auto table = lookup(connection, name);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) continue;
    // The columns are the list's items at depth 0, each named by its first
    // word; a table constraint ("PRIMARY KEY (...)") names none.
    std::vector<std::string_view> columns;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
      if (i < list.size() && list[i] == '(') ++depth;
      if (i < list.size() && list[i] == ')') --depth;
      if (i < list.size() && (list[i] != ',' || depth > 0)) continue;
      std::string_view item = list.substr(start, i - start);
      item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
      const std::string_view word = item.substr(0, item.find(' '));
      if (word != "PRIMARY") columns.push_back(word);
      start = i + 1;
    }
    // The engine's own memory_regions from before per-region erasure (named
    // regions, no `encrypted`) is left to the open's own refusal.
    const bool pre_erasure_regions =
        name == "memory_regions" && has_exact_column(**table, "name") && !has_exact_column(**table, "encrypted");
    if (pre_erasure_regions) continue;
    for (std::string_view column : columns) {
      if (column_named(**table, column)) continue;
      return refuse(format_text(
          "table '{}' is not the memory engine's (it has no column {}); rename it so the memory engine can create "
          "its own",
          name, column));
    }
  }
  return {};
}

std::string atom_table_name(std::uint16_t dim, Metric metric, bool encrypted) {
  return format_text("memory_atoms_d{}_{}{}", dim, metric_name(metric), encrypted ? "_enc" : "");
}

bool is_memory_table(std::string_view name) {
  // The script's tables, read from the script itself.
  for (std::string_view rest = kSchemaScript; !rest.empty();) {
    constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
    const std::size_t at = rest.find(kCreate);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kCreate.size());
    if (rest.substr(0, rest.find_first_of(" (")) == name) return true;
  }
  if (parse_encrypted_atom_table_name(name)) return true;
  // The plain form is the encrypted one without its suffix.
  const std::string encrypted = std::string(name) + "_enc";
  const auto shape = parse_encrypted_atom_table_name(encrypted);
  return shape && atom_table_name(shape->dim, shape->metric, false) == name;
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
    if (auto checked = check_atom_table_columns(**existing, dim, encrypted); !checked) return checked;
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
