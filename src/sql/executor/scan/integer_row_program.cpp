#include "sql/executor/scan/integer_row_program.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/bytes.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/binary_ops.h"

namespace roz::sql {

namespace {

// Inputs beyond this bound leave the expression to the general path, as
// nodes beyond kMaxNodes do.
constexpr std::size_t kMaxInputs = 16;

}  // namespace

struct IntegerRowProgram::Builder {
  const TableSchema& table;
  std::span<const Value> params;
  IntegerRowProgram& program;
  std::vector<std::size_t> inputs;  // table positions, in order of first use

  std::optional<std::uint32_t> add(Node node) {
    if (program.nodes_.size() >= kMaxNodes) return std::nullopt;
    program.nodes_.push_back(node);
    return static_cast<std::uint32_t>(program.nodes_.size() - 1);
  }

  std::optional<std::uint32_t> constant(const Value& v) {
    Node node;
    node.op = Op::Constant;
    if (v.kind() == ValueKind::Integer) {
      node.value = v.as_integer();
    } else if (v.kind() == ValueKind::Boolean) {
      node.type = Type::Boolean;
      node.value = v.as_boolean() ? 1 : 0;
    } else if (v.is_null()) {
      node.type = Type::Null;
      node.null = true;
    } else {
      return std::nullopt;
    }
    return add(node);
  }

  std::optional<std::uint32_t> column(std::size_t position) {
    if (position >= table.columns().size()) return std::nullopt;
    const ColumnDef& def = table.columns()[position];
    if (def.data_type.kind != ValueKind::Integer || def.generated_kind == GeneratedKind::Virtual) return std::nullopt;
    const auto& key = table.key_positions();
    const bool in_key = std::find(key.begin(), key.end(), position) != key.end();
    // A key column is read only from a key of that one INTEGER.
    if (in_key && key.size() != 1) return std::nullopt;
    if (!in_key && !stored_slot(table, position)) return std::nullopt;
    auto at = std::find(inputs.begin(), inputs.end(), position);
    if (at == inputs.end()) {
      if (inputs.size() >= kMaxInputs) return std::nullopt;
      inputs.push_back(position);
      at = inputs.end() - 1;
    }
    Node node;
    node.op = Op::Column;
    node.value = static_cast<std::int64_t>(at - inputs.begin());
    return add(node);
  }

