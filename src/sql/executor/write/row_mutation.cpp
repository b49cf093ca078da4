#include "sql/executor/write/row_mutation.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "buffer/btree.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk_actions.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/key_batch.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/write/triggers.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/stored_row.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

constexpr std::size_t kMaxKeyBytes = buffer::btree::kMaxKeyLength;

thread_local bool sorted_erase_enabled = true;

using Bytes = std::span<const std::uint8_t>;

std::vector<Value> key_values_of(const TableSchema& table, std::span<const Value> row) {
  std::vector<Value> out;
  out.reserve(table.key_positions().size());
  for (std::size_t p : table.key_positions()) out.push_back(p < row.size() ? row[p] : Value::null());
  return out;
}

std::unexpected<SqlError> storage_failure(io::StorageError error) {
  return std::unexpected(SqlError::storage(std::move(error)));
}

bool rows_identical(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

bool names_column(std::span<const std::string> names, std::string_view column) {
  for (const std::string& name : names) {
    if (equals_ignoring_ascii_case(name, column)) return true;
  }
  return false;
}

bool fires_row_triggers(const MutationPlan& plan) { return plan.triggers != nullptr && plan.triggers->active(); }

// Whether a batch removes its rows by sorted erases: a DELETE whose rows
// end when written and need no re-read, not started yet.
bool erases_sorted(const MutationPlan& plan, bool rows_end_at_write) {
  return sorted_erase_enabled && plan.kind == MutationKind::Delete && rows_end_at_write && !plan.recheck &&
         plan.next_target == 0 && plan.targets.size() > 1;
}

// The work stack's items: the next target of a batch; the end of a written
// row (after its referential actions); the referencing foreign keys of a
// written row still to be visited from `next` on.
struct BatchItem {
  std::unique_ptr<MutationPlan> plan;
};
struct AfterRowItem {
  std::unique_ptr<MutationPlan> plan;
  RowTarget row;
};
struct ReferencingItem {
  const TableSchema* table = nullptr;
  RowTarget row;
  std::size_t next = 0;
};
using WorkItem = std::variant<BatchItem, AfterRowItem, ReferencingItem>;

class MutationEngine {
 public:
  MutationEngine(txn::WriteTxn& txn, SchemaCache& schema, std::vector<NoActionCheck>& no_action,
                 std::vector<DeferredFkCheck>* commit_checks)
      : txn_(txn),
        schema_(schema),
        no_action_(no_action),
        commit_checks_(commit_checks),
        cancel_(cancel_flag_of(txn.cancel_token())) {}

  std::expected<MutationOutcome, SqlError> run(MutationPlan plan) {
    stack_.reserve(1);
    stack_.push_back(BatchItem{std::make_unique<MutationPlan>(std::move(plan))});
    while (!stack_.empty()) {
      WorkItem item = std::move(stack_.back());
      stack_.pop_back();
      ROZ_EX_CHECK(check_cancel(cancel_));
      if (auto* batch = std::get_if<BatchItem>(&item)) {
        ROZ_EX_CHECK(batch_step(std::move(batch->plan)));
      } else if (auto* after = std::get_if<AfterRowItem>(&item)) {
        ROZ_EX_CHECK(after_row(std::move(after->plan), std::move(after->row)));
      } else {
        ROZ_EX_CHECK(referencing_step(std::move(std::get<ReferencingItem>(item))));
      }
    }
    return std::move(result_);
  }

 private:
  std::expected<void, SqlError> batch_step(std::unique_ptr<MutationPlan> plan);
  std::expected<void, SqlError> after_row(std::unique_ptr<MutationPlan> plan, RowTarget row);
  std::expected<void, SqlError> referencing_step(ReferencingItem item);
  // Whether the target is still stored; brings it up to date when an
  // earlier batch of the statement changed it.
  std::expected<bool, SqlError> recheck(const MutationPlan& plan, RowTarget& target);
  std::expected<void, SqlError> validate(const MutationPlan& plan, const RowTarget& target);
  std::expected<void, SqlError> remove(const TableSchema& table, const RowTarget& target);
  // Every target removed, index entries first, by one sorted erase per tree.
  std::expected<void, SqlError> remove_sorted(const TableSchema& table, std::span<const RowTarget> targets);
  std::expected<void, SqlError> update(const TableSchema& table, const RowTarget& target);

  txn::WriteTxn& txn_;
  SchemaCache& schema_;
  std::vector<NoActionCheck>& no_action_;
  std::vector<DeferredFkCheck>* commit_checks_;
  const json::CancelFlag* cancel_;
  std::vector<WorkItem> stack_;
  MutationOutcome result_;
  std::vector<Value> slots_;
  std::vector<std::uint8_t> row_bytes_;
  std::vector<std::uint8_t> new_key_;
  std::vector<std::uint8_t> key_buffer_;
};

std::expected<void, SqlError> MutationEngine::batch_step(std::unique_ptr<MutationPlan> plan) {
  // A row that has nothing left to do once written (no referencing table,
  // no trigger, no RETURNING) is followed by the next target right here,
  // without a round through the work stack; the token is polled per row.
  const bool rows_end_at_write = !plan->has_fk_children && !fires_row_triggers(*plan) && !plan->returning;
  const TableSchema& table = *plan->table;
  if (erases_sorted(*plan, rows_end_at_write)) {
    ROZ_EX_CHECK(remove_sorted(table, plan->targets));
    plan->affected_count += plan->targets.size();
    plan->next_target = plan->targets.size();
  }
  for (bool first = true;; first = false) {
    if (!first) ROZ_EX_CHECK(check_cancel(cancel_));
    if (plan->next_target == plan->targets.size()) {
      // A borrowed trigger set belongs to a statement that ends it itself.
      if (plan->owned_triggers) ROZ_EX_CHECK(plan->owned_triggers->after_statement());
      if (plan->top_level) result_ = {std::move(plan->returning_rows), plan->affected_count};
      return {};
    }
    RowTarget target = std::move(plan->targets[plan->next_target++]);
    bool present = true;
    if (fires_row_triggers(*plan)) {
      // The re-read of a row an earlier row's work may have changed comes
      // with the BEFORE row triggers.
      ROZ_EX_TRY(stored, plan->triggers->before_row(target));
      present = stored;
    } else if (plan->recheck) {
      ROZ_EX_TRY(stored, recheck(*plan, target));
      present = stored;
    }
    if (!present) {
      if (rows_end_at_write) continue;
      stack_.push_back(BatchItem{std::move(plan)});
      return {};
    }
    ROZ_EX_CHECK(validate(*plan, target));
    if (target.new_row) {
      ROZ_EX_CHECK(update(table, target));
    } else {
      ROZ_EX_CHECK(remove(table, target));
    }
    ++plan->affected_count;
    if (rows_end_at_write) continue;
    // The row's referential actions, cascades included, run to completion
    // before the row is finished and before the batch's next target.
    if (!plan->has_fk_children) {
      stack_.push_back(AfterRowItem{std::move(plan), std::move(target)});
      return {};
    }
    stack_.push_back(AfterRowItem{std::move(plan), target});
    stack_.push_back(ReferencingItem{&table, std::move(target), 0});
    return {};
  }
}

std::expected<bool, SqlError> MutationEngine::recheck(const MutationPlan& plan, RowTarget& target) {
  const TableSchema& table = *plan.table;
  auto stored = txn_.get(txn::name_bytes(table.name), target.key);
  if (!stored) return storage_failure(std::move(stored.error()));
  if (!*stored) return false;
  ROZ_EX_TRY(current, decode_table_row(table, target.key, **stored, cancel_));
  if (rows_identical(current, target.old_row)) return true;
  if (plan.kind == MutationKind::Update) {
    ROZ_EX_TRY(row, compute_updated_row(table, plan.assignments, current, cancel_, plan.slots));
    target.new_row = std::move(row);
  }
  target.old_row = std::move(current);
  return true;
}

std::expected<void, SqlError> MutationEngine::validate(const MutationPlan& plan, const RowTarget& target) {
  const TableSchema& table = *plan.table;
  if (target.new_row) {
    const Row& new_row = *target.new_row;
    ROZ_EX_CHECK(check_changed_row(table, new_row, cancel_));
    bool key_changed = false;
    for (std::size_t p : table.key_positions()) key_changed = key_changed || !values_identical(target.old_row[p], new_row[p]);
    for (std::size_t i = 0; i < table.foreign_keys.size(); ++i) {
      const ForeignKeyConstraint& fk = table.foreign_keys[i];
      bool touched = key_changed;
      for (std::uint16_t p : fk.columns) {
        touched = touched || !values_identical(target.old_row[p], new_row[p]) ||
                  names_column(plan.assigned_columns, table.columns()[p].name);
      }
      if (touched) ROZ_EX_CHECK(check_child_foreign_key(txn_, schema_, table, i, new_row, key_buffer_, commit_checks_));
    }
  }
  if (plan.has_fk_children) ROZ_EX_CHECK(check_restrict_references(txn_, schema_, table, target));
  return {};
}

std::expected<void, SqlError> MutationEngine::remove(const TableSchema& table, const RowTarget& target) {
  if (!table.indexes.empty()) {
    ROZ_EX_CHECK(remove_index_entries(txn_, table, target.old_row, key_values_of(table, target.old_row)));
  }
  auto erased = txn_.erase(txn::name_bytes(table.name), target.key);
  if (!erased) return storage_failure(std::move(erased.error()));
  return {};
}

std::expected<void, SqlError> MutationEngine::remove_sorted(const TableSchema& table,
                                                           std::span<const RowTarget> targets) {
  std::vector<KeyBatch> entries(table.indexes.size());
  if (!table.indexes.empty()) {
    const IndexEntryKeySink sink = [&](std::size_t index, Bytes key) { entries[index].add(key); };
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(cancel_, i));
      const Row& row = targets[i].old_row;
      ROZ_EX_CHECK(for_each_index_entry_key(txn_, table, row, key_values_of(table, row), sink));
    }
  }
  KeyBatch rows;
  for (const RowTarget& target : targets) rows.add(target.key);
  ROZ_EX_CHECK(erase_key_batches(txn_, table, entries, rows));
  return {};
}

