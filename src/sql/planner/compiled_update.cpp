#include "sql/planner/compiled_update.h"

#include <algorithm>
#include <array>
#include <utility>

#include "buffer/btree.h"
#include "platform/per_thread.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/dml/range_update.h"
#include "sql/executor/dml/returning.h"
#include "sql/executor/dml/row_scratch.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/update_reach.h"
#include "sql/planner/cached_write.h"
#include "sql/planner/time_independence.h"
#include "sql/schema/stored_row.h"
#include "sql/types/coerce.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using Kind = AssignmentProgram::Kind;
using Bytes = std::span<const std::uint8_t>;

std::unexpected<SqlError> storage_failure(io::StorageError error) {
  return std::unexpected(SqlError::storage(std::move(error)));
}

std::optional<std::int64_t> parameter_number(const Expr& e) {
  const auto* parameter = e.get_if<Expr::Parameter>();
  if (parameter == nullptr || parameter->number == 0 || parameter->number > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(parameter->number);
}

// The integer shape of a SET expression; General when it has none.
void recognise_shape(const TableSchema& table, const Expr& e, AssignmentProgram& program) {
  if (auto k = integer_literal(e)) {
    program.kind = Kind::Constant;
    program.operand = *k;
    return;
  }
  if (auto n = parameter_number(e)) {
    program.kind = Kind::Parameter;
    program.operand = *n;
    return;
  }
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || (b->op != BinOp::Add && b->op != BinOp::Sub && b->op != BinOp::Mul)) return;
  // column OP operand, or operand OP column where the operator commutes.
  auto column = unqualified_column(table, *b->left);
  const Expr* operand = b->right.get();
  if (!column && b->op != BinOp::Sub) {
    column = unqualified_column(table, *b->right);
    operand = b->left.get();
  }
  if (!column) return;
  program.source = *column;
  if (auto k = integer_literal(*operand)) {
    program.operand = *k;
    program.kind =
        b->op == BinOp::Add ? Kind::AddConstant : b->op == BinOp::Sub ? Kind::SubConstant : Kind::MulConstant;
  } else if (auto n = parameter_number(*operand)) {
    program.operand = *n;
    program.kind =
        b->op == BinOp::Add ? Kind::AddParameter : b->op == BinOp::Sub ? Kind::SubParameter : Kind::MulParameter;
  }
}

bool time_independent_update(const SchemaCache& schema, const TableSchema& table, const UpdateStmt& update) {
  TimeIndependenceTest test{schema, {}, {}};
  if (update.where_clause && !is_time_independent_expr(test, *update.where_clause)) return false;
  for (const Assignment& a : update.assignments) {
    if (!is_time_independent_expr(test, a.value)) return false;
  }
  if (update.returning) {
    for (const SelectColumn& item : *update.returning) {
      const auto* e = item.get_if<SelectColumn::ExprItem>();
      if (e != nullptr && !is_time_independent_expr(test, e->expr)) return false;
    }
  }
  return columns_are_time_independent(test, table.columns());
}

// The target of the plan: a table the cached write plans serve, or one whose
// indexes, constraints, foreign keys and triggers read no assigned column
// (the row change is then the B-tree entry's change alone, as there).
const TableSchema* update_target(const SchemaCache& schema, const UpdateStmt& update) {
  if (const TableSchema* plain = cached_write_target(schema, update.table)) return plain;
  const TableSchema* table = stored_table_named(schema, update.table);
  if (table == nullptr) return nullptr;
  std::vector<std::size_t> assigned;
  for (const Assignment& a : update.assignments) {
    const auto column = table->find_column(a.column);
    if (!column) return nullptr;
    assigned.push_back(*column);
  }
  return update_reaches_beyond_row(schema, *table, update.table, assigned) ? nullptr : table;
}

// One run of the plan.
class UpdateRun {
 public:
  UpdateRun(ExecContext& context, const TableSchema& table, const UpdateStmt& stmt, const UpdateProgram& program)
      : context_(context),
        table_(table),
        stmt_(stmt),
        program_(program),
        cancel_(context.cancel_flag()),
        resolver_(table.resolver()) {}

  // The row WHERE key = value reaches.
  std::expected<ExecutionResult, SqlError> one_key(const std::vector<std::uint8_t>& key) {
    txn::WriteTxn& txn = *context_.write;
    auto stored = txn.get(txn::name_bytes(table_.name), key);
    if (!stored) return storage_failure(std::move(stored.error()));
    std::vector<RowTarget> targets;
    if (*stored) {
      ROZ_EX_TRY(row, decode_table_row(table_, key, **stored, cancel_));
      targets.push_back({key, std::move(row), std::nullopt});
    }
    ROZ_EX_CHECK(compute(targets));
    return write(std::move(targets));
  }

