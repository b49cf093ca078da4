#include "sql/planner/trivial_insert.h"

#include <map>

#include "platform/bytes.h"
#include "platform/per_thread.h"
#include "sql/encoding/key_encoding.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/table_changes.h"
#include "sql/planner/cached_write.h"
#include "sql/planner/plan_analysis.h"
#include "sql/planner/row_template.h"
#include "sql/schema/index_fill.h"
#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

constexpr std::uint64_t kMaxParameterIndex = 255;

// What one VALUES item gives its column.
struct Item {
  std::optional<std::uint8_t> parameter;
  Value literal;
};

// A generated column of the form x * k + c (`sum` false) or x + y.
struct Shape {
  bool sum = false;
  std::size_t x = 0;
  std::size_t y = 0;
  std::int64_t k = 1;
  std::int64_t c = 0;
};

// column * K or K * column.
std::optional<Shape> scaled(const TableSchema& table, const Expr& e) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinOp::Mul) return std::nullopt;
  if (auto x = unqualified_column(table, *b->left); x) {
    if (auto k = integer_literal(*b->right)) return Shape{false, *x, 0, *k, 0};
  }
  if (auto x = unqualified_column(table, *b->right); x) {
    if (auto k = integer_literal(*b->left)) return Shape{false, *x, 0, *k, 0};
  }
  return std::nullopt;
}

std::optional<Shape> shape_of(const TableSchema& table, const Expr& e) {
  if (auto s = scaled(table, e)) return s;
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinOp::Add) return std::nullopt;
  if (auto s = scaled(table, *b->left)) {
    if (auto c = integer_literal(*b->right)) {
      s->c = *c;
      return s;
    }
    return std::nullopt;
  }
  auto x = unqualified_column(table, *b->left);
  auto y = unqualified_column(table, *b->right);
  if (x && y) return Shape{true, *x, *y, 1, 0};
  return std::nullopt;
}

bool has_trigger(const SchemaCache& schema, std::string_view table) {
  const auto found = schema.triggers().find(table);
  return found != schema.triggers().end() && !found->second.empty();
}

// The target columns in statement order; none for an unknown, repeated or
// generated name.
std::optional<std::vector<std::size_t>> target_columns(const TableSchema& table, const InsertStmt& insert) {
  std::vector<std::size_t> targets;
  if (insert.columns.empty()) {
    for (const ColumnDef& c : table.columns()) {
      if (!c.generated_kind) targets.push_back(c.position);
    }
    if (targets.size() != table.columns().size()) return std::nullopt;
    return targets;
  }
  for (const std::string& name : insert.columns) {
    auto position = table.find_column(name);
    if (!position || table.columns()[*position].generated_kind) return std::nullopt;
    if (std::find(targets.begin(), targets.end(), *position) != targets.end()) return std::nullopt;
    targets.push_back(*position);
  }
  return targets;
}

bool shape_allows_program(const SchemaCache& schema, const TableSchema& table, const InsertStmt& insert) {
  if (insert.on_conflict || insert.returning || !table.check_constraints.empty() || !table.foreign_keys.empty() ||
      has_trigger(schema, table.name) || has_ann_index(table) || table.has_virtual_columns()) {
    return false;
  }
  if (table.primary_key().size() != 1 || table.columns()[table.primary_key()[0]].data_type.kind != ValueKind::Integer) {
    return false;
  }
  for (const ColumnDef& c : table.columns()) {
    if (c.default_expr || c.check_expr) return false;
  }
  const auto* values = insert.source.get_if<InsertSource::Values>();
  return values != nullptr && values->rows.size() == 1;
}

// The items of the one VALUES row by column; none for an item that is not a
// literal fitting its column or an INTEGER column's parameter.
std::optional<std::map<std::size_t, Item>> values_items(const TableSchema& table, const InsertStmt& insert,
                                                        const std::vector<std::size_t>& targets) {
  const auto& row = insert.source.get_if<InsertSource::Values>()->rows[0];
  if (row.size() != targets.size()) return std::nullopt;
  std::map<std::size_t, Item> items;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const ColumnDef& column = table.columns()[targets[i]];
    if (const auto* literal = row[i].get_if<Expr::Literal>()) {
      if (literal->value.is_null() && !column.nullable) return std::nullopt;
      auto coerced = fit_written_value(row[i], literal->value, column, table.strict);
      if (!coerced) return std::nullopt;
      items[targets[i]] = Item{std::nullopt, std::move(*coerced)};
    } else if (const auto* parameter = row[i].get_if<Expr::Parameter>()) {
      if (parameter->number == 0 || parameter->number - 1 > kMaxParameterIndex) return std::nullopt;
      if (column.data_type.kind != ValueKind::Integer) return std::nullopt;
      items[targets[i]] = Item{static_cast<std::uint8_t>(parameter->number - 1), Value()};
    } else {
      return std::nullopt;
    }
  }
  return items;
}

