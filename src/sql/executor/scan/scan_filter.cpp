#include "sql/executor/scan/scan_filter.h"

#include "platform/bytes.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/binary_ops.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/predicates.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/access_path.h"
#include "sql/schema/stored_row.h"
#include "sql/types/ascii_text.h"
#include "sql/types/cast.h"
#include "sql/types/coerce.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

constexpr std::size_t kMaxCompiledDepth = 64;

BinOp mirrored(BinOp op) {
  switch (op) {
    case BinOp::Lt: return BinOp::Gt;
    case BinOp::Gt: return BinOp::Lt;
    case BinOp::LtEq: return BinOp::GtEq;
    case BinOp::GtEq: return BinOp::LtEq;
    default: return op;
  }
}

// A literal, or a parameter's value now.
std::optional<Value> filter_constant(const Expr& e) {
  if (!e.is<Expr::Literal>() && !e.is<Expr::Parameter>()) return std::nullopt;
  return constant_value(e);
}

// A column an encoded predicate may test: found by name, not VIRTUAL, under
// the binary collation.
std::optional<std::size_t> testable_column(const TableSchema& table, const Expr& e) {
  const auto* column = e.get_if<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  const auto position = table.find_column(column->name);
  if (!position) return std::nullopt;
  const ColumnDef& def = table.columns()[*position];
  if (def.generated_kind == GeneratedKind::Virtual || def.collation != Collation::Binary) return std::nullopt;
  return *position;
}

std::optional<std::size_t> key_position_of(const TableSchema& table, std::size_t column) {
  const auto& key = table.key_positions();
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (key[k] == column) return k;
  }
  return std::nullopt;
}

// Where the predicate finds its column: the key position, or the stored
// slot with the DEFAULT an older row reads. False when the DEFAULT cannot
// be fixed now.
template <class Predicate>
bool place_column(Predicate& p, const TableSchema& table, std::size_t column) {
  p.key_column_count = table.key_positions().size();
  if (auto k = key_position_of(table, column)) {
    p.place = ColumnPlace::PrimaryKey;
    p.key_position = *k;
    return true;
  }
  const auto slot = stored_slot(table, column);
  if (!slot) return false;
  p.place = ColumnPlace::StoredValue;
  p.stored_index = *slot;
  const MissingColumnDefault d = missing_column_default(table.columns()[column], table.strict, nullptr);
  if (d.kind == MissingColumnDefault::Kind::NotCompilable) return false;
  if (d.kind == MissingColumnDefault::Kind::Value) p.default_value = d.value;
  return true;
}

bool arithmetic_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null:
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval: return true;
    default: return false;
  }
}

// The column's value for a key or value predicate: a decoded key value, the
// stored column, or the DEFAULT of a row that predates the column.
struct PredicateColumn {
  std::optional<Value> decoded;  // key value or default
  StoredColumn stored;
};

template <class Predicate>
std::expected<PredicateColumn, SqlError> predicate_column(const Predicate& p, Bytes key, Bytes value) {
  PredicateColumn out;
  if (p.place == ColumnPlace::PrimaryKey) {
    if (p.key_column_count == 1) {
      auto decoded = decode_key_value(key);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      out.decoded = std::move(decoded->value);
    } else {
      auto values = decode_key_values(key, p.key_column_count);
      if (!values) return std::unexpected(std::move(values.error()));
      out.decoded = std::move((*values)[p.key_position]);
    }
    return out;
  }
  auto stored = decode_column(value, p.stored_index);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->state == StoredColumn::State::Missing) {
    out.decoded = p.default_value.value_or(Value::null());
  } else {
    out.stored = std::move(*stored);
  }
  return out;
}

bool between_values(const Value& v, const Value& low, const Value& high) {
  auto order = [](const Value& a, const Value& b) {
    if (a.kind() == ValueKind::Array && b.kind() == ValueKind::Array) return compare_values_semantic(a, b);
    return compare_values(a, b);
  };
  return order(low, v) <= 0 && order(v, high) <= 0;
}

}  // namespace