  std::optional<std::uint32_t> build(const FilterNode& f) {
    if (const auto* c = std::get_if<FilterNode::Constant>(&f.node)) return constant(c->value);
    if (const auto* c = std::get_if<FilterNode::Column>(&f.node)) return column(c->slot);
    if (const auto* p = std::get_if<FilterNode::Parameter>(&f.node)) {
      if (p->number == 0 || p->number > params.size()) return std::nullopt;
      return constant(params[p->number - 1]);
    }
    if (const auto* u = std::get_if<FilterNode::Unary>(&f.node)) {
      auto operand = build(*u->operand);
      if (!operand) return std::nullopt;
      const Type type = program.nodes_[*operand].type;
      Node node;
      node.left = *operand;
      if (u->op == UnOp::Neg) {
        if (type == Type::Boolean) return std::nullopt;
        node.op = Op::Neg;
      } else {
        node.op = Op::Not;
        node.type = Type::Boolean;
      }
      return add(node);
    }
    if (const auto* n = std::get_if<FilterNode::IsNull>(&f.node)) {
      auto operand = build(*n->operand);
      if (!operand) return std::nullopt;
      Node node;
      node.op = Op::IsNull;
      node.type = Type::Boolean;
      node.negated = n->negated;
      node.left = *operand;
      return add(node);
    }
    if (const auto* b = std::get_if<FilterNode::Binary>(&f.node)) {
      auto left = build(*b->left);
      if (!left) return std::nullopt;
      auto right = build(*b->right);
      if (!right) return std::nullopt;
      const bool integers =
          program.nodes_[*left].type != Type::Boolean && program.nodes_[*right].type != Type::Boolean;
      Node node;
      node.left = *left;
      node.right = *right;
      switch (b->op) {
        case BinOp::Add: node.op = Op::Add; break;
        case BinOp::Sub: node.op = Op::Sub; break;
        case BinOp::Mul: node.op = Op::Mul; break;
        case BinOp::Mod: {
          // Only by a constant other than 0 and NULL, so that the one error
          // left is the overflow of the smallest integer by -1.
          const Node& divisor = program.nodes_[*right];
          if (divisor.op != Op::Constant || divisor.null || divisor.value == 0) return std::nullopt;
          node.op = Op::Mod;
          break;
        }
        case BinOp::And: node.op = Op::And; break;
        case BinOp::Or: node.op = Op::Or; break;
        default:
          if (!is_comparison_op(b->op)) return std::nullopt;
          node.op = Op::Compare;
          node.compare = b->op;
          break;
      }
      const bool arithmetic = node.op == Op::Add || node.op == Op::Sub || node.op == Op::Mul || node.op == Op::Mod;
      if ((arithmetic || node.op == Op::Compare) && !integers) return std::nullopt;
      node.type = arithmetic ? Type::Integer : Type::Boolean;
      return add(node);
    }
    return std::nullopt;
  }
};

std::optional<IntegerRowProgram> IntegerRowProgram::compile(std::span<const FilterNode* const> roots,
                                                            const TableSchema& table, std::span<const Value> params) {
  IntegerRowProgram program;
  Builder builder{table, params, program, {}};
  for (const FilterNode* root : roots) {
    auto at = builder.build(*root);
    if (!at) return std::nullopt;
    program.roots_.push_back(*at);
    program.root_types_.push_back(program.nodes_[*at].type);
  }
  program.columns_ = builder.inputs;
  std::sort(program.columns_.begin(), program.columns_.end());
  std::vector<std::pair<std::uint16_t, std::uint32_t>> stored;
  for (std::size_t i = 0; i < builder.inputs.size(); ++i) {
    const std::size_t position = builder.inputs[i];
    if (auto slot = stored_slot(table, position)) {
      stored.emplace_back(static_cast<std::uint16_t>(*slot), static_cast<std::uint32_t>(i));
    } else {
      program.key_input_ = static_cast<std::uint32_t>(i);
    }
  }
  std::sort(stored.begin(), stored.end());
  for (auto [slot, input] : stored) {
    program.slots_.push_back(slot);
    program.slot_inputs_.push_back(input);
  }
  return program;
}

bool IntegerRowProgram::read_inputs(Bytes key, Bytes value, std::span<Cell> inputs) const {
  if (key_input_) {
    // A positive key below 2^56 is read here; any other goes through the
    // full decoder.
    const std::size_t width = key.size() >= 2 ? key[1] - 0x80u : 0;
    if (key.size() >= 2 && key[0] == kTagInteger && width >= 1 && width <= 7 && key.size() - 2 >= width) {
      std::uint64_t raw = 0;
      for (std::size_t i = 0; i < width; ++i) raw = (raw << 8) | key[2 + i];
      inputs[*key_input_] = Cell{false, static_cast<std::int64_t>(raw)};
    } else {
      auto integer = decode_integer_key(key);
      if (!integer) return false;
      inputs[*key_input_] = Cell{false, *integer};
    }
  }
  if (slots_.empty()) return true;
  // One walk over the row, as `locate_cells` does, for compact rows only:
  // an earlier layout is declined.
  const std::size_t size = value.size();
  if (size < 2) return false;
  const std::uint16_t header = platform::load_le<std::uint16_t>(value);
  const std::size_t count = header & 0x7FFF;
  if ((header & kCompactRowFlag) == 0 || slots_.back() >= count) return false;
  std::size_t cursor = 2 + (count + 7) / 8;
  if (size < cursor) return false;
  std::size_t column = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const std::size_t slot = slots_[i];
    for (; column < slot; ++column) {
      if (row_bitmap_is_null(value, column)) continue;
      if (cursor >= size) return false;
      const std::uint8_t tag = value[cursor];
      if (is_fixed_width_tag(tag)) {
        cursor += 1 + fixed_cell_width(tag);
      } else {
        if (size - cursor < 5) return false;
        cursor += 5 + platform::load_le<std::uint32_t>(value, cursor + 1);
      }
      if (cursor > size) return false;
    }
    column = slot + 1;
    Cell& input = inputs[slot_inputs_[i]];
    if (row_bitmap_is_null(value, slot)) {
      input = Cell{true, 0};
      continue;
    }
    if (size - cursor < 9 || value[cursor] != kTagInteger) return false;
    input = Cell{false, static_cast<std::int64_t>(platform::load_le<std::uint64_t>(value, cursor + 1))};
    cursor += 9;
  }
  return true;
}