// The op that computes a generated column from its operands' items.
std::optional<PatchOp> generated_op(const Shape& shape, const std::map<std::size_t, Item>& items,
                                    std::uint32_t offset) {
  auto operand = [&](std::size_t column) -> const Item* {
    auto it = items.find(column);
    if (it == items.end()) return nullptr;
    if (!it->second.parameter && it->second.literal.kind() != ValueKind::Integer) return nullptr;
    return &it->second;
  };
  const Item* x = operand(shape.x);
  if (x == nullptr) return std::nullopt;
  if (!shape.sum) {
    if (x->parameter) return PatchOp{PatchOp::Code::ScaleParam, *x->parameter, 0, offset, shape.k, shape.c};
    std::int64_t v = 0;
    if (__builtin_mul_overflow(x->literal.as_integer(), shape.k, &v) || __builtin_add_overflow(v, shape.c, &v)) {
      return std::nullopt;
    }
    return PatchOp{PatchOp::Code::StoreConstant, 0, 0, offset, v, 0};
  }
  const Item* y = operand(shape.y);
  if (y == nullptr) return std::nullopt;
  if (x->parameter && y->parameter) return PatchOp{PatchOp::Code::AddParams, *x->parameter, *y->parameter, offset, 0, 0};
  if (x->parameter || y->parameter) {
    const Item* p = x->parameter ? x : y;
    const Item* l = x->parameter ? y : x;
    return PatchOp{PatchOp::Code::ScaleParam, *p->parameter, 0, offset, 1, l->literal.as_integer()};
  }
  std::int64_t v = 0;
  if (__builtin_add_overflow(x->literal.as_integer(), y->literal.as_integer(), &v)) return std::nullopt;
  return PatchOp{PatchOp::Code::StoreConstant, 0, 0, offset, v, 0};
}

std::optional<std::int64_t> integer_parameter(std::span<const Value> params, std::uint8_t index) {
  if (index >= params.size() || params[index].kind() != ValueKind::Integer) return std::nullopt;
  return params[index].as_integer();
}

}  // namespace

std::optional<TrivialInsertProgram> compile_trivial_insert(const SchemaCache& schema, const InsertStmt& insert) {
  const std::string name = ascii_lower(insert.table);
  if (schema.get_view(name) != nullptr || schema.get_matview(name) != nullptr ||
      schema.aliases().find(name) != schema.aliases().end()) {
    return std::nullopt;
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr || !shape_allows_program(schema, *table, insert)) return std::nullopt;
  auto targets = target_columns(*table, insert);
  if (!targets) return std::nullopt;
  auto items = values_items(*table, insert, *targets);
  if (!items) return std::nullopt;
  const std::size_t key_column = table->primary_key()[0];
  const auto key_item = items->find(key_column);
  if (key_item == items->end() || !key_item->second.parameter) return std::nullopt;

  // Every column is given, or a stored generated column of a known shape.
  std::map<std::size_t, Shape> shapes;
  for (const ColumnDef& c : table->columns()) {
    if (items->contains(c.position)) continue;
    if (!c.generated_expr || c.data_type.kind != ValueKind::Integer) return std::nullopt;
    auto shape = shape_of(*table, *c.generated_expr);
    if (!shape) return std::nullopt;
    shapes[c.position] = *shape;
  }

  std::vector<TemplateSlot> slots(table->physical_width(), TemplateNull{});
  std::map<std::size_t, std::uint16_t> slot_of;
  const auto& value_columns = table->value_columns();
  for (std::size_t i = 0; i < value_columns.size(); ++i) {
    const std::size_t column = value_columns[i];
    const std::uint16_t slot = table->value_column_slots()[i];
    slot_of[column] = slot;
    const auto item = items->find(column);
    if (item == items->end() || item->second.parameter) {
      slots[slot] = TemplateUnset{};
    } else {
      slots[slot] = item->second.literal;
    }
  }
  auto built = build_row_template(slots);
  if (!built) return std::nullopt;
  std::map<std::uint64_t, std::uint64_t> offset_of_slot;
  for (const TemplatePatch& patch : built->patches) offset_of_slot[patch.slot] = patch.offset;
  auto offset_of = [&](std::size_t column) { return static_cast<std::uint32_t>(offset_of_slot.at(slot_of.at(column))); };

  TrivialInsertProgram program;
  program.table = table->name;
  program.row_template = std::move(built->bytes);
  program.key_param = *key_item->second.parameter;
  for (std::size_t column : *targets) {
    const Item& item = items->at(column);
    if (item.parameter && column != key_column) {
      program.ops.push_back({PatchOp::Code::CopyParam, *item.parameter, 0, offset_of(column), 0, 0});
    }
  }
  for (const auto& [column, shape] : shapes) {
    auto op = generated_op(shape, *items, offset_of(column));
    if (!op) return std::nullopt;
    program.ops.push_back(*op);
  }
  for (const IndexDef& index : table->indexes) {
    if (!index.kind.is_btree() || index.unique || index.predicate_expr) return std::nullopt;
    IndexEntrySpec entry{index_tree_name(table->name, index.name), {}};
    for (const IndexKey& key : index.keys) {
      const auto* column = std::get_if<IndexKeyColumn>(&key);
      if (column == nullptr) return std::nullopt;
      const auto item = items->find(column->position);
      if (item == items->end() || !item->second.parameter) return std::nullopt;
      entry.keys.push_back({*item->second.parameter, static_cast<std::uint8_t>(column->collation)});
    }
    program.index_entries.push_back(std::move(entry));
  }
  program.time_independent = table->indexes.empty() && schema.fk_children(table->name).empty();
  return program;
}

