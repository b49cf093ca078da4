#include "sql/executor/dml/range_update.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/dml/integer_assignments.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/conjunct_filter.h"
#include "sql/executor/scan/row_collection.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/update_reach.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {

namespace {

thread_local bool in_place_enabled = true;

using Bytes = std::span<const std::uint8_t>;
using PatchStep = txn::WriteTxn::RewriteStep;

// Whether the rewrite of the stored rows is the statement's whole change.
bool rewrite_is_whole_change(const SchemaCache& schema, const TableSchema& table, const UpdateStmt& stmt) {
  std::vector<std::size_t> changed;
  for (const Assignment& a : stmt.assignments) {
    const auto position = table.find_column(a.column);
    if (!position) return false;
    changed.push_back(*position);
  }
  return !update_reaches_beyond_row(schema, table, stmt.table, changed);
}

}  // namespace

void set_in_place_range_update(bool enabled) { in_place_enabled = enabled; }
bool in_place_range_update_enabled() { return in_place_enabled; }

std::expected<std::uint64_t, SqlError> rewrite_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                                         const AccessPath::PkRangeScan& range, RowRewrite& rewrite,
                                                         const RowRewrite::FastValue* fast,
                                                         std::span<const Value> params) {
  const std::size_t key_columns = std::max<std::uint64_t>(range.key_column_count, 1);
  const auto integers = IntegerAssignments::compile(table, rewrite.assignments(), params);
  const std::size_t items = integers ? integers->items() : 0;
  std::optional<SqlError> failure;
  std::vector<txn::WriteTxn::KeyValue> deferred;
  auto patch = [&](Bytes key, std::vector<std::uint8_t>& stored) -> PatchStep {
    auto fail = [&](SqlError error) {
      failure = std::move(error);
      return PatchStep::Abort;
    };
    // An integer key is placed on its integer, without building values.
    std::optional<KeyRange> placed = key_columns == 1 ? integer_key_place(key, range.bounds) : std::nullopt;
    if (!placed) {
      auto checked = key_range_check(key, 0, range.bounds, key_columns);
      if (!checked) return fail(std::move(checked.error()));
      placed = *checked;
    }
    if (*placed == KeyRange::Past) return PatchStep::Stop;
    if (*placed == KeyRange::Below) return PatchStep::Continue;
    if (integers) {
      std::array<std::int64_t, IntegerAssignments::kMaxItems> values;  // NOLINT: filled by compute
      std::array<std::uint32_t, IntegerAssignments::kMaxItems> offsets;  // NOLINT: filled by compute
      auto computed = integers->compute(key, stored, std::span(values).first(items), std::span(offsets).first(items));
      if (!computed) return fail(std::move(computed.error()));
      if (*computed) {
        // After a NOT NULL break rows are still computed, for a later error
        // wins over it, but no longer written.
        if (rewrite.violation()) return PatchStep::Continue;
        IntegerAssignments::write(stored, std::span(values).first(items), std::span(offsets).first(items));
        return PatchStep::Rewritten;
      }
    }
    std::vector<std::uint8_t> bytes;
    auto outcome = rewrite.rewrite(key, stored, bytes, fast);
    if (!outcome) return fail(std::move(outcome.error()));
    if (*outcome == RowRewrite::Outcome::InPlace) return PatchStep::Rewritten;
    if (*outcome == RowRewrite::Outcome::Skipped) return PatchStep::Continue;
    deferred.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::move(bytes));
    return PatchStep::Continue;
  };
  const auto name = txn::name_bytes(table.name);
  auto patched = txn.rewrite_from(name, range.start_key, patch);
  if (!patched) return std::unexpected(SqlError::storage(std::move(patched.error())));
  if (failure) return std::unexpected(std::move(*failure));
  if (rewrite.violation()) {
    // Rows before it may be patched: only a rollback may follow.
    if (*patched > 0) txn.mark_failed(txn::WriteTxnState::Failed);
    return std::unexpected(*rewrite.violation());
  }
  auto rewritten = txn.rewrite_values(name, deferred);
  if (!rewritten) return std::unexpected(SqlError::storage(std::move(rewritten.error())));
  // Every deferred key was just read in this transaction.
  if (*rewritten != deferred.size()) return std::unexpected(SqlError::internal_fault("a deferred row vanished"));
  return *patched + *rewritten;
}