bool filter_accepts(const Value& result) {
  switch (result.kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Integer: return result.as_integer() != 0;
    case ValueKind::Boolean: return result.as_boolean();
    default: return true;
  }
}

std::expected<bool, SqlError> where_accepts(const Expr& where, const ColumnResolver& resolver,
                                            std::span<const Value> row, const json::CancelFlag* cancel) {
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;
  context.cancel = cancel;
  auto verdict = evaluate(where, context);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return filter_accepts(*verdict);
}

std::optional<std::size_t> stored_slot(const TableSchema& table, std::size_t column) {
  const auto& values = table.value_columns();
  const auto it = std::lower_bound(values.begin(), values.end(), column);
  if (it == values.end() || *it != column) return std::nullopt;
  return table.value_column_slots()[static_cast<std::size_t>(it - values.begin())];
}

std::expected<Value, SqlError> coerce_temporal_constant(const Value& constant, DataType column_type) {
  switch (column_type.kind) {
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval:
      if (constant.kind() == ValueKind::Integer || constant.kind() == ValueKind::Text) {
        auto cast = cast_from_text(constant, column_type);
        if (!cast) return std::unexpected(cast_failure_error(constant, column_type));
        return std::move(*cast);
      }
      return constant;
    default: return constant;
  }
}

std::expected<Value, SqlError> coerce_filter_constant(const Value& constant, bool untyped, DataType column_type) {
  if (untyped && reads_untyped_text(column_type.kind)) {
    // JSON comparisons are left to the evaluator.
    if (column_type.kind == ValueKind::Json || column_type.kind == ValueKind::Jsonb) {
      return std::unexpected(cast_failure_error(constant.data_type(), column_type));
    }
    return cast_untyped_text(constant, column_type);
  }
  return coerce_temporal_constant(constant, column_type);
}

bool constant_fits_column(DataType column_type, ValueKind constant_kind) {
  if (constant_kind == ValueKind::Null) return false;
  if (column_type.kind == ValueKind::Interval || column_type.kind == ValueKind::Vector) return false;
  if (column_type.kind == constant_kind) return true;
  const bool numeric_column = column_type.kind == ValueKind::Integer || column_type.kind == ValueKind::Real;
  const bool numeric_constant = constant_kind == ValueKind::Integer || constant_kind == ValueKind::Real;
  return numeric_column && numeric_constant;
}

MissingColumnDefault missing_column_default(const ColumnDef& column, bool strict, const json::CancelFlag* cancel) {
  if (!column.default_expr) return {};
  if (!is_bound_deterministic(*column.default_expr)) return {MissingColumnDefault::Kind::NotCompilable, {}};
  auto value =
      eval_column_default(*column.default_expr, column.data_type, column.nullable, column.name, strict, cancel);
  if (!value) return {MissingColumnDefault::Kind::NotCompilable, {}};
  return {MissingColumnDefault::Kind::Value, std::move(*value)};
}

