#include "sql/schema/index_key_plan.h"

#include <algorithm>
#include <string>

#include "sql/convert/convert_support.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"

namespace roz::sql {

namespace {

bool cancelled(const json::CancelFlag* cancel) { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }

SqlError outside_row(std::size_t position) {
  return SqlError::internal_fault("index key plan: column " + std::to_string(position) + " is outside the row");
}

void append_key_part(const Value& value, Collation collation, std::vector<std::uint8_t>& out) {
  if (collation == Collation::Binary) {
    encode_key_value(value, out);
  } else {
    encode_key_value_normalized(value, static_cast<std::uint8_t>(collation), out);
  }
}

void append_primary_key(std::span<const Value> primary_key_values, std::vector<std::uint8_t>& out) {
  for (const Value& v : primary_key_values) encode_key_value(v, out);
}

bool all_column_keys(const IndexDef& index) {
  return std::all_of(index.keys.begin(), index.keys.end(),
                     [](const IndexKey& k) { return std::holds_alternative<IndexKeyColumn>(k); });
}

bool accepts_inverted_type(std::uint8_t tag, ValueKind kind) {
  switch (tag) {
    case IndexKind::kGinTag: return kind == ValueKind::Json || kind == ValueKind::Jsonb;
    case IndexKind::kFtsTag: return kind == ValueKind::Text || kind == ValueKind::TsVector;
    default: return kind == ValueKind::Vector;
  }
}

std::string inverted_type_message(std::uint8_t tag, const DataType& type) {
  switch (tag) {
    case IndexKind::kGinTag: return "GIN index requires a JSON or JSONB column";
    case IndexKind::kFtsTag: return "FTS index requires a TEXT or TSVECTOR column, got " + type.to_string();
    default: return "ANN index requires a VECTOR column, got " + type.to_string();
  }
}

}  // namespace

std::expected<IndexKeyPlan, SqlError> IndexKeyPlan::compile(const TableSchema& table, const IndexDef& index,
                                                            const json::CancelFlag* cancel) {
  if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  const auto& columns = table.columns();
  std::optional<std::size_t> kind_column;
  if (index.kind.is_inverted()) {
    const auto* key = index.keys.size() == 1 ? std::get_if<IndexKeyColumn>(&index.keys[0]) : nullptr;
    if (key == nullptr) return std::unexpected(SqlError::unsupported("inverted index requires exactly one column key"));
    if (key->position >= columns.size()) return std::unexpected(outside_row(key->position));
    const DataType& type = columns[key->position].data_type;
    if (!accepts_inverted_type(index.kind.tag(), type.kind)) {
      return std::unexpected(SqlError::unsupported(inverted_type_message(index.kind.tag(), type)));
    }
    if (index.unique) return std::unexpected(SqlError::unsupported("UNIQUE not supported on inverted indexes"));
    kind_column = key->position;
  }

  std::vector<std::size_t> needed(table.key_positions().begin(), table.key_positions().end());
  for (const IndexKey& key : index.keys) {
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      needed.push_back(column->position);
    } else if (const auto& e = std::get<IndexKeyExpression>(key); e.expr) {
      auto read = referenced_columns_sorted(*e.expr, columns);
      needed.insert(needed.end(), read.begin(), read.end());
    }
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());

  if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  ROZ_CV_TRY(key_decode, RowDecodePlan::create(table, needed));
  IndexKeyPlan plan{std::move(key_decode)};
  if (index.predicate_expr) {
    const auto read = referenced_columns_sorted(*index.predicate_expr, columns);
    if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
    ROZ_CV_TRY(predicate_decode, RowDecodePlan::create(table, read));
    plan.key_decode.exclude_columns(predicate_decode.needed);
    plan.predicate_decode = std::move(predicate_decode);
  }
  plan.resolver = table.resolver();
  plan.kind_column = kind_column;
  plan.kind = index.kind;
  plan.table = &table;
  plan.index = &index;
  plan.primary_key_positions = table.key_positions();
  plan.cancel = cancel;
  return plan;
}