  // The candidates handed to `add`, filtered by the WHERE unless the path
  // covers it.
  std::expected<void, SqlError> keep(Bytes key, Bytes value, bool filter, std::vector<RowTarget>& targets) {
    ROZ_EX_CHECK(check_cancel_at(cancel_, targets.size()));
    ROZ_EX_TRY(row, decode_table_row(table_, key, value, cancel_));
    if (filter && stmt_.where_clause) {
      EvalContext where = row_context(*resolver_, row, cancel_);
      where.params = context_.parameters;
      ROZ_EX_TRY(verdict, evaluate(*stmt_.where_clause, where));
      if (!filter_accepts(verdict)) return {};
    }
    targets.push_back({std::vector<std::uint8_t>(key.begin(), key.end()), std::move(row), std::nullopt});
    return {};
  }

  // Every target's new row, before anything is written.
  std::expected<void, SqlError> compute(std::vector<RowTarget>& targets) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ROZ_EX_CHECK(check_cancel(cancel_));
      ROZ_EX_TRY(row, new_row(targets[i].old_row));
      targets[i].new_row = std::move(row);
    }
    return {};
  }

  // The rows of the range rewritten where they lie, the integer shapes
  // computing their items.
  std::expected<ExecutionResult, SqlError> in_place(const AccessPath::PkRangeScan& range, RowRewrite& rewrite) {
    record_row_changes(context_.schema, table_, false);
    const RowRewrite::FastValue fast = [this](std::size_t item, const Row& old) {
      return shaped(program_.assignments[item], old);
    };
    ROZ_EX_TRY(changed, rewrite_key_range(*context_.write, table_, range, rewrite, &fast, context_.parameters));
    return ExecutionResult::rows_affected(changed);
  }

  // The key's one row read, computed and written in one descent: a row the
  // integer SET list serves gets its new integers over the old ones (the
  // bytes the rewrite would write); any other has the integer shapes
  // computing its items, overwritten where it lies when its length stays,
  // else replaced. An error leaves the row as it was.
  std::expected<ExecutionResult, SqlError> rewrite_key(Bytes key, RowRewrite& rewrite,
                                                       const IntegerAssignments* integers) {
    using Step = txn::WriteTxn::KeyStep;
    record_row_changes(context_.schema, table_, false);
    const RowRewrite::FastValue fast = [this](std::size_t item, const Row& old) {
      return shaped(program_.assignments[item], old);
    };
    struct State {
      RowRewrite& rewrite;
      const IntegerAssignments* integers;
      Bytes key;
      const RowRewrite::FastValue& fast;
      std::vector<std::uint8_t> resized;
      std::optional<SqlError> failure;
    } state{rewrite, integers, key, fast, {}, std::nullopt};
    const txn::WriteTxn::KeyUpdate update = [&state](std::vector<std::uint8_t>& value) {
      if (state.integers != nullptr) {
        const std::size_t items = state.integers->items();
        std::array<std::int64_t, IntegerAssignments::kMaxItems> values;    // NOLINT: filled by compute
        std::array<std::uint32_t, IntegerAssignments::kMaxItems> offsets;  // NOLINT: filled by compute
        auto served = state.integers->compute(state.key, value, std::span(values).first(items),
                                              std::span(offsets).first(items));
        if (!served) {
          state.failure = std::move(served.error());
          return Step::Abort;
        }
        if (*served) {
          IntegerAssignments::write(value, std::span(values).first(items), std::span(offsets).first(items));
          return Step::Replace;
        }
      }
      auto outcome = state.rewrite.rewrite(state.key, value, state.resized, &state.fast);
      if (!outcome) {
        state.failure = std::move(outcome.error());
        return Step::Abort;
      }
      switch (*outcome) {
        case RowRewrite::Outcome::InPlace: return Step::Replace;
        case RowRewrite::Outcome::Deferred: value.swap(state.resized); return Step::Replace;
        case RowRewrite::Outcome::Skipped: break;  // a NOT NULL break, reported below
      }
      return Step::Abort;
    };
    // The stored value's copy, kept with its capacity from run to run.
    thread_local constinit platform::PerThread<std::vector<std::uint8_t>> stored_cell;
    std::vector<std::uint8_t>& stored = stored_cell.get();
    auto outcome = context_.write->update_key(txn::name_bytes(table_.name), key, std::nullopt, stored, update);
    // One long row does not pin its copy on the thread.
    if (stored.capacity() > kKeptSpareBytes) std::vector<std::uint8_t>().swap(stored);
    if (!outcome) return storage_failure(std::move(outcome.error()));
    if (state.failure) return std::unexpected(std::move(*state.failure));
    if (rewrite.violation()) return std::unexpected(*rewrite.violation());
    return ExecutionResult::rows_affected(*outcome == txn::WriteTxn::KeyOutcome::Replaced ? 1 : 0);
  }

  // The collect route of the row rewrite over `path`, the integer shapes
  // computing their items; none when it declines (nothing read then).
  std::expected<std::optional<ExecutionResult>, SqlError> collected(const AccessPath& path, RowRewrite* rewrite) {
    using Out = std::optional<ExecutionResult>;
    if (stmt_.returning || !in_place_range_update_enabled() || rewrite == nullptr) return Out{};
    const RowRewrite::FastValue fast = [this](std::size_t item, const Row& old) {
      return shaped(program_.assignments[item], old);
    };
    const Expr* where = stmt_.where_clause ? &*stmt_.where_clause : nullptr;
    ROZ_EX_TRY(changed, rewrite_collected_rows(*context_.write, context_.schema, table_, path, where,
                                               context_.parameters, *rewrite, &fast));
    if (!changed) return Out{};
    return Out(ExecutionResult::rows_affected(*changed));
  }

  // The target reaches no index with the assigned columns (`update_target`),
  // so an ANN index keeps its inputs.
  std::expected<ExecutionResult, SqlError> write(std::vector<RowTarget> targets) {
    record_row_changes(context_.schema, table_, false);
    const bool returning = stmt_.returning.has_value();
    ROZ_EX_TRY(outcome, write_batch(context_, table_, MutationKind::Update, assigned(), std::move(targets), returning));
    if (!returning) return ExecutionResult::rows_affected(outcome.affected_count);
    ROZ_EX_TRY(rows, evaluate_returning(table_, *stmt_.returning, outcome.returning_rows, cancel_));
    return ExecutionResult::rows(std::move(rows));
  }

 private:
  std::vector<std::string> assigned() const {
    std::vector<std::string> names;
    for (const Assignment& a : stmt_.assignments) names.push_back(a.column);
    return names;
  }

  std::optional<std::int64_t> integer_parameter(std::int64_t n) const {
    const auto& params = context_.parameters;
    if (n < 1 || static_cast<std::size_t>(n) > params.size()) return std::nullopt;
    const Value& v = params[static_cast<std::size_t>(n) - 1];
    if (v.kind() != ValueKind::Integer) return std::nullopt;
    return v.as_integer();
  }

  // The value of an integer shape, none when its operands are not INTEGERs.
  std::expected<std::optional<Value>, SqlError> shaped(const AssignmentProgram& p, const Row& old) const {
    std::int64_t k = p.operand;
    switch (p.kind) {
      case Kind::General: return std::optional<Value>();
      case Kind::Constant: return std::optional<Value>(Value::integer(k));
      case Kind::Parameter: {
        auto v = integer_parameter(k);
        if (!v) return std::optional<Value>();
        return std::optional<Value>(Value::integer(*v));
      }
      case Kind::AddParameter:
      case Kind::SubParameter:
      case Kind::MulParameter: {
        auto v = integer_parameter(k);
        if (!v) return std::optional<Value>();
        k = *v;
        break;
      }
      default: break;
    }
    const Value& a = old[p.source];
    if (a.kind() != ValueKind::Integer) return std::optional<Value>();
    std::int64_t out = 0;
    bool overflow = false;
    switch (p.kind) {
      case Kind::AddConstant:
      case Kind::AddParameter: overflow = __builtin_add_overflow(a.as_integer(), k, &out); break;
      case Kind::SubConstant:
      case Kind::SubParameter: overflow = __builtin_sub_overflow(a.as_integer(), k, &out); break;
      default: overflow = __builtin_mul_overflow(a.as_integer(), k, &out); break;
    }
    if (overflow) return std::unexpected(SqlError::integer_overflow());
    return std::optional<Value>(Value::integer(out));
  }

  // As the general path computes it: every item over the old row, then the
  // generated columns over the new one.
  std::expected<Row, SqlError> new_row(const Row& old) const {
    if (old.size() < table_.columns().size()) {
      return std::unexpected(SqlError::internal_fault("a column position outside the row"));
    }
    Row updated(old.begin(), old.end());
    const EvalContext old_context = row_context(*resolver_, old, cancel_);
    for (const AssignmentProgram& p : program_.assignments) {
      ROZ_EX_TRY(fast, shaped(p, old));
      Value value;
      if (fast) {
        value = std::move(*fast);
      } else {
        ROZ_EX_TRY(evaluated, evaluate(stmt_.assignments[p.item].value, old_context));
        value = std::move(evaluated);
      }
      if (!value.is_null()) {
        ROZ_EX_TRY(coerced, fit_written_value(stmt_.assignments[p.item].value, std::move(value),
                                              table_.columns()[p.column], table_.strict));
        value = std::move(coerced);
      }
      updated[p.column] = std::move(value);
    }
    ROZ_EX_CHECK(compute_generated_columns(table_, program_.generated, updated, cancel_));
    return updated;
  }

  ExecContext& context_;
  const TableSchema& table_;
  const UpdateStmt& stmt_;
  const UpdateProgram& program_;
  const json::CancelFlag* cancel_;
  std::shared_ptr<const ColumnResolver> resolver_;
};

