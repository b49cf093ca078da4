#include "sql/eval/decode_plan.h"

#include <algorithm>
#include <unordered_set>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/column_references.h"
#include "sql/eval/evaluator.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

std::optional<std::size_t> pattern_column(const Expr& e, const TableSchema& table) {
  std::string_view name;
  if (const auto* c = e.get_if<Expr::Column>()) {
    name = c->name;
  } else if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    name = q->column;
  } else {
    return std::nullopt;
  }
  if (auto p = table.find_column(name)) return *p;
  return std::nullopt;
}

std::optional<std::int64_t> integer_literal(const Expr& e) {
  const auto* literal = e.get_if<Expr::Literal>();
  if (literal == nullptr || literal->value.kind() != ValueKind::Integer) return std::nullopt;
  return literal->value.as_integer();
}

// column * k or k * column.
std::optional<ColumnExprPattern> scaled(const Expr& e, const TableSchema& table) {
  const auto* mul = e.get_if<Expr::BinaryOp>();
  if (mul == nullptr || mul->op != BinOp::Mul) return std::nullopt;
  auto make = [](std::size_t column, std::int64_t k) {
    return ColumnExprPattern{ColumnExprPattern::Kind::Scaled, column, 0, k, 0};
  };
  auto column = pattern_column(*mul->left, table);
  auto k = integer_literal(*mul->right);
  if (column && k) return make(*column, *k);
  k = integer_literal(*mul->left);
  column = pattern_column(*mul->right, table);
  if (k && column) return make(*column, *k);
  return std::nullopt;
}

std::optional<std::size_t> referenced_position(const Expr& e, std::span<const ColumnDef> columns) {
  auto find = [&](auto&& matches) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (matches(std::string_view(columns[i].name))) return i;
    }
    return std::nullopt;
  };
  if (const auto* c = e.get_if<Expr::Column>()) {
    const std::string_view name = c->name;
    return find([name](std::string_view full) {
      return full == name || (full.size() > name.size() && full.ends_with(name) &&
                              full[full.size() - name.size() - 1] == '.');
    });
  }
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    const std::string qualified = q->table + "." + q->column;
    if (auto p = find([&](std::string_view full) { return full == qualified; })) return p;
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name != q->column) continue;
      if (only) return std::nullopt;
      only = i;
    }
    return only;
  }
  return std::nullopt;
}

std::expected<void, SqlError> check_cancel(const json::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  return {};
}

bool contains_sorted(std::span<const std::size_t> sorted, std::size_t position) {
  return std::binary_search(sorted.begin(), sorted.end(), position);
}

}  // namespace

ColumnExprPattern match_column_expr_pattern(const Expr& expr, const TableSchema& table) {
  const auto* op = expr.get_if<Expr::BinaryOp>();
  if (op == nullptr) return {};
  if (op->op == BinOp::Mul) return scaled(expr, table).value_or(ColumnExprPattern{});
  if (op->op != BinOp::Add) return {};
  auto a = pattern_column(*op->left, table);
  auto b = pattern_column(*op->right, table);
  if (a && b) return ColumnExprPattern{ColumnExprPattern::Kind::Sum, *a, *b, 0, 0};
  auto product = scaled(*op->left, table);
  auto c = integer_literal(*op->right);
  if (product && c) {
    product->addend = *c;
    return *product;
  }
  return {};
}