std::optional<CompiledComparison> compile_comparison(const Expr& filter, const TableSchema& table) {
  const auto* b = filter.get_if<Expr::BinaryOp>();
  if (b == nullptr || !is_comparison_op(b->op)) return std::nullopt;
  bool constant_on_left = false;
  std::optional<Value> constant;
  const Expr* column_side = nullptr;
  if (b->right->is<Expr::Literal>()) {
    constant = filter_constant(*b->right);
    column_side = b->left.get();
  } else if (b->left->is<Expr::Literal>()) {
    constant = filter_constant(*b->left);
    column_side = b->right.get();
    constant_on_left = true;
  } else if (b->right->is<Expr::Parameter>()) {
    constant = filter_constant(*b->right);
    column_side = b->left.get();
  } else if (b->left->is<Expr::Parameter>()) {
    constant = filter_constant(*b->left);
    column_side = b->right.get();
    constant_on_left = true;
  }
  if (!constant) return std::nullopt;
  const bool untyped_constant = untyped_text_literal(constant_on_left ? *b->left : *b->right) != nullptr;
  CompiledComparison p;
  const Expr* column_ref = column_side;
  if (const auto* arith = column_side->get_if<Expr::BinaryOp>()) {
    if ((arith->op != BinOp::Add && arith->op != BinOp::Sub) || !arith->right->is<Expr::Literal>()) {
      return std::nullopt;
    }
    p.arithmetic = CompiledComparison::Arithmetic{arith->right->as<Expr::Literal>().value, arith->op, constant_on_left};
    column_ref = arith->left.get();
  }
  const auto column = testable_column(table, *column_ref);
  if (!column) return std::nullopt;
  const ColumnDef& def = table.columns()[*column];
  if (p.arithmetic) {
    if (untyped_constant) return std::nullopt;
    switch (def.data_type.kind) {
      case ValueKind::Integer:
      case ValueKind::Real:
      case ValueKind::Time:
      case ValueKind::Date:
      case ValueKind::Timestamp: break;
      default: return std::nullopt;
    }
    p.op = b->op;
    p.constant = std::move(*constant);
  } else {
    p.op = constant_on_left ? mirrored(b->op) : b->op;
    auto coerced = coerce_filter_constant(*constant, untyped_constant, def.data_type);
    if (!coerced || !constant_fits_column(def.data_type, coerced->kind())) return std::nullopt;
    p.constant = std::move(*coerced);
  }
  if (!place_column(p, table, *column)) return std::nullopt;
  if (p.arithmetic && p.default_value && !arithmetic_kind(p.default_value->kind())) return std::nullopt;
  return p;
}

std::optional<CompiledBetween> compile_between(const Expr& filter, const TableSchema& table) {
  const auto* between = filter.get_if<Expr::Between>();
  if (between == nullptr || !between->low->is<Expr::Literal>() || !between->high->is<Expr::Literal>()) {
    return std::nullopt;
  }
  const auto column = testable_column(table, *between->expr);
  if (!column) return std::nullopt;
  const DataType type = table.columns()[*column].data_type;
  auto low = coerce_filter_constant(between->low->as<Expr::Literal>().value,
                                    untyped_text_literal(*between->low) != nullptr, type);
  auto high = coerce_filter_constant(between->high->as<Expr::Literal>().value,
                                     untyped_text_literal(*between->high) != nullptr, type);
  if (!low || !high || !constant_fits_column(type, low->kind()) || !constant_fits_column(type, high->kind())) {
    return std::nullopt;
  }
  CompiledBetween p;
  p.low = std::move(*low);
  p.high = std::move(*high);
  p.negated = between->negated;
  if (!place_column(p, table, *column)) return std::nullopt;
  return p;
}

std::optional<JsonbContainmentPredicate> compile_jsonb_containment(const Expr& filter, const TableSchema& table) {
  const auto* b = filter.get_if<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinOp::JsonContains) return std::nullopt;
  const auto column = testable_column(table, *b->left);
  if (!column || table.columns()[*column].data_type.kind != ValueKind::Jsonb) return std::nullopt;
  const auto slot = stored_slot(table, *column);
  if (!slot || !is_bound_deterministic(*b->right)) return std::nullopt;
  auto constant = evaluate_standalone(*b->right, nullptr);
  if (constant && untyped_text_literal(*b->right)) constant = cast_untyped_text(*constant, ValueKind::Jsonb);
  if (!constant || constant->kind() != ValueKind::Jsonb) return std::nullopt;
  const auto bytes = constant->as_bytes();
  return JsonbContainmentPredicate{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), *slot};
}

std::optional<EncodedPredicate> compile_key_value_predicate(const Expr& filter, const TableSchema& table) {
  if (auto comparison = compile_comparison(filter, table)) return EncodedPredicate{std::move(*comparison)};
  if (auto between = compile_between(filter, table)) return EncodedPredicate{std::move(*between)};
  return std::nullopt;
}