namespace {

// The collect route: the candidates filtered by the WHERE (unless the path
// alone decides), every new row computed, then one batch replace.
std::expected<std::uint64_t, SqlError> rewrite_collected(txn::WriteTxn& txn, const TableSchema& table,
                                                         StoredPairs candidates, RowRewrite& rewrite,
                                                         const Expr* where, std::span<const Value> params,
                                                         const RowRewrite::FastValue* fast) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  if (where != nullptr) {
    // Every candidate is judged before any new row is computed, as the
    // general path does, so that the same error wins.
    const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
    Row row;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(cancel, i));
      auto& [key, value] = candidates[i];
      ROZ_EX_CHECK(decode_table_row_into(table, key, value, row, cancel));
      EvalContext context = row_context(*resolver, row, cancel);
      context.params = params;
      ROZ_EX_TRY(verdict, evaluate(*where, context));
      if (!filter_accepts(verdict)) continue;
      if (kept != i) candidates[kept] = std::move(candidates[i]);
      ++kept;
    }
    candidates.resize(kept);
  }
  StoredPairs rewritten;
  rewritten.reserve(candidates.size());
  std::vector<std::uint8_t> deferred;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i));
    auto& [key, value] = candidates[i];
    ROZ_EX_TRY(outcome, rewrite.rewrite(key, value, deferred, fast));
    if (outcome == RowRewrite::Outcome::InPlace) rewritten.emplace_back(std::move(key), std::move(value));
    if (outcome == RowRewrite::Outcome::Deferred) rewritten.emplace_back(std::move(key), std::exchange(deferred, {}));
  }
  // Nothing is written yet: an error leaves every row as it was.
  if (rewrite.violation()) return std::unexpected(*rewrite.violation());
  auto written = txn.rewrite_values(txn::name_bytes(table.name), rewritten);
  if (!written) return std::unexpected(SqlError::storage(std::move(written.error())));
  if (*written != rewritten.size()) return std::unexpected(SqlError::internal_fault("a collected row vanished"));
  return *written;
}

// Rows packed one after another in one buffer, with where each ends.
struct PackedRows {
  std::vector<std::uint8_t> keys;
  std::vector<std::uint8_t> values;
  std::vector<std::pair<std::size_t, std::size_t>> ends;  // (key end, value end)

  void add(Bytes key, Bytes value) {
    keys.insert(keys.end(), key.begin(), key.end());
    values.insert(values.end(), value.begin(), value.end());
    ends.emplace_back(keys.size(), values.size());
  }
  Bytes key(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1].first;
    return Bytes(keys).subspan(start, ends[i].first - start);
  }
  Bytes value(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1].second;
    return Bytes(values).subspan(start, ends[i].second - start);
  }
};