std::expected<void, SqlError> MutationEngine::update(const TableSchema& table, const RowTarget& target) {
  const Row& new_row = *target.new_row;
  // The key values matter only to index entries.
  const bool indexed = !table.indexes.empty();
  const std::vector<Value> old_keys = indexed ? key_values_of(table, target.old_row) : std::vector<Value>();
  const std::vector<Value> new_keys = indexed ? key_values_of(table, new_row) : std::vector<Value>();
  std::vector<std::uint8_t>& key = new_key_;
  key.clear();
  for (std::size_t p : table.key_positions()) {
    if (p < new_row.size()) {
      ROZ_EX_CHECK(encode_stored_key_value(new_row[p], key));
    } else {
      encode_key_value(Value::null(), key);
    }
  }
  if (key.size() > kMaxKeyBytes) return std::unexpected(SqlError::key_too_large(key.size(), kMaxKeyBytes));
  ROZ_EX_CHECK(encode_row_value(table, new_row, slots_, row_bytes_));
  if (row_bytes_.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(row_bytes_.size(), kMaxEncodedRowBytes));
  }
  const bool moved = key != target.key;
  ROZ_EX_TRY(flags, index_change_flags(table, target.old_row, new_row, moved, true, cancel_));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].remove) ROZ_EX_CHECK(remove_index_entry(txn_, table, table.indexes[i], target.old_row, old_keys));
  }
  const auto tree = txn::name_bytes(table.name);
  if (moved) {
    auto erased = txn_.erase(tree, target.key);
    if (!erased) return storage_failure(std::move(erased.error()));
    // A present row under the new key is another row: it stays as it is.
    auto stored = txn_.insert_new(tree, key, row_bytes_);
    if (!stored) return storage_failure(std::move(stored.error()));
    if (!*stored) return std::unexpected(SqlError::duplicate_key());
  } else {
    auto stored = txn_.insert(tree, key, row_bytes_);
    if (!stored) return storage_failure(std::move(stored.error()));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].insert) ROZ_EX_CHECK(insert_index_entry(txn_, table, table.indexes[i], new_row, new_keys));
  }
  return {};
}