std::expected<std::optional<ExecutionResult>, SqlError> run_trivial_insert(const TrivialInsertProgram& program,
                                                                            txn::WriteTxn& txn, SchemaCache& schema,
                                                                            std::span<const Value> params) {
  const auto key = integer_parameter(params, program.key_param);
  if (!key) return std::optional<ExecutionResult>();
  for (const PatchOp& op : program.ops) {
    if (op.code == PatchOp::Code::StoreConstant) continue;
    if (!integer_parameter(params, op.a)) return std::optional<ExecutionResult>();
    if (op.code == PatchOp::Code::AddParams && !integer_parameter(params, op.b)) {
      return std::optional<ExecutionResult>();
    }
  }
  // The row is built on a buffer kept on the thread: the write copies it
  // into the page.
  thread_local constinit platform::PerThread<std::vector<std::uint8_t>> row_cell;
  std::vector<std::uint8_t>& row = row_cell.get();
  row.assign(program.row_template.begin(), program.row_template.end());
  for (const PatchOp& op : program.ops) {
    std::int64_t v = op.k;
    const std::int64_t a = op.code == PatchOp::Code::StoreConstant ? 0 : params[op.a].as_integer();
    switch (op.code) {
      case PatchOp::Code::CopyParam: v = a; break;
      case PatchOp::Code::StoreConstant: break;
      case PatchOp::Code::AddParams:
        if (__builtin_add_overflow(a, params[op.b].as_integer(), &v)) {
          return std::unexpected(SqlError::integer_overflow());
        }
        break;
      case PatchOp::Code::ScaleParam:
        if (__builtin_mul_overflow(a, op.k, &v) || __builtin_add_overflow(v, op.c, &v)) {
          return std::unexpected(SqlError::integer_overflow());
        }
        break;
    }
    platform::store_le(std::span<std::uint8_t>(row), op.offset, static_cast<std::uint64_t>(v));
  }
  // Only the storage writes below run while the key is held.
  const auto encoded = point_key_bytes(Value::integer(*key));
  if (!encoded) return std::optional<ExecutionResult>();
  const std::span<const std::uint8_t> key_bytes = *encoded;
  auto stored = txn.insert_new(txn::name_bytes(program.table), key_bytes, row);
  if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
  if (!*stored) return std::unexpected(SqlError::duplicate_key());
  std::vector<std::uint8_t> entry;
  for (const IndexEntrySpec& index : program.index_entries) {
    entry.clear();
    for (const auto& [parameter, rule] : index.keys) {
      encode_key_value_normalized(params[parameter], rule, entry);
    }
    entry.insert(entry.end(), key_bytes.begin(), key_bytes.end());
    auto written = txn.insert_new(txn::name_bytes(index.index_table), entry, {});
    if (!written) return std::unexpected(SqlError::storage(std::move(written.error())));
  }
  record_insert(schema, program.table, false, true, true, *key, 1);
  return std::optional<ExecutionResult>(ExecutionResult::rows_affected(1));
}

}  // namespace roz::sql