// The collect route over the whole table in two walks that copy no row out:
// the first judges each row where it lies (only the WHERE's columns
// decoded) and computes the new bytes of each row it admits; only when no
// row failed does the second write them in place (a row whose bytes change
// size goes to the batch replace). The
// outcome is that of judging every row before computing any: the first
// failure judging one wins over every failure computing one, after which
// only judging goes on, and a NOT NULL break is reported once every row is
// computed.
//
// Where the WHERE and the SET compile onto the stored bytes
// (conjunct_filter.h, integer_assignments.h), a row both serve keeps no
// copy, only its new integers and where they go; the second walk visits
// the same rows in the same order (nothing is written between the walks)
// and writes them there. Every other row is judged or rewritten as above
// and its bytes kept for the second walk.
std::expected<std::uint64_t, SqlError> rewrite_scanned(txn::WriteTxn& txn, const TableSchema& table,
                                                       RowRewrite& rewrite, const Expr* where,
                                                       std::span<const Value> params,
                                                       const RowRewrite::FastValue* fast) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  const std::shared_ptr<const ColumnResolver> resolver = table.resolver();
  std::optional<RowDecodePlan> plan;
  std::optional<ConjunctFilter> filter;
  if (where != nullptr) {
    const auto columns = referenced_columns_sorted(*where, table.columns());
    if (columns.size() < table.columns().size()) {
      ROZ_EX_TRY(made, RowDecodePlan::create(table, columns));
      plan.emplace(std::move(made));
    }
    filter = ConjunctFilter::compile(*where, table, params);
  }
  const auto integers = IntegerAssignments::compile(table, rewrite.assignments(), params);
  const std::size_t items = integers ? integers->items() : 0;
  Row row;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> deferred;
  PackedRows patched;
  StoredPairs resized;
  // From the first admitted row on, per row visited: whether it is served
  // by the compiled forms; per served row its length, values and offsets.
  std::optional<std::vector<std::uint8_t>> first_key;
  std::vector<bool> served;
  std::vector<std::uint32_t> served_sizes;
  std::vector<std::int64_t> served_values;
  std::vector<std::uint32_t> served_offsets;
  std::optional<SqlError> where_error;
  std::optional<SqlError> set_error;
  bool interrupted = false;
  bool filter_decided = false;  // of the row just judged
  auto judge = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    filter_decided = where == nullptr;
    if (where == nullptr) return true;
    if (filter) {
      const auto verdict = filter->test(key, value);
      filter_decided = verdict != ConjunctFilter::Verdict::Undecided;
      if (filter_decided) return verdict == ConjunctFilter::Verdict::Accept;
    }
    if (plan) {
      ROZ_EX_CHECK(plan->decode_row(key, value, row, cancel));
    } else {
      ROZ_EX_CHECK(decode_table_row_into(table, key, value, row, cancel));
    }
    EvalContext context = row_context(*resolver, row, cancel);
    context.params = params;
    ROZ_EX_TRY(verdict, evaluate(*where, context));
    return filter_accepts(verdict);
  };
  // Whether the compiled SET serves the row, its values recorded if so.
  auto serve = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!integers || !filter_decided) return false;
    std::array<std::int64_t, IntegerAssignments::kMaxItems> values;  // NOLINT: filled by compute
    std::array<std::uint32_t, IntegerAssignments::kMaxItems> offsets;  // NOLINT: filled by compute
    ROZ_EX_TRY(computed, integers->compute(key, value, std::span(values).first(items),
                                           std::span(offsets).first(items)));
    if (!computed) return false;
    served_values.insert(served_values.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(items));
    served_offsets.insert(served_offsets.end(), offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(items));
    served_sizes.push_back(static_cast<std::uint32_t>(value.size()));
    return true;
  };
  const auto name = txn::name_bytes(table.name);
  auto walked = txn.for_each_entry(name, [&](Bytes key, Bytes value) -> std::expected<void, io::StorageError> {
    if (token_is_set(cancel)) {
      interrupted = true;
      return std::unexpected(io::StorageError::Interrupted{});
    }
    if (where_error) return {};
    auto admitted = judge(key, value);
    if (!admitted) {
      where_error = std::move(admitted.error());
      return {};
    }
    const bool tracking = first_key.has_value();
    if (!*admitted || set_error) {
      if (tracking) served.push_back(false);
      return {};
    }
    if (!tracking) first_key.emplace(key.begin(), key.end());
    auto whole = serve(key, value);
    if (!whole) {
      set_error = std::move(whole.error());
      return {};
    }
    served.push_back(*whole);
    if (*whole) return {};
    scratch.assign(value.begin(), value.end());
    auto outcome = rewrite.rewrite(key, scratch, deferred, fast);
    if (!outcome) {
      set_error = std::move(outcome.error());
      return {};
    }
    if (*outcome == RowRewrite::Outcome::InPlace) patched.add(key, scratch);
    if (*outcome == RowRewrite::Outcome::Deferred) {
      resized.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), std::exchange(deferred, {}));
    }
    return {};
  });
  if (interrupted) return std::unexpected(SqlError::interrupted());
  if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
  if (where_error) return std::unexpected(std::move(*where_error));
  if (set_error) return std::unexpected(std::move(*set_error));
  // Nothing is written yet: an error leaves every row as it was.
  if (rewrite.violation()) return std::unexpected(*rewrite.violation());
  std::uint64_t written = 0;
  const std::uint64_t in_place_rows = served_sizes.size() + patched.ends.size();
  if (in_place_rows > 0) {
    std::size_t next = 0;         // of the patched rows
    std::size_t visited = 0;      // rows from the first admitted one
    std::size_t next_served = 0;  // of the served rows
    auto in_place = txn.rewrite_from(name, *first_key, [&](Bytes key, std::vector<std::uint8_t>& value) {
      if (next == patched.ends.size() && next_served == served_sizes.size()) return PatchStep::Stop;
      if (visited == served.size()) return PatchStep::Abort;
      if (served[visited++]) {
        const std::size_t i = next_served++;
        if (value.size() != served_sizes[i]) return PatchStep::Abort;
        IntegerAssignments::write(value, std::span(served_values).subspan(i * items, items),
                                  std::span(served_offsets).subspan(i * items, items));
        return PatchStep::Rewritten;
      }
      if (next == patched.ends.size() || page::compare_keys(key, patched.key(next)) != 0) return PatchStep::Continue;
      const Bytes bytes = patched.value(next++);
      // Rewritten in place, so of the stored length.
      if (bytes.size() != value.size()) return PatchStep::Abort;
      std::copy(bytes.begin(), bytes.end(), value.begin());
      return PatchStep::Rewritten;
    });
    if (!in_place) return std::unexpected(SqlError::storage(std::move(in_place.error())));
    if (*in_place != in_place_rows) return std::unexpected(SqlError::internal_fault("a judged row vanished"));
    written += *in_place;
  }
  auto replaced = txn.rewrite_values(name, resized);
  if (!replaced) return std::unexpected(SqlError::storage(std::move(replaced.error())));
  if (*replaced != resized.size()) return std::unexpected(SqlError::internal_fault("a judged row vanished"));
  return written + *replaced;
}