std::vector<std::size_t> referenced_columns_sorted(const Expr& expr, std::span<const ColumnDef> columns) {
  std::vector<std::size_t> out;
  for_each_column_reference(expr, [&](const Expr& e) {
    if (auto p = referenced_position(e, columns)) out.push_back(*p);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<RowDecodePlan, SqlError> RowDecodePlan::create(const TableSchema& table,
                                                            std::span<const std::size_t> wanted) {
  const auto& columns = table.columns();
  for (std::size_t position : wanted) {
    if (position >= columns.size()) {
      return std::unexpected(SqlError::internal_fault("RowDecodePlan: wanted column " + std::to_string(position) +
                                                      " is outside the table"));
    }
  }
  RowDecodePlan plan;
  plan.needed.assign(wanted.begin(), wanted.end());
  if (table.has_virtual_columns()) {
    std::unordered_set<std::uint64_t> marked(wanted.begin(), wanted.end());
    for (std::size_t i = 0; i < plan.needed.size(); ++i) {
      const ColumnDef& column = columns[plan.needed[i]];
      if (column.generated_kind != GeneratedKind::Virtual) continue;
      if (column.generated_expr == nullptr) {
        return std::unexpected(SqlError::internal_fault("RowDecodePlan: VIRTUAL column without its expression"));
      }
      for (std::size_t input : referenced_columns_sorted(*column.generated_expr, columns)) {
        if (marked.insert(input).second) plan.needed.push_back(input);
      }
    }
  }
  std::sort(plan.needed.begin(), plan.needed.end());
  plan.needed.erase(std::unique(plan.needed.begin(), plan.needed.end()), plan.needed.end());

  const auto& key = table.key_positions();
  const auto& value_columns = table.value_columns();
  const auto& slots = table.value_column_slots();
  auto key_part_of = [&](std::size_t position) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < key.size(); ++k) {
      if (key[k] == position) return k;
    }
    return std::nullopt;
  };
  auto slot_of = [&](std::size_t position) -> std::optional<std::uint16_t> {
    auto it = std::lower_bound(value_columns.begin(), value_columns.end(), position);
    if (it == value_columns.end() || *it != position) return std::nullopt;
    return slots[static_cast<std::size_t>(it - value_columns.begin())];
  };
  std::vector<std::pair<std::uint16_t, std::size_t>> stored;
  for (std::size_t position : plan.needed) {
    if (auto k = key_part_of(position)) {
      plan.key_parts.push_back({*k, position});
    } else if (auto slot = slot_of(position)) {
      stored.emplace_back(*slot, position);
    }
  }
  std::sort(stored.begin(), stored.end());
  for (auto [slot, position] : stored) {
    plan.value_slots.push_back(slot);
    plan.value_positions.push_back(position);
  }
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (!contains_sorted(plan.needed, key[k])) plan.skipped_key_parts.push_back({k, key[k]});
  }
  for (std::size_t i = 0; i < value_columns.size(); ++i) {
    if (contains_sorted(plan.needed, value_columns[i])) continue;
    plan.skipped_slots.push_back(slots[i]);
    plan.skipped_positions.push_back(value_columns[i]);
  }
  auto add_defaults = [&](std::span<const std::uint16_t> slot_list, std::span<const std::size_t> positions,
                          std::vector<SlotDefault>& into) {
    for (std::size_t i = 0; i < slot_list.size(); ++i) {
      const ColumnDef& column = columns[positions[i]];
      if (column.default_expr == nullptr) continue;
      into.push_back({slot_list[i], positions[i], column.default_expr, column.name, column.data_type, column.nullable});
    }
  };
  add_defaults(plan.value_slots, plan.value_positions, plan.defaults);
  add_defaults(plan.skipped_slots, plan.skipped_positions, plan.skipped_defaults);
  plan.resolver = table.resolver();
  plan.column_count = columns.size();
  plan.key_part_count = key.size();
  plan.strict = table.strict;
  for (std::size_t position : plan.needed) {
    const ColumnDef& column = columns[position];
    if (column.generated_kind != GeneratedKind::Virtual) continue;
    plan.virtual_columns.push_back({position, column.data_type, column.nullable,
                                    match_column_expr_pattern(*column.generated_expr, table), column.generated_expr});
  }
  return plan;
}