std::expected<void, SqlError> IndexKeyPlan::collect_row_entries(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> value, Row& row,
                                                                std::vector<Value>& primary_key_buffer,
                                                                FtsIndexInput& sink) const {
  if (cancelled(cancel)) return std::unexpected(SqlError::interrupted());
  if (predicate_decode) {
    ROZ_CV_CHECK(predicate_decode->decode_row(key, value, row, cancel));
    ROZ_CV_TRY(admitted, predicate_matches(index->predicate_expr.get(), row, *resolver, cancel));
    if (!admitted) return {};
  }
  ROZ_CV_CHECK(key_decode.decode_row(key, value, row, cancel));
  primary_key_buffer.clear();
  for (std::size_t position : primary_key_positions) {
    if (position >= row.size()) return std::unexpected(outside_row(position));
    primary_key_buffer.push_back(row[position]);
  }
  if (!kind_column) {
    PreparedIndexEntry entry;
    ROZ_CV_CHECK(encode_key(*index, row, primary_key_buffer, *table, entry.key, cancel));
    entry.value = encode_value(*index, row, primary_key_buffer);
    sink.prepared.push_back(std::move(entry));
    return {};
  }
  if (*kind_column >= row.size()) return std::unexpected(outside_row(*kind_column));
  Value& column = row[*kind_column];
  if (column.is_null()) return {};
  sink.column_values.push_back({encode_key_values(primary_key_buffer), std::move(column)});
  return {};
}

std::expected<bool, SqlError> IndexKeyPlan::predicate_matches(const Expr* predicate, std::span<const Value> row,
                                                              const ColumnResolver& resolver,
                                                              const json::CancelFlag* cancel) {
  if (predicate == nullptr) return true;
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  context.cancel = cancel;
  ROZ_CV_TRY(v, evaluate(*predicate, context));
  switch (v.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Boolean: return v.as_boolean();
    case ValueKind::Integer: return v.as_integer() != 0;
    default: return true;
  }
}

std::expected<std::vector<Value>, SqlError> index_key_values(const IndexDef& index, std::span<const Value> row,
                                                             const TableSchema& table, const json::CancelFlag* cancel) {
  std::vector<Value> out;
  out.reserve(index.keys.size());
  std::shared_ptr<const ColumnResolver> resolver;
  for (const IndexKey& key : index.keys) {
    if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
      if (column->position >= row.size()) return std::unexpected(outside_row(column->position));
      out.push_back(row[column->position]);
      continue;
    }
    const auto& e = std::get<IndexKeyExpression>(key);
    if (!e.expr) return std::unexpected(SqlError::internal_fault("index key plan: expression key without its tree"));
    if (!resolver) resolver = table.resolver();
    EvalContext context;
    context.resolver = resolver.get();
    context.row = row;
    context.cancel = cancel;
    ROZ_CV_TRY(v, evaluate(*e.expr, context));
    out.push_back(std::move(v));
  }
  return out;
}

std::expected<bool, SqlError> IndexKeyPlan::encode_key(const IndexDef& index, std::span<const Value> row,
                                                       std::span<const Value> primary_key_values,
                                                       const TableSchema& table, std::vector<std::uint8_t>& out,
                                                       const json::CancelFlag* cancel) {
  out.clear();
  bool has_null = false;
  if (all_column_keys(index)) {
    for (const IndexKey& key : index.keys) {
      const auto& column = std::get<IndexKeyColumn>(key);
      if (column.position >= row.size()) return std::unexpected(outside_row(column.position));
      const Value& v = row[column.position];
      if (index.unique && v.is_null()) has_null = true;
      append_key_part(v, column.collation, out);
    }
  } else {
    ROZ_CV_TRY(values, index_key_values(index, row, table, cancel));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (index.unique && values[i].is_null()) has_null = true;
      const auto* column = std::get_if<IndexKeyColumn>(&index.keys[i]);
      append_key_part(values[i], column != nullptr ? column->collation : Collation::Binary, out);
    }
  }
  if (!index.unique || has_null) append_primary_key(primary_key_values, out);
  return has_null;
}

std::vector<std::uint8_t> IndexKeyPlan::encode_value(const IndexDef& index, std::span<const Value> row,
                                                     std::span<const Value> primary_key_values) {
  std::vector<std::uint8_t> out;
  if (!index.unique) return out;
  for (const IndexKey& key : index.keys) {
    const auto* column = std::get_if<IndexKeyColumn>(&key);
    if (column != nullptr && (column->position >= row.size() || row[column->position].is_null())) return out;
  }
  append_primary_key(primary_key_values, out);
  return out;
}

std::vector<std::uint8_t> encode_key_values(std::span<const Value> values) {
  std::vector<std::uint8_t> out;
  append_primary_key(values, out);
  return out;
}

}  // namespace roz::sql