// Whether the access path alone decides which candidates match; none for a
// path the rewrite does not serve (a key prefix, an index).
std::optional<bool> collectable(const AccessPath& path) {
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) return lookup->covers_where;
  if (const auto* range = path.get_if<AccessPath::PkRangeScan>()) return range->covers_where;
  if (path.is<AccessPath::FullScan>()) return false;
  return std::nullopt;
}

std::expected<StoredPairs, SqlError> collect_candidates(txn::WriteTxn& txn, const TableSchema& table,
                                                        const AccessPath& path) {
  if (const auto* range = path.get_if<AccessPath::PkRangeScan>()) return collect_in_range(txn, table, *range);
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) return collect_key(txn, table, lookup->key_values);
  return collect_entries(txn, table);
}

// Whether the rewrite can judge the WHERE over one decoded row: only the
// table's own columns, no subquery.
bool where_is_simple(const TableSchema& table, const Expr& where) {
  std::vector<std::string> names;
  if (!collect_simple_column_refs(where, names)) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return table.find_column(n).has_value(); });
}

}  // namespace

std::expected<std::optional<std::uint64_t>, SqlError> rewrite_collected_rows(
    txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const AccessPath& path, const Expr* where,
    std::span<const Value> params, RowRewrite& rewrite, const RowRewrite::FastValue* fast) {
  using Out = std::optional<std::uint64_t>;
  const auto exact = collectable(path);
  if (!exact) return Out{};
  if (*exact) where = nullptr;
  if (where != nullptr && !where_is_simple(table, *where)) return Out{};
  // No index reads a changed column, an ANN index's inputs included.
  record_row_changes(schema, table, false);
  if (path.is<AccessPath::FullScan>()) {
    ROZ_EX_TRY(changed, rewrite_scanned(txn, table, rewrite, where, params, fast));
    return Out(changed);
  }
  ROZ_EX_TRY(candidates, collect_candidates(txn, table, path));
  ROZ_EX_TRY(changed, rewrite_collected(txn, table, std::move(candidates), rewrite, where, params, fast));
  return Out(changed);
}

std::expected<std::optional<std::uint64_t>, SqlError> write_updated_rows(txn::WriteTxn& txn, SchemaCache& schema,
                                                                        const UpdateStmt& stmt, const TableSchema& table,
                                                                        std::span<const Value> params) {
  using Out = std::optional<std::uint64_t>;
  if (!in_place_enabled || stmt.returning || !rewrite_is_whole_change(schema, table, stmt)) return Out{};
  auto rewrite = RowRewrite::plan(table, stmt.assignments, cancel_flag_of(txn.cancel_token()));
  if (!rewrite) return Out{};
  const Expr* where = stmt.where_clause ? &*stmt.where_clause : nullptr;
  const AccessPath path = plan_table_access(table, where, false);
  const auto* range = path.get_if<AccessPath::PkRangeScan>();
  if (range != nullptr && range->covers_where && range->key_column_count == 1 && table.key_positions().size() == 1 &&
      rewrite->columns_patchable_in_place()) {
    record_row_changes(schema, table, false);
    ROZ_EX_TRY(changed, rewrite_key_range(txn, table, *range, *rewrite, nullptr, params));
    return Out(changed);
  }
  return rewrite_collected_rows(txn, schema, table, path, where, params, *rewrite);
}

}  // namespace roz::sql