std::expected<void, SqlError> MutationEngine::referencing_step(ReferencingItem item) {
  ROZ_EX_TRY(step, run_referencing_action(TriggerEnv{txn_, schema_, commit_checks_}, *item.table, item.row, item.next,
                                          no_action_));
  if (step.finished) return {};
  ++item.next;
  stack_.push_back(std::move(item));
  if (step.batch) stack_.push_back(BatchItem{std::make_unique<MutationPlan>(std::move(*step.batch))});
  return {};
}

std::expected<void, SqlError> MutationEngine::after_row(std::unique_ptr<MutationPlan> plan, RowTarget row) {
  const TableSchema& table = *plan->table;
  const bool triggers = fires_row_triggers(*plan);
  if (plan->returning || triggers) {
    // A self-referencing foreign key's action may have changed the row
    // itself: AFTER triggers and RETURNING see it as stored.
    if (plan->has_fk_children && row.new_row) {
      std::vector<std::uint8_t> key;
      for (std::size_t p : table.key_positions()) encode_key_value((*row.new_row)[p], key);
      auto stored = txn_.get(txn::name_bytes(table.name), key);
      if (!stored) return storage_failure(std::move(stored.error()));
      if (*stored) {
        ROZ_EX_TRY(current, decode_table_row(table, key, **stored, cancel_));
        row.new_row = std::move(current);
      }
    }
  }
  if (triggers) ROZ_EX_CHECK(plan->triggers->after_row(row));
  if (plan->returning) plan->returning_rows.push_back({std::move(row.old_row), std::move(row.new_row)});
  stack_.push_back(BatchItem{std::move(plan)});
  return {};
}

}  // namespace

void set_sorted_row_erase(bool enabled) { sorted_erase_enabled = enabled; }
bool sorted_row_erase_enabled() { return sorted_erase_enabled; }

std::expected<MutationOutcome, SqlError> apply_row_mutation(txn::WriteTxn& txn, SchemaCache& schema, MutationPlan plan,
                                                            std::vector<NoActionCheck>& no_action,
                                                            std::vector<DeferredFkCheck>* commit_checks) {
  MutationEngine engine(txn, schema, no_action, commit_checks);
  return engine.run(std::move(plan));
}

}  // namespace roz::sql