bool IntegerRowProgram::eval_nodes(std::uint32_t first, std::uint32_t last, std::span<const Cell> inputs,
                                   NodeValues& cells) const {
  // Operands precede their node, and every operand is computed (no
  // short-circuit), so one pass in node order gives the tree's value; any
  // failure is the one error, whichever node meets it first.
  auto& nulls = cells.nulls;
  auto& values = cells.values;
  for (std::uint32_t at = first; at <= last; ++at) {
    const Node& n = nodes_[at];
    switch (n.op) {
      case Op::Column: {
        const Cell& input = inputs[static_cast<std::size_t>(n.value)];
        nulls[at] = input.null;
        values[at] = input.v;
        continue;
      }
      case Op::Constant:
        nulls[at] = n.null;
        values[at] = n.value;
        continue;
      case Op::Neg:
        if (nulls[n.left]) {
          nulls[at] = true;
          values[at] = 0;
          continue;
        }
        if (values[n.left] == std::numeric_limits<std::int64_t>::min()) return false;
        nulls[at] = false;
        values[at] = -values[n.left];
        continue;
      case Op::Not:
        nulls[at] = nulls[n.left];
        values[at] = values[n.left] == 0 ? 1 : 0;
        continue;
      case Op::IsNull:
        nulls[at] = false;
        values[at] = nulls[n.left] != n.negated ? 1 : 0;
        continue;
      default: break;
    }
    const bool l_null = nulls[n.left];
    const bool r_null = nulls[n.right];
    const std::int64_t l = values[n.left];
    const std::int64_t r = values[n.right];
    if (n.op == Op::And) {
      const bool l_false = !l_null && l == 0;
      const bool r_false = !r_null && r == 0;
      nulls[at] = !l_false && !r_false && (l_null || r_null);
      values[at] = l_false || r_false ? 0 : 1;
      continue;
    }
    if (n.op == Op::Or) {
      const bool l_true = !l_null && l != 0;
      const bool r_true = !r_null && r != 0;
      nulls[at] = !l_true && !r_true && (l_null || r_null);
      values[at] = l_true || r_true ? 1 : 0;
      continue;
    }
    if (l_null || r_null) {
      nulls[at] = true;
      values[at] = 0;
      continue;
    }
    std::int64_t result = 0;
    switch (n.op) {
      case Op::Add:
        if (__builtin_add_overflow(l, r, &result)) return false;
        break;
      case Op::Sub:
        if (__builtin_sub_overflow(l, r, &result)) return false;
        break;
      case Op::Mul:
        if (__builtin_mul_overflow(l, r, &result)) return false;
        break;
      case Op::Mod:
        if (l == std::numeric_limits<std::int64_t>::min() && r == -1) return false;
        result = l % r;
        break;
      default: result = ordering_satisfies(n.compare, l <=> r) ? 1 : 0; break;
    }
    nulls[at] = false;
    values[at] = result;
  }
  return true;
}

std::expected<bool, SqlError> IntegerRowProgram::eval(Bytes key, Bytes value, std::span<Value> out) const {
  std::array<Cell, kMaxInputs> inputs;  // NOLINT: filled by read_inputs
  if (!read_inputs(key, value, inputs)) return false;
  NodeValues cells;  // NOLINT: each node's value is written before it is read
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // Overflow is the one error these operators raise.
    if (!eval_nodes(first, roots_[i], inputs, cells)) return std::unexpected(SqlError::integer_overflow());
    first = roots_[i] + 1;
    const Cell cell{cells.nulls[roots_[i]], cells.values[roots_[i]]};
    if (cell.null) {
      out[i] = Value();
    } else {
      out[i] = root_types_[i] == Type::Integer ? Value::integer(cell.v) : Value::boolean(cell.v != 0);
    }
  }
  return true;
}

std::expected<std::optional<bool>, SqlError> IntegerRowProgram::accepts(Bytes key, Bytes value) const {
  std::array<Cell, kMaxInputs> inputs;  // NOLINT: filled by read_inputs
  if (!read_inputs(key, value, inputs)) return std::nullopt;
  NodeValues cells;  // NOLINT: each node's value is written before it is read
  const std::uint32_t root = roots_.front();
  if (!eval_nodes(0, root, inputs, cells)) return std::unexpected(SqlError::integer_overflow());
  return !cells.nulls[root] && cells.values[root] != 0;
}

std::expected<bool, SqlError> IntegerRowProgram::eval_integers(Bytes key, Bytes value,
                                                               std::span<std::int64_t> out) const {
  std::array<Cell, kMaxInputs> inputs;  // NOLINT: filled by read_inputs
  if (!read_inputs(key, value, inputs)) return false;
  NodeValues cells;  // NOLINT: each node's value is written before it is read
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    if (root_types_[i] != Type::Integer) return false;
    if (!eval_nodes(first, roots_[i], inputs, cells)) return std::unexpected(SqlError::integer_overflow());
    first = roots_[i] + 1;
    const Cell cell{cells.nulls[roots_[i]], cells.values[roots_[i]]};
    if (cell.null) return false;
    out[i] = cell.v;
  }
  return true;
}

}  // namespace roz::sql