void RowDecodePlan::exclude_columns(std::span<const std::size_t> excluded) {
  auto gone = [excluded](std::size_t position) { return contains_sorted(excluded, position); };
  std::erase_if(key_parts, [&](const KeyPart& p) { return gone(p.position); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < value_slots.size(); ++i) {
    if (gone(value_positions[i])) continue;
    value_slots[kept] = value_slots[i];
    value_positions[kept] = value_positions[i];
    ++kept;
  }
  value_slots.resize(kept);
  value_positions.resize(kept);
  std::erase_if(defaults, [&](const SlotDefault& d) { return gone(d.position); });
  std::erase_if(virtual_columns, [&](const VirtualColumn& v) { return gone(v.position); });
  std::erase_if(needed, gone);
}

std::expected<void, SqlError> RowDecodePlan::decode_row(std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> value, Row& row,
                                                        const json::CancelFlag* cancel) const {
  if (row.size() == column_count) {
    // Every needed position is written below unless the row predates one
    // of the stored columns: only then can an earlier row's value remain.
    auto header = read_row_header(value);
    if (!header || (!value_slots.empty() && value_slots.back() >= header->column_count)) {
      for (std::size_t position : needed) row[position] = Value::null();
    }
  } else {
    row.assign(column_count, Value::null());
  }
  return decode_row_with_plan(*this, key, value, row, cancel);
}

std::expected<void, SqlError> decode_row_with_plan(const RowDecodePlan& plan, std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> value, std::span<Value> out,
                                                   const json::CancelFlag* cancel) {
  if (plan.key_parts.size() == 1 && plan.key_part_count == 1) {
    auto decoded = decode_key_value(key);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out[plan.key_parts.front().position] = std::move(decoded->value);
  } else if (!plan.key_parts.empty()) {
    auto values = decode_key_values(key, plan.key_part_count);
    if (!values) return std::unexpected(std::move(values.error()));
    for (const KeyPart& part : plan.key_parts) out[part.position] = std::move((*values)[part.key_index]);
  }
  if (!plan.value_slots.empty()) {
    if (auto ok = decode_row_columns(value, plan.value_slots, plan.value_positions, out); !ok) return ok;
  }
  if (!plan.defaults.empty()) {
    auto header = read_row_header(value);
    if (!header) return std::unexpected(std::move(header.error()));
    for (const SlotDefault& d : plan.defaults) {
      if (d.slot < header->column_count) continue;
      auto v = eval_column_default(*d.default_expr, d.data_type, d.nullable, d.name, plan.strict, cancel);
      if (!v) return std::unexpected(std::move(v.error()));
      out[d.position] = std::move(*v);
    }
  }
  for (const VirtualColumn& column : plan.virtual_columns) {
    auto v = eval_compiled_generated(column.pattern, *column.generated_expr, out, *plan.resolver, cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    auto fitted = fit_virtual_value(std::move(*v), column.position, column.data_type, column.nullable, plan.strict);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    out[column.position] = std::move(*fitted);
  }
  return {};
}

std::expected<Value, SqlError> fit_virtual_value(Value value, std::size_t position, DataType type, bool nullable,
                                                 bool strict) {
  if (value.is_null()) {
    if (nullable) return value;
    return std::unexpected(SqlError::invalid_value("VIRTUAL generated column at position " + std::to_string(position) +
                                                   " produced NULL but is NOT NULL"));
  }
  return coerce_to_column_type(std::move(value), type, strict);
}

std::expected<Value, SqlError> evaluate_standalone(const Expr& expr, const json::CancelFlag* cancel) {
  EvalContext context;
  context.cancel = cancel;
  return evaluate(expr, context);
}

std::expected<Value, SqlError> eval_column_default(const Expr& expr, DataType type, bool nullable,
                                                   std::string_view name, bool strict,
                                                   const json::CancelFlag* cancel) {
  auto v = evaluate_standalone(expr, cancel);
  if (!v) return v;
  auto coerced = coerce_to_column_type(std::move(*v), type, strict);
  if (!coerced) return coerced;
  if (auto ok = check_cancel(cancel); !ok) return std::unexpected(std::move(ok.error()));
  if (coerced->is_null() && !nullable) return std::unexpected(SqlError::not_null_violation(std::string(name)));
  return coerced;
}

std::expected<Value, SqlError> eval_compiled_generated(const ColumnExprPattern& pattern, const Expr& expr,
                                                       std::span<const Value> row, const ColumnResolver& resolver,
                                                       const json::CancelFlag* cancel) {
  auto integer_at = [&row](std::size_t position) -> const Value* {
    if (position < row.size() && row[position].kind() == ValueKind::Integer) return &row[position];
    return nullptr;
  };
  if (pattern.kind == ColumnExprPattern::Kind::Scaled) {
    if (const Value* v = integer_at(pattern.column)) {
      std::int64_t product = 0;
      std::int64_t sum = 0;
      if (__builtin_mul_overflow(v->as_integer(), pattern.multiplier, &product) ||
          __builtin_add_overflow(product, pattern.addend, &sum)) {
        return std::unexpected(SqlError::integer_overflow());
      }
      return Value::integer(sum);
    }
  } else if (pattern.kind == ColumnExprPattern::Kind::Sum) {
    const Value* a = integer_at(pattern.column);
    const Value* b = integer_at(pattern.other);
    if (a != nullptr && b != nullptr) {
      std::int64_t sum = 0;
      if (__builtin_add_overflow(a->as_integer(), b->as_integer(), &sum)) {
        return std::unexpected(SqlError::integer_overflow());
      }
      return Value::integer(sum);
    }
  }
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  context.cancel = cancel;
  return evaluate(expr, context);
}

bool refresh_compare_stored_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                RefreshCompareContext& context) {
  auto fail = [&context](SqlError error) {
    context.error = std::move(error);
    return false;
  };
  std::optional<Value> key_value;
  if (!key.empty() && key.front() == kTagInteger) {
    if (auto n = decode_key_integer(key.subspan(1))) key_value = Value::integer(n->value);
  }
  if (!key_value) {
    auto decoded = decode_key_value(key);
    if (!decoded) return fail(std::move(decoded.error()));
    key_value = std::move(decoded->value);
  }
  auto stored_columns = decode_full_row(value);
  if (!stored_columns) return fail(std::move(stored_columns.error()));
  Row stored;
  stored.reserve(stored_columns->size() + 1);
  stored.push_back(std::move(*key_value));
  for (Value& v : *stored_columns) stored.push_back(std::move(v));

  std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
  std::optional<Row> fresh;
  if (auto it = context.fresh_rows.find(key_bytes); it != context.fresh_rows.end()) {
    fresh = std::move(it->second);
    context.fresh_rows.erase(it);
  }
  if (fresh && fresh->size() == stored.size() &&
      std::equal(stored.begin(), stored.end(), fresh->begin(), [](const Value& a, const Value& b) { return a.eq(b); })) {
    return true;
  }
  context.changes.push_back({std::move(key_bytes), std::move(stored), std::move(fresh)});
  return true;
}

}  // namespace roz::sql