std::expected<bool, SqlError> eval_comparison_on_value(const CompiledComparison& p, const Value& value) {
  if (!p.arithmetic) return compare_value_by_op(value, p.op, p.constant);
  auto shifted = eval_binary_op(value, p.arithmetic->op, p.arithmetic->operand, nullptr);
  if (!shifted) return std::unexpected(std::move(shifted.error()));
  auto r = p.arithmetic->constant_on_left ? eval_binary_op(p.constant, p.op, *shifted, nullptr)
                                          : eval_binary_op(*shifted, p.op, p.constant, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return filter_accepts(*r);
}

std::expected<bool, SqlError> eval_compiled_comparison(const CompiledComparison& p, Bytes key, Bytes value) {
  // The common case on the cell itself: a stored INTEGER against an
  // INTEGER; every other cell takes the general comparison below.
  if (p.place == ColumnPlace::StoredValue && !p.arithmetic && p.constant.kind() == ValueKind::Integer) {
    auto located = locate_cell(value, p.stored_index);
    if (!located) return std::unexpected(std::move(located.error()));
    if (located->state == LocatedCell::State::Null) return false;
    if (located->state == LocatedCell::State::Present && located->cell.tag == kTagInteger &&
        located->cell.payload_end - located->cell.payload_start == 8) {
      const auto stored =
          static_cast<std::int64_t>(platform::load_le<std::uint64_t>(value, located->cell.payload_start));
      return ordering_satisfies(p.op, stored <=> p.constant.as_integer());
    }
  }
  // And the one INTEGER of a primary key; a key that does not decode
  // takes the general path, which reports it.
  if (p.place == ColumnPlace::PrimaryKey && p.key_column_count == 1 && !p.arithmetic &&
      p.constant.kind() == ValueKind::Integer && !key.empty() && key[0] == kTagInteger) {
    if (const auto stored = decode_key_integer(key.subspan(1))) {
      return ordering_satisfies(p.op, stored->value <=> p.constant.as_integer());
    }
  }
  auto column = predicate_column(p, key, value);
  if (!column) return std::unexpected(std::move(column.error()));
  if (column->decoded) return eval_comparison_on_value(p, *column->decoded);
  if (!column->stored.present()) return false;
  if (!p.arithmetic) return compare_column_ref(column->stored, p.op, p.constant);
  auto decoded = column->stored.ref.to_value();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return eval_comparison_on_value(p, *decoded);
}

std::expected<bool, SqlError> eval_compiled_between(const CompiledBetween& p, Bytes key, Bytes value) {
  auto column = predicate_column(p, key, value);
  if (!column) return std::unexpected(std::move(column.error()));
  if (column->decoded) {
    if (column->decoded->is_null()) return false;
    return between_values(*column->decoded, p.low, p.high) != p.negated;
  }
  if (!column->stored.present()) return false;
  auto above = compare_column_ref(column->stored, BinOp::GtEq, p.low);
  if (!above) return above;
  auto below = compare_column_ref(column->stored, BinOp::LtEq, p.high);
  if (!below) return below;
  return (*above && *below) != p.negated;
}

std::expected<bool, SqlError> eval_key_value_predicate(const EncodedPredicate& predicate, Bytes key, Bytes value) {
  if (const auto* c = std::get_if<CompiledComparison>(&predicate)) return eval_compiled_comparison(*c, key, value);
  if (const auto* b = std::get_if<CompiledBetween>(&predicate)) return eval_compiled_between(*b, key, value);
  return std::unexpected(SqlError::internal_fault("a JSONB containment test is not a key or value predicate"));
}

FilterNode compile_filter_node(const Expr& filter, const ColumnResolver& resolver) {
  // Below a fixed depth the rest of a tree is left to the evaluator, which
  // walks operator chains without recursion.
  struct Builder {
    const ColumnResolver& resolver;
    FilterNode build(const Expr& e, std::size_t depth) {
      if (depth > kMaxCompiledDepth) return FilterNode{FilterNode::Source{&e}};
      switch (e.kind()) {
        case ExprKind::Literal: return FilterNode{FilterNode::Constant{e.as<Expr::Literal>().value}};
        case ExprKind::BoundColumn: return FilterNode{FilterNode::Constant{e.as<Expr::BoundColumn>().value}};
        case ExprKind::Column: {
          auto slot = resolver.resolve(e.as<Expr::Column>().name);
          if (!slot) return FilterNode{FilterNode::Source{&e}};
          return FilterNode{FilterNode::Column{*slot}};
        }
        case ExprKind::QualifiedColumn: {
          // NEW, OLD and EXCLUDED read rows of the context, not of the row.
          const auto& q = e.as<Expr::QualifiedColumn>();
          for (const std::string_view special : {"new", "old", "excluded"}) {
            if (equals_ignoring_ascii_case(q.table, special)) return FilterNode{FilterNode::Source{&e}};
          }
          auto slot = resolver.resolve_qualified(q.table, q.column);
          if (!slot) return FilterNode{FilterNode::Source{&e}};
          return FilterNode{FilterNode::Column{*slot}};
        }
        case ExprKind::Parameter: return FilterNode{FilterNode::Parameter{e.as<Expr::Parameter>().number}};
        case ExprKind::BinaryOp: {
          const auto& b = e.as<Expr::BinaryOp>();
          // An untyped constant's type comes from the other operand's value.
          if (types_untyped_operands(b.op) && (untyped_text_literal(*b.left) || untyped_text_literal(*b.right))) {
            return FilterNode{FilterNode::Source{&e}};
          }
          FilterNode::Binary node{b.op, comparison_collation(*b.left, *b.right, resolver),
                                  std::make_unique<FilterNode>(build(*b.left, depth + 1)),
                                  std::make_unique<FilterNode>(build(*b.right, depth + 1))};
          return FilterNode{std::move(node)};
        }
        case ExprKind::UnaryOp: {
          const auto& u = e.as<Expr::UnaryOp>();
          return FilterNode{FilterNode::Unary{u.op, std::make_unique<FilterNode>(build(*u.expr, depth + 1))}};
        }
        case ExprKind::IsNull:
          return FilterNode{FilterNode::IsNull{std::make_unique<FilterNode>(build(*e.as<Expr::IsNull>().expr, depth + 1)), false}};
        case ExprKind::IsNotNull:
          return FilterNode{
              FilterNode::IsNull{std::make_unique<FilterNode>(build(*e.as<Expr::IsNotNull>().expr, depth + 1)), true}};
        default: return FilterNode{FilterNode::Source{&e}};
      }
    }
  };
  return Builder{resolver}.build(filter, 0);
}

std::expected<Value, SqlError> eval_filter_node(const FilterNode& node, const EvalContext& context) {
  if (const auto* c = std::get_if<FilterNode::Constant>(&node.node)) return c->value;
  if (const auto* c = std::get_if<FilterNode::Column>(&node.node)) return row_value_at(context.row, c->slot);
  if (const auto* p = std::get_if<FilterNode::Parameter>(&node.node)) {
    std::span<const Value> params = context.params.empty() ? statement_parameters() : context.params;
    if (p->number == 0 || p->number > params.size()) {
      return std::unexpected(SqlError::parameter_count_mismatch(p->number, params.size()));
    }
    return params[p->number - 1];
  }
  if (const auto* b = std::get_if<FilterNode::Binary>(&node.node)) {
    auto left = eval_filter_node(*b->left, context);
    if (!left) return left;
    auto right = eval_filter_node(*b->right, context);
    if (!right) return right;
    std::optional<Collation> collation;
    if (left->kind() == ValueKind::Text && right->kind() == ValueKind::Text) collation = b->collation;
    return eval_comparison_collated(*left, b->op, *right, collation, context.cancel);
  }
  if (const auto* u = std::get_if<FilterNode::Unary>(&node.node)) {
    auto operand = eval_filter_node(*u->operand, context);
    if (!operand) return operand;
    return eval_unary_op(*operand, u->op);
  }
  if (const auto* n = std::get_if<FilterNode::IsNull>(&node.node)) {
    auto operand = eval_filter_node(*n->operand, context);
    if (!operand) return operand;
    return Value::boolean(operand->is_null() != n->negated);
  }
  return evaluate(*std::get<FilterNode::Source>(node.node).expr, context);
}

std::expected<Row, SqlError> decode_row_to_values(const RowDecodePlan& plan, Bytes key, Bytes value,
                                                  const json::CancelFlag* cancel) {
  Row row;
  if (auto ok = plan.decode_row(key, value, row, cancel); !ok) return std::unexpected(std::move(ok.error()));
  return row;
}

std::expected<Row, SqlError> decode_row_with_plan_or_full(const RowDecodePlan* plan, const TableSchema& table,
                                                          Bytes key, Bytes value, const json::CancelFlag* cancel) {
  if (plan != nullptr) return decode_row_to_values(*plan, key, value, cancel);
  return decode_table_row(table, key, value, cancel);
}

std::expected<void, SqlError> decode_rest_of_row(const RowDecodePlan& plan, Row& row, Bytes key, Bytes value,
                                                 const json::CancelFlag* cancel) {
  if (!plan.skipped_key_parts.empty()) {
    auto values = decode_key_values(key, plan.key_part_count);
    if (!values) return std::unexpected(std::move(values.error()));
    for (const KeyPart& part : plan.skipped_key_parts) row[part.position] = std::move((*values)[part.key_index]);
  }
  auto header = read_row_header(value);
  if (!header) return std::unexpected(std::move(header.error()));
  if (!plan.skipped_slots.empty()) {
    if (auto ok = decode_row_columns(value, plan.skipped_slots, plan.skipped_positions, row); !ok) return ok;
  }
  for (const SlotDefault& d : plan.skipped_defaults) {
    if (d.slot < header->column_count) continue;
    auto v = eval_column_default(*d.default_expr, d.data_type, d.nullable, d.name, plan.strict, cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    row[d.position] = std::move(*v);
  }
  return {};
}

std::expected<ScanDecodePlans, SqlError> narrowed_decode_plans(const TableSchema& table,
                                                               std::span<const std::size_t> columns,
                                                               const Expr* where) {
  ROZ_EX_TRY(full, RowDecodePlan::create(table, columns));
  ROZ_EX_TRY(rest, RowDecodePlan::create(table, columns));
  std::optional<RowDecodePlan> filter;
  if (where != nullptr) {
    ROZ_EX_TRY(plan, RowDecodePlan::create(table, referenced_columns_sorted(*where, table.columns())));
    rest.exclude_columns(plan.needed);
    filter = std::move(plan);
  }
  ScanDecodePlans plans{std::move(full), std::move(filter), std::move(rest), nullptr, where};
  if (where != nullptr) plans.where_node = std::make_shared<const FilterNode>(compile_filter_node(*where, *table.resolver()));
  return plans;
}

std::expected<std::optional<Row>, SqlError> filter_row_with_plans(const ScanDecodePlans& plans,
                                                                  const ColumnResolver& resolver, Bytes key,
                                                                  Bytes value, const Expr* filter,
                                                                  const json::CancelFlag* cancel) {
  if (filter == nullptr) {
    auto row = decode_row_to_values(plans.full, key, value, cancel);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<Row>(std::move(*row));
  }
  if (!plans.filter) return std::unexpected(SqlError::internal_fault("a scan filter without its decode plan"));
  auto row = decode_row_to_values(*plans.filter, key, value, cancel);
  if (!row) return std::unexpected(std::move(row.error()));
  if (plans.where_node && filter == plans.where_source) {
    EvalContext context;
    context.resolver = &resolver;
    context.row = *row;
    context.cancel = cancel;
    auto verdict = eval_filter_node(*plans.where_node, context);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (!filter_accepts(*verdict)) return std::optional<Row>();
  } else {
    auto pass = where_accepts(*filter, resolver, *row, cancel);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!*pass) return std::optional<Row>();
  }
  if (auto ok = decode_row_with_plan(plans.rest, key, value, *row, cancel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::optional<Row>(std::move(*row));
}

}  // namespace roz::sql