// Whether no run of the program can change a stored row's length, given
// INTEGERs in the parameters it lists.
bool fixed_width_program(const TableSchema& table, UpdateProgram& program) {
  for (std::size_t position : program.generated) {
    const ColumnDef& c = table.columns()[position];
    if (c.nullable || !is_fixed_width_tag(value_tag(c.data_type.kind))) return false;
  }
  for (const AssignmentProgram& p : program.assignments) {
    const ColumnDef& c = table.columns()[p.column];
    if (c.default_expr) {
      const auto* literal = c.default_expr->get_if<Expr::Literal>();
      if (literal == nullptr || literal->value.kind() != c.data_type.kind) return false;
    }
    if (!c.nullable && is_fixed_width_tag(value_tag(c.data_type.kind))) continue;
    if (!c.nullable || c.data_type.kind != ValueKind::Integer) return false;
    switch (p.kind) {
      case Kind::AddConstant:
      case Kind::SubConstant:
      case Kind::MulConstant: break;
      case Kind::AddParameter:
      case Kind::SubParameter:
      case Kind::MulParameter: program.fixed_width_parameters.push_back(p.operand); break;
      default: return false;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> encoded_key(std::span<const Value> values) {
  std::vector<std::uint8_t> key;
  key.reserve(16);  // any integer key without regrowing
  for (const Value& v : values) encode_key_value(v, key);
  if (key.size() > buffer::btree::kMaxKeyLength) return std::nullopt;
  return key;
}

}  // namespace

bool CompiledUpdate::fixed_width_run(std::span<const Value> params) const {
  if (!program_.fixed_width) return false;
  for (std::int64_t n : program_.fixed_width_parameters) {
    if (static_cast<std::size_t>(n) > params.size() || params[n - 1].kind() != ValueKind::Integer) return false;
  }
  return true;
}

const TableSchema* CompiledUpdate::target(const SchemaCache& schema, const UpdateStmt& update) const {
  const std::uint64_t generation = schema.generation();
  if (target_generation_.load(std::memory_order_relaxed) == generation) return schema.lookup_table(table_);
  const TableSchema* table = update_target(schema, update);
  if (table != nullptr) target_generation_.store(generation, std::memory_order_relaxed);
  return table;
}

void CompiledUpdate::lend_rewrite(const ExecContext& context, const TableSchema& table, const UpdateStmt& update,
                                  LentRewrite& out) const {
  const json::CancelFlag* cancel = context.cancel_flag();
  if (rewrite_lent_.exchange(true, std::memory_order_acquire)) {
    out.own = RowRewrite::plan(table, update.assignments, cancel);
    out.rewrite = out.own ? &*out.own : nullptr;
    return;
  }
  out.lent = &rewrite_lent_;
  const std::uint64_t generation = context.schema.generation();
  if (rewrite_generation_ != generation) {
    rewrite_ = RowRewrite::plan(table, update.assignments, cancel);
    // No parameters given: a SET list that reads one compiles nothing.
    integers_ = rewrite_ ? IntegerAssignments::compile(table, update.assignments, {}) : std::nullopt;
    rewrite_generation_ = generation;
  } else if (rewrite_) {
    rewrite_->rebind(table, update.assignments, cancel);
  }
  out.rewrite = rewrite_ ? &*rewrite_ : nullptr;
  out.integers = integers_ ? &*integers_ : nullptr;
}

std::expected<ExecutionResult, SqlError> CompiledUpdate::execute(ExecContext& context,
                                                                 const Statement& statement) const {
  const auto* update = statement.get_if<UpdateStmt>();
  if (update == nullptr) return std::unexpected(SqlError::unsupported("CompiledUpdate received non-UPDATE statement"));
  if (context.write == nullptr) {
    return std::unexpected(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  }
  const TableSchema* table = target(context.schema, *update);
  if (table == nullptr || (update->returning && !program_.returning)) return run_general_write(context, statement);
  UpdateRun run(context, *table, *update, program_);
  LentRewrite rewrite;
  lend_rewrite(context, *table, *update, rewrite);

  if (program_.key_source) {
    const ColumnDef& key_column = table->columns()[table->primary_key()[0]];
    ROZ_EX_TRY(value, program_.key_source->resolve_for(context.parameters, key_column.data_type));
    auto coerced = coerce_key_constant(key_column.data_type, BinOp::Eq, value);
    if (!coerced || coerced->first != BinOp::Eq) return run_general_write(context, statement);
    if (rewrite.rewrite != nullptr && !update->returning && in_place_range_update_enabled()) {
      // The rewrite starts no other statement while it holds the key.
      const auto key = point_key_bytes(coerced->second);
      if (!key) return run_general_write(context, statement);
      return run.rewrite_key(*key, *rewrite.rewrite, rewrite.integers);
    }
    auto key = encoded_key(std::span(&coerced->second, 1));
    if (!key) return run_general_write(context, statement);
    return run.one_key(*key);
  }
  if (update->returning) return run_general_write(context, statement);

  const Expr* where = update->where_clause ? &*update->where_clause : nullptr;
  const AccessPath path = plan_table_access(*table, where, false);
  std::vector<RowTarget> targets;
  auto keep = [&](bool filter) {
    return [&run, &targets, filter](Bytes key, Bytes value) { return run.keep(key, value, filter, targets); };
  };
  const auto* range = path.get_if<AccessPath::PkRangeScan>();
  if (range != nullptr && range->covers_where && fixed_width_run(context.parameters) &&
      in_place_range_update_enabled() && rewrite.rewrite != nullptr) {
    return run.in_place(*range, *rewrite.rewrite);
  }
  ROZ_EX_TRY(direct, run.collected(path, rewrite.rewrite));
  if (direct) return std::move(*direct);
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) {
    if (!lookup->covers_where) return run_general_write(context, statement);
    auto key = encoded_key(lookup->key_values);
    if (!key) return run_general_write(context, statement);
    return run.one_key(*key);
  }
  if (range != nullptr) {
    ROZ_EX_CHECK(walk_key_range(*context.write, *table, *range, keep(!range->covers_where)));
  } else if (path.is<AccessPath::FullScan>()) {
    AccessPath::PkRangeScan whole;
    ROZ_EX_CHECK(walk_key_range(*context.write, *table, whole, keep(true)));
  } else {
    return run_general_write(context, statement);
  }
  ROZ_EX_CHECK(run.compute(targets));
  return run.write(std::move(targets));
}

std::shared_ptr<const CompiledUpdate> build_update_plan(const SchemaCache& schema, const UpdateStmt& update) {
  const TableSchema* table = update_target(schema, update);
  if (table == nullptr || !table->check_constraints.empty()) return nullptr;
  if (update.where_clause && contains_subquery(*update.where_clause)) return nullptr;
  UpdateProgram program;
  for (const ColumnDef& c : table->columns()) {
    if (c.check_expr) return nullptr;
    if (c.generated_kind) program.generated.push_back(c.position);
  }
  const auto& key = table->primary_key();
  for (std::size_t i = 0; i < update.assignments.size(); ++i) {
    const Assignment& a = update.assignments[i];
    const auto column = table->find_column(a.column);
    if (!column || table->columns()[*column].generated_kind || contains_subquery(a.value)) return nullptr;
    if (std::find(key.begin(), key.end(), *column) != key.end()) return nullptr;
    AssignmentProgram p;
    p.column = *column;
    p.item = i;
    recognise_shape(*table, a.value, p);
    program.assignments.push_back(p);
  }
  if (update.returning) {
    for (const SelectColumn& item : *update.returning) {
      if (const auto* e = item.get_if<SelectColumn::ExprItem>(); e != nullptr && contains_subquery(e->expr)) {
        return nullptr;
      }
    }
  }
  program.integer_key = key.size() == 1 && table->columns()[key[0]].data_type.kind == ValueKind::Integer;
  if (const auto single = single_plain_key(*table); single && update.where_clause) {
    program.key_source = point_key_source(*update.where_clause, table->columns()[*single]);
  }
  // RETURNING is served on the key-targeted form only.
  program.returning = update.returning && program.key_source && returning_is_plain(*table, *update.returning);
  if (update.returning && !program.returning) return nullptr;
  program.fixed_width = fixed_width_program(*table, program);
  program.time_independent = time_independent_update(schema, *table, update);
  return std::make_shared<const CompiledUpdate>(table->name, std::move(program));
}

}  // namespace roz::sql
