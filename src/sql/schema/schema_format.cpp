#include "sql/schema/schema_format.h"

#include <algorithm>
#include <memory>
#include <string>

#include "sql/convert/convert_support.h"
#include "sql/encoding/value_tags.h"
#include "sql/schema/catalog_bytes.h"
#include "sql/schema/schema_script.h"
#include "sql/schema/stored_expr.h"
#include "sql/schema/untyped_reading.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {

namespace {

constexpr std::uint16_t kExpressionKeySlot = 0xFFFF;

// Stored index kinds: 0 B-tree, 1 GIN, 2 full-text, 3 ANN.
constexpr std::uint8_t kStoredBTree = 0;
constexpr std::uint8_t kStoredGin = 1;
constexpr std::uint8_t kStoredFts = 2;
constexpr std::uint8_t kStoredAnn = 3;

SqlError invalid(const char* text) { return SqlError::invalid_value(text); }

bool holds_runtime_binding(const Expr& expr) {
  bool found = false;
  walk_exprs(expr, [&found](const Expr& e) {
    if (e.get_if<Expr::BoundColumn>() == nullptr && e.get_if<Expr::InputRef>() == nullptr) {
      return WalkAction::Continue;
    }
    found = true;
    return WalkAction::Stop;
  });
  return found;
}

std::expected<void, SqlError> check_storable_exprs(const TableSchema& schema) {
  std::vector<const Expr*> exprs;
  for (const ColumnDef& c : schema.columns()) {
    for (const ExprPtr& e : {c.default_expr, c.check_expr, c.generated_expr}) {
      if (e) exprs.push_back(e.get());
    }
  }
  for (const StoredCheckConstraint& check : schema.check_constraints) {
    if (check.expr) exprs.push_back(check.expr.get());
  }
  for (const IndexDef& index : schema.indexes) {
    if (index.predicate_expr) exprs.push_back(index.predicate_expr.get());
    for (const IndexKey& key : index.keys) {
      if (const auto* e = std::get_if<IndexKeyExpression>(&key); e != nullptr && e->expr) exprs.push_back(e->expr.get());
    }
  }
  for (const Expr* e : exprs) {
    if (holds_runtime_binding(*e)) {
      return std::unexpected(invalid("runtime-bound columns cannot be stored in schema definitions"));
    }
  }
  return {};
}

std::expected<void, SqlError> write_u16_list(CatalogValueWriter& w, std::span<const std::uint16_t> list) {
  ROZ_CV_CHECK(w.count16(list.size()));
  for (std::uint16_t v : list) w.u16(v);
  return {};
}

std::uint8_t stored_kind(IndexKind kind) {
  switch (kind.tag()) {
    case IndexKind::kGinTag: return kStoredGin;
    case IndexKind::kFtsTag: return kStoredFts;
    case IndexKind::kAnnTag: return kStoredAnn;
    default: return kStoredBTree;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SqlError> encode_table_schema(const TableSchema& schema) {
  ROZ_CV_CHECK(check_storable_exprs(schema));
  ROZ_CV_CHECK(schema.validate_layout());
  const auto& columns = schema.columns();
  const bool read_anew = std::any_of(schema.indexes.begin(), schema.indexes.end(), [&](const IndexDef& index) {
    return index_reads_untyped_text_anew(schema, index);
  });
  CatalogValueWriter w;
  w.u8(read_anew ? kSchemaFormatVersion : kUntypedReadingFormatVersion - 1);
  ROZ_CV_CHECK(w.str16(schema.name));
  ROZ_CV_CHECK(w.count16(columns.size()));
  for (const ColumnDef& c : columns) {
    ROZ_CV_CHECK(w.str16(c.name));
    w.u8(value_tag(c.data_type.kind));
    if (c.data_type.kind == ValueKind::Vector) w.u16(c.data_type.dim);
    w.u8(c.nullable ? 1 : 0);
    w.u16(c.position);
  }
  ROZ_CV_CHECK(write_u16_list(w, schema.primary_key()));
  ROZ_CV_CHECK(w.count16(schema.indexes.size()));
  for (const IndexDef& index : schema.indexes) {
    ROZ_CV_CHECK(w.str16(index.name));
    ROZ_CV_CHECK(w.count16(index.keys.size()));
    for (const IndexKey& key : index.keys) {
      const auto* column = std::get_if<IndexKeyColumn>(&key);
      w.u16(column != nullptr ? column->position : kExpressionKeySlot);
    }
    w.u8(index.unique ? 1 : 0);
  }
  for (const ColumnDef& c : columns) {
    w.u8(static_cast<std::uint8_t>((c.default_sql ? 1 : 0) | (c.check_sql ? 2 : 0)));
    if (c.default_sql) ROZ_CV_CHECK(w.str16(*c.default_sql));
    if (c.check_sql) {
      ROZ_CV_CHECK(w.str16(*c.check_sql));
      ROZ_CV_CHECK(w.opt_str16(c.check_name));
    }
  }
  ROZ_CV_CHECK(w.count16(schema.check_constraints.size()));
  for (const StoredCheckConstraint& check : schema.check_constraints) {
    ROZ_CV_CHECK(w.opt_str16(check.name));
    ROZ_CV_CHECK(w.str16(check.sql));
  }
  ROZ_CV_CHECK(w.count16(schema.foreign_keys.size()));
  for (const ForeignKeyConstraint& fk : schema.foreign_keys) {
    ROZ_CV_CHECK(w.opt_str16(fk.name));
    ROZ_CV_CHECK(write_u16_list(w, fk.columns));
    ROZ_CV_CHECK(w.str16(fk.foreign_table));
    ROZ_CV_CHECK(w.count16(fk.referred_columns.size()));
    for (const std::string& name : fk.referred_columns) ROZ_CV_CHECK(w.str16(name));
  }
  ROZ_CV_CHECK(write_u16_list(w, schema.dropped_positions()));
  for (const ColumnDef& c : columns) {
    if (!c.generated_sql) {
      w.u8(0);
      continue;
    }
    w.u8(c.generated_kind == GeneratedKind::Virtual ? 2 : 1);
    ROZ_CV_CHECK(w.str32(*c.generated_sql));
  }
  for (const IndexDef& index : schema.indexes) {
    w.u8(index.predicate_sql ? 1 : 0);
    if (index.predicate_sql) ROZ_CV_CHECK(w.str32(*index.predicate_sql));
  }
  for (const ForeignKeyConstraint& fk : schema.foreign_keys) {
    w.u8(static_cast<std::uint8_t>(fk.on_delete));
    w.u8(static_cast<std::uint8_t>(fk.on_update));
  }
  for (const ForeignKeyConstraint& fk : schema.foreign_keys) {
    w.u8(static_cast<std::uint8_t>((fk.deferrable ? 1 : 0) | (fk.initially_deferred ? 2 : 0)));
  }
  for (const ColumnDef& c : columns) w.u8(static_cast<std::uint8_t>(c.collation));
  for (const IndexDef& index : schema.indexes) {
    ROZ_CV_CHECK(w.count16(index.keys.size()));
    for (const IndexKey& key : index.keys) {
      const auto* column = std::get_if<IndexKeyColumn>(&key);
      w.u8(column != nullptr ? static_cast<std::uint8_t>(column->collation) : 0);
    }
  }
  for (const IndexDef& index : schema.indexes) {
    w.u8(stored_kind(index.kind));
    if (index.kind.is_inverted()) w.u8(index.kind.param());
  }
  w.u8(schema.strict ? 1 : 0);
  for (const IndexDef& index : schema.indexes) {
    const auto expression_keys = std::count_if(index.keys.begin(), index.keys.end(), [](const IndexKey& k) {
      return std::holds_alternative<IndexKeyExpression>(k);
    });
    ROZ_CV_CHECK(w.count16(static_cast<std::size_t>(expression_keys)));
    for (std::size_t i = 0; i < index.keys.size(); ++i) {
      const auto* e = std::get_if<IndexKeyExpression>(&index.keys[i]);
      if (e == nullptr) continue;
      w.u16(static_cast<std::uint16_t>(i));
      ROZ_CV_CHECK(w.str32(e->sql));
    }
  }
  for (const IndexDef& index : schema.indexes) ROZ_CV_CHECK(write_u16_list(w, index.ann_filter_cols));
  return w.take();
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_compared_definition(TableSchema schema) {
  std::erase_if(schema.indexes, [](const IndexDef& index) { return !index.unique && !is_constraint_index(index); });
  return encode_table_schema(schema);
}

namespace {

// The reader of one value: sections in stored order, each read only when
// the value's version has it.
class SchemaReader {
 public:
  SchemaReader(std::span<const std::uint8_t> bytes, std::uint8_t version) : r_(bytes), version_(version) {}

  std::expected<TableSchema, SqlError> read();

 private:
  bool has(std::uint8_t since) const { return version_ >= since; }
  std::size_t reserve_for(std::size_t count, std::size_t entry_bytes) const {
    return std::min<std::size_t>(count, r_.remaining() / entry_bytes);
  }
  std::expected<std::vector<std::uint16_t>, SqlError> u16_list();
  std::expected<ExprPtr, SqlError> parsed(const std::string& sql, const char* what);
  std::expected<void, SqlError> read_columns();
  std::expected<void, SqlError> read_indexes();
  std::expected<void, SqlError> read_column_constraints();
  std::expected<void, SqlError> read_table_checks();
  std::expected<void, SqlError> read_foreign_keys();
  std::expected<void, SqlError> read_generated();
  std::expected<void, SqlError> read_predicates();
  std::expected<void, SqlError> read_fk_actions();
  std::expected<void, SqlError> read_fk_flags();
  std::expected<void, SqlError> read_collations();
  std::expected<void, SqlError> read_index_kinds();
  std::expected<void, SqlError> read_strict();
  std::expected<void, SqlError> read_expression_keys();
  std::expected<void, SqlError> read_ann_filters();

  CatalogValueReader r_;
  std::uint8_t version_;
  std::string name_;
  std::vector<ColumnDef> columns_;
  std::vector<std::uint16_t> primary_key_;
  std::vector<IndexDef> indexes_;
  std::vector<StoredCheckConstraint> checks_;
  std::vector<ForeignKeyConstraint> foreign_keys_;
  std::vector<std::uint16_t> dropped_;
  bool strict_ = false;
};

std::expected<std::vector<std::uint16_t>, SqlError> SchemaReader::u16_list() {
  ROZ_CV_TRY(n, r_.u16());
  std::vector<std::uint16_t> out;
  out.reserve(reserve_for(n, 2));
  for (std::size_t i = 0; i < n; ++i) {
    ROZ_CV_TRY(v, r_.u16());
    out.push_back(v);
  }
  return out;
}

std::expected<ExprPtr, SqlError> SchemaReader::parsed(const std::string& sql, const char* what) {
  auto expr = parse_stored_expr(sql);
  if (!expr) return std::unexpected(SqlError::invalid_value(std::string("cannot parse ") + what + ": " + sql));
  return std::make_shared<const Expr>(std::move(*expr));
}

std::expected<void, SqlError> SchemaReader::read_columns() {
  ROZ_CV_TRY(n, r_.u16());
  columns_.reserve(reserve_for(n, 6));
  for (std::size_t i = 0; i < n; ++i) {
    ColumnDef c;
    ROZ_CV_TRY(name, r_.str16());
    c.name = std::move(name);
    ROZ_CV_TRY(tag, r_.u8());
    const auto kind = tag_kind(tag);
    if (!kind) return std::unexpected(invalid("unknown data type tag"));
    c.data_type = *kind;
    if (*kind == ValueKind::Vector) {
      ROZ_CV_TRY(dim, r_.u16());
      c.data_type = DataType::vector(dim);
    }
    ROZ_CV_TRY(nullable, r_.u8());
    c.nullable = nullable != 0;
    ROZ_CV_TRY(position, r_.u16());
    c.position = position;
    columns_.push_back(std::move(c));
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_indexes() {
  ROZ_CV_TRY(n, r_.u16());
  indexes_.reserve(reserve_for(n, 5));
  for (std::size_t i = 0; i < n; ++i) {
    IndexDef index;
    ROZ_CV_TRY(name, r_.str16());
    index.name = std::move(name);
    ROZ_CV_TRY(positions, u16_list());
    index.keys.reserve(positions.size());
    // An expression key's 0xFFFF is replaced by its text in section 17.
    for (std::uint16_t p : positions) index.keys.emplace_back(IndexKeyColumn{p});
    ROZ_CV_TRY(unique, r_.u8());
    index.unique = unique != 0;
    indexes_.push_back(std::move(index));
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_column_constraints() {
  for (ColumnDef& c : columns_) {
    ROZ_CV_TRY(flags, r_.u8());
    if ((flags & 1) != 0) {
      ROZ_CV_TRY(sql, r_.str16());
      ROZ_CV_TRY(expr, parsed(sql, "DEFAULT expression"));
      c.default_expr = std::move(expr);
      c.default_sql = std::move(sql);
    }
    if ((flags & 2) != 0) {
      ROZ_CV_TRY(sql, r_.str16());
      ROZ_CV_TRY(expr, parsed(sql, "CHECK expression"));
      c.check_expr = std::move(expr);
      c.check_sql = std::move(sql);
      ROZ_CV_TRY(name, r_.opt_str16());
      c.check_name = std::move(name);
    }
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_table_checks() {
  ROZ_CV_TRY(n, r_.u16());
  checks_.reserve(reserve_for(n, 4));
  for (std::size_t i = 0; i < n; ++i) {
    StoredCheckConstraint check;
    ROZ_CV_TRY(name, r_.opt_str16());
    check.name = std::move(name);
    ROZ_CV_TRY(sql, r_.str16());
    ROZ_CV_TRY(expr, parsed(sql, "CHECK expression"));
    check.expr = std::move(expr);
    check.sql = std::move(sql);
    checks_.push_back(std::move(check));
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_foreign_keys() {
  ROZ_CV_TRY(n, r_.u16());
  foreign_keys_.reserve(reserve_for(n, 8));
  for (std::size_t i = 0; i < n; ++i) {
    ForeignKeyConstraint fk;
    ROZ_CV_TRY(name, r_.opt_str16());
    fk.name = std::move(name);
    ROZ_CV_TRY(columns, u16_list());
    fk.columns = std::move(columns);
    ROZ_CV_TRY(parent, r_.str16());
    fk.foreign_table = std::move(parent);
    ROZ_CV_TRY(referred, r_.u16());
    fk.referred_columns.reserve(reserve_for(referred, 2));
    for (std::size_t k = 0; k < referred; ++k) {
      ROZ_CV_TRY(column, r_.str16());
      fk.referred_columns.push_back(std::move(column));
    }
    foreign_keys_.push_back(std::move(fk));
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_generated() {
  for (ColumnDef& c : columns_) {
    ROZ_CV_TRY(tag, r_.u8());
    if (tag == 0) continue;
    if (tag > 2) return std::unexpected(invalid("unknown GENERATED kind tag"));
    ROZ_CV_TRY(sql, r_.str32());
    ROZ_CV_TRY(expr, parsed(sql, "GENERATED expression"));
    c.generated_expr = std::move(expr);
    c.generated_sql = std::move(sql);
    c.generated_kind = tag == 2 ? GeneratedKind::Virtual : GeneratedKind::Stored;
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_predicates() {
  for (IndexDef& index : indexes_) {
    ROZ_CV_TRY(flag, r_.u8());
    if (flag != 1) continue;
    ROZ_CV_TRY(sql, r_.str32());
    ROZ_CV_TRY(expr, parsed(sql, "partial-index predicate"));
    index.predicate_expr = std::move(expr);
    index.predicate_sql = std::move(sql);
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_fk_actions() {
  for (ForeignKeyConstraint& fk : foreign_keys_) {
    ROZ_CV_TRY(on_delete, r_.u8());
    if (on_delete > 4) return std::unexpected(invalid("unknown FK on_delete tag"));
    ROZ_CV_TRY(on_update, r_.u8());
    if (on_update > 4) return std::unexpected(invalid("unknown FK on_update tag"));
    fk.on_delete = static_cast<ForeignKeyAction>(on_delete);
    fk.on_update = static_cast<ForeignKeyAction>(on_update);
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_fk_flags() {
  for (ForeignKeyConstraint& fk : foreign_keys_) {
    ROZ_CV_TRY(flags, r_.u8());
    fk.deferrable = (flags & 1) != 0;
    fk.initially_deferred = (flags & 2) != 0;
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_collations() {
  for (ColumnDef& c : columns_) {
    ROZ_CV_TRY(byte, r_.u8());
    const auto collation = collation_from_byte(byte);
    if (!collation) return std::unexpected(invalid("unknown collation tag"));
    c.collation = *collation;
  }
  for (IndexDef& index : indexes_) {
    ROZ_CV_TRY(n, r_.u16());
    for (std::size_t i = 0; i < n; ++i) {
      ROZ_CV_TRY(byte, r_.u8());
      const auto collation = collation_from_byte(byte);
      if (!collation) return std::unexpected(invalid("unknown collation tag"));
      if (i >= index.keys.size()) continue;
      if (auto* column = std::get_if<IndexKeyColumn>(&index.keys[i])) column->collation = *collation;
    }
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_index_kinds() {
  for (IndexDef& index : indexes_) {
    ROZ_CV_TRY(kind, r_.u8());
    if (kind > kStoredAnn) return std::unexpected(invalid("unknown IndexKind tag"));
    if (kind == kStoredBTree) {
      index.kind = IndexKind::btree();
      continue;
    }
    auto param = r_.u8();
    if (!param) {
      if (kind == kStoredGin) return std::unexpected(invalid("GIN index missing opclass tag"));
      if (kind == kStoredFts) return std::unexpected(invalid("FTS index missing config_id"));
      return std::unexpected(invalid("ANN index missing metric tag"));
    }
    if (kind == kStoredGin) {
      if (*param > 1) return std::unexpected(invalid("unknown GIN opclass tag"));
      index.kind = IndexKind::gin(static_cast<GinOpClass>(*param));
    } else if (kind == kStoredFts) {
      index.kind = IndexKind::fts(*param);
    } else {
      if (*param > 2) return std::unexpected(invalid("unknown ANN metric tag"));
      index.kind = IndexKind::ann(static_cast<AnnMetric>(*param));
    }
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_strict() {
  if (!has(7)) return {};
  if (version_ < 14 && r_.remaining() == 0) return {};
  ROZ_CV_TRY(strict, r_.u8());
  strict_ = strict == 1;
  return {};
}

std::expected<void, SqlError> SchemaReader::read_expression_keys() {
  for (IndexDef& index : indexes_) {
    ROZ_CV_TRY(n, r_.u16());
    for (std::size_t i = 0; i < n; ++i) {
      if (r_.remaining() < 6) return std::unexpected(invalid("truncated index expression key"));
      ROZ_CV_TRY(key_index, r_.u16());
      ROZ_CV_TRY(length, r_.u32());
      ROZ_CV_TRY(sql, r_.text(length, invalid("truncated expression-key SQL")));
      ROZ_CV_TRY(expr, parsed(sql, "index expression"));
      if (key_index >= index.keys.size()) continue;
      index.keys[key_index] = IndexKeyExpression{std::move(expr), std::move(sql)};
    }
  }
  return {};
}

std::expected<void, SqlError> SchemaReader::read_ann_filters() {
  for (IndexDef& index : indexes_) {
    ROZ_CV_TRY(n, r_.u16());
    index.ann_filter_cols.reserve(reserve_for(n, 2));
    for (std::size_t i = 0; i < n; ++i) {
      if (r_.remaining() < 2) return std::unexpected(invalid("truncated ANN filter columns"));
      ROZ_CV_TRY(position, r_.u16());
      index.ann_filter_cols.push_back(position);
    }
  }
  return {};
}

std::expected<TableSchema, SqlError> SchemaReader::read() {
  ROZ_CV_CHECK(r_.u8());  // the version, already checked
  ROZ_CV_TRY(name, r_.str16());
  name_ = std::move(name);
  ROZ_CV_CHECK(read_columns());
  ROZ_CV_TRY(primary_key, u16_list());
  primary_key_ = std::move(primary_key);
  if (has(2)) ROZ_CV_CHECK(read_indexes());
  if (has(3)) {
    ROZ_CV_CHECK(read_column_constraints());
    ROZ_CV_CHECK(read_table_checks());
    ROZ_CV_CHECK(read_foreign_keys());
  }
  if (has(4)) {
    ROZ_CV_TRY(dropped, u16_list());
    dropped_ = std::move(dropped);
  }
  if (has(5)) ROZ_CV_CHECK(read_generated());
  if (has(6)) {
    ROZ_CV_CHECK(read_predicates());
    ROZ_CV_CHECK(read_fk_actions());
  }
  if (has(11)) ROZ_CV_CHECK(read_fk_flags());
  if (has(7)) ROZ_CV_CHECK(read_collations());
  if (has(9)) ROZ_CV_CHECK(read_index_kinds());
  ROZ_CV_CHECK(read_strict());
  if (!indexes_.empty()) {
    if (has(12)) ROZ_CV_CHECK(read_expression_keys());
    if (has(14)) ROZ_CV_CHECK(read_ann_filters());
  }
  ROZ_CV_TRY(schema, TableSchema::create(std::move(name_), std::move(columns_), std::move(primary_key_),
                                         std::move(indexes_), std::move(checks_), std::move(foreign_keys_),
                                         std::move(dropped_)));
  ROZ_CV_CHECK(schema.validate_layout());
  schema.strict = strict_;
  return schema;
}

}  // namespace

bool predates_untyped_reading(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes[0] < kUntypedReadingFormatVersion;
}

std::expected<TableSchema, SqlError> decode_table_schema(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] < 1 || bytes[0] > kSchemaFormatVersion) {
    return std::unexpected(invalid("invalid schema version"));
  }
  if (bytes.size() < 3) return std::unexpected(truncated_schema_metadata());
  return SchemaReader(bytes, bytes[0]).read();
}

}  // namespace roz::sql
