#include "sql/executor/from/index_join.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "buffer/cursor.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/column_references.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/row_set.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/row_fetcher.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/access_path.h"
#include "sql/planner/single_table_plan.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/stored_row.h"
#include "txn/read_counters.h"

namespace roz::sql {

namespace {

thread_local KeyedJoinReads keyed_reads = KeyedJoinReads::WhenSmall;

// The kinds whose key bytes are equal exactly when the comparison finds
// the values equal (given the checks of `probe_key`).
bool probe_kind(const ColumnDef& column) {
  switch (column.data_type.kind) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Blob:
    case ValueKind::Boolean:
    case ValueKind::Date:
    case ValueKind::Time:
    case ValueKind::Timestamp: return true;
    case ValueKind::Text: return column.collation == Collation::Binary;
    default: return false;
  }
}

enum class Probe : std::uint8_t { Nothing, Key, Decline };

// The key bytes a probe value reads under `column`: Nothing when no stored
// value can equal it (NULL, a REAL that is no integer against an INTEGER
// key), Decline when the hash join may match it otherwise than by its bytes.
Probe probe_key(const Value& v, const ColumnDef& column, std::vector<std::uint8_t>& out) {
  if (v.is_null()) return Probe::Nothing;
  const ValueKind kind = column.data_type.kind;
  if (kind == ValueKind::Integer && v.kind() == ValueKind::Real) {
    const double r = v.as_real();
    if (!std::isfinite(r) || r != std::trunc(r)) return Probe::Nothing;
  }
  const bool numeric = kind == ValueKind::Integer || kind == ValueKind::Real;
  if (numeric ? v.kind() != ValueKind::Integer && v.kind() != ValueKind::Real : v.data_type() != column.data_type) {
    return Probe::Decline;
  }
  if (kind == ValueKind::Integer && v.kind() == ValueKind::Integer) {
    encode_key_value(v, out);
    return Probe::Key;
  }
  auto coerced = coerce_key_constant(column.data_type, BinOp::Eq, v);
  if (!coerced) return Probe::Decline;
  encode_key_value(coerced->second, out);
  return Probe::Key;
}

// Kinds whose equal key bytes are equal values and unequal ones unequal.
bool exact_kind(ValueKind kind) {
  return kind == ValueKind::Integer || kind == ValueKind::Text || kind == ValueKind::Blob ||
         kind == ValueKind::Boolean || kind == ValueKind::Date || kind == ValueKind::Time ||
         kind == ValueKind::Timestamp;
}

// AND and OR stop at their first deciding operand in the evaluator, not in
// a compiled node.
bool has_logical_operator(const Expr& e) {
  bool found = false;
  walk_expr_tree(
      e,
      [&](const Expr& node) {
        const auto* b = node.get_if<Expr::BinaryOp>();
        if (b != nullptr && (b->op == BinOp::And || b->op == BinOp::Or)) {
          found = true;
          return WalkAction::Stop;
        }
        return WalkAction::Continue;
      },
      [&](const SelectStmt&) { return WalkAction::Continue; });
  return found;
}

// The first index whose leading key is `column` in binary collation, one
// of a single key first.
const IndexDef* index_led_by(const TableSchema& table, std::size_t column) {
  const IndexDef* found = nullptr;
  for (const IndexDef& index : table.indexes) {
    if (!index.kind.is_btree() || index.predicate_sql || index.predicate_expr || index.keys.empty()) continue;
    const auto* lead = std::get_if<IndexKeyColumn>(&index.keys.front());
    if (lead == nullptr || lead->position != column || lead->collation != Collation::Binary) continue;
    if (found == nullptr || (index.keys.size() == 1 && found->keys.size() > 1)) found = &index;
  }
  return found;
}

}  // namespace

KeyedJoinReads keyed_join_reads() { return keyed_reads; }
void set_keyed_join_reads(KeyedJoinReads when) { keyed_reads = when; }

struct IndexJoin::State {
  State(const IndexJoinInput& in, QueryContext& context)
      : table(in.table),
        read(context.read_txn()),
        write(context.write_txn()),
        cancel(context.cancel()),
        type(in.clause.join_type),
        keys(in.keys),
        left_width(in.left_width),
        right_width(in.joined.size() - in.left_width),
        left_columns(in.joined.first(in.left_width)),
        right_columns(in.joined.subspan(in.left_width)),
        pair_columns(in.joined) {}

  const TableSchema& table;
  txn::ReadTxn* read;
  txn::WriteTxn* write;
  const json::CancelFlag* cancel;
  JoinType type;
  JoinKeySpec keys;
  std::size_t left_width;
  std::size_t right_width;
  ColumnResolver left_columns;
  ColumnResolver right_columns;
  ColumnResolver pair_columns;

  // The key read: the table's own, or an index's entries.
  std::size_t key_pair = 0;
  std::size_t key_column = 0;
  const IndexDef* index = nullptr;
  std::string index_tree;
  io::PageId index_root = 0;
  std::optional<std::map<std::size_t, std::size_t>> covering;

  std::optional<RowDecodePlan> decode;
  const Expr* filter = nullptr;
  std::optional<FilterNode> filter_node;
  // The ON condition when the key equalities are not all of it.
  const Expr* condition = nullptr;
  std::optional<FilterNode> condition_node;
  // The ON condition is the key's equality alone, which a probe of the key
  // column's own kind meets in every row its bytes find.
  bool key_is_condition = false;
  // The computed probe, its columns resolved once.
  std::optional<FilterNode> probe_node;

  std::optional<RowFetcher> fetcher;
  // The candidate row in hand, reused from row to row.
  Row buffer;
  std::unique_ptr<txn::ReadCountCharge> counted;
  std::size_t polled = 0;
  // The table's rows, for the choice.
  std::uint64_t entries = 0;
  // Under `cap_reads`, the probes and the index entries it may still read.
  struct Cap {
    std::uint64_t probes = 0;
    std::uint64_t entries = 0;
  };
  std::optional<Cap> cap;

  // One probe or entry read by key; false once its cap is spent.
  bool spend(std::uint64_t Cap::*counter) {
    if (!cap) return true;
    std::uint64_t& left = (*cap).*counter;
    if (left == 0) return false;
    --left;
    return true;
  }

  std::expected<void, SqlError> poll() { return check_cancel_at(cancel, polled++); }

  // The stored row keyed `key`, decoded into `row`; false when there is none.
  std::expected<bool, SqlError> row_by_key(Bytes key, Row& row) {
    std::optional<Bytes> stored;
    std::optional<std::vector<std::uint8_t>> owned;
    if (fetcher) {
      ROZ_EX_TRY(found, fetcher->fetch(key));
      stored = found;
    } else {
      auto found = write->get(txn::name_bytes(table.name), key);
      if (!found) return std::unexpected(SqlError::storage(found.error()));
      owned = std::move(*found);
      if (owned) stored = Bytes(*owned);
    }
    if (!stored) return false;
    if (decode) {
      ROZ_EX_CHECK(decode->decode_row(key, *stored, row, cancel));
    } else {
      ROZ_EX_TRY(whole, decode_table_row(table, key, *stored, cancel));
      row = std::move(whole);
    }
    return true;
  }

  // Every index entry under `prefix`, in key order, to `step(key, value)`.
  template <class Step>
  std::expected<void, SqlError> walk_entries(Bytes prefix, Step&& step) {
    if (write != nullptr) {
      return visit_table_rows(*write, index_tree, prefix, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
        if (!detail::has_prefix(key, prefix)) return false;
        return step(key, value);
      });
    }
    const buffer::CancelToken* token = read->cancel_token().get();
    auto cursor = buffer::Cursor::seek(*read, index_root, prefix);
    if (!cursor) return std::unexpected(detail::storage_error(cursor.error()));
    while (cursor->valid()) {
      if (buffer::is_cancelled(token)) return std::unexpected(SqlError::interrupted());
      auto leaf = read->page(cursor->leaf());
      if (!leaf) return std::unexpected(detail::storage_error(leaf.error()));
      for (std::size_t slot = cursor->slot(); slot < (*leaf)->cell_count(); ++slot) {
        const auto cell = page::leaf_node::cell_at(**leaf, slot);
        if (!detail::has_prefix(cell.key, prefix)) return {};
        counted->add();
        auto go = detail::visit_cell(*read, token, read->read_budget(), true, cell, step);
        if (!go) continue;
        if (!*go) return std::unexpected(std::move(go->error()));
        if (!**go) return {};
      }
      auto moved = cursor->next(*read);
      if (!moved) return std::unexpected(detail::storage_error(moved.error()));
    }
    return {};
  }

  // The rows under one key, in primary-key order, each to `take(row)`;
  // false when the cap on reads stopped it first.
  template <class Take>
  std::expected<bool, SqlError> candidates(Bytes key, Take&& take) {
    if (index == nullptr) {
      ROZ_EX_TRY(found, row_by_key(key, buffer));
      if (found) ROZ_EX_CHECK(take(buffer));
      return true;
    }
    const std::size_t index_columns = index->keys.size();
    const std::size_t pk_columns = table.primary_key().size();
    // The entries first, their rows after: the write side reads no row
    // while it walks. Entries of a longer index come in the order of its
    // later keys, so their rows are put in primary-key order.
    std::vector<std::pair<std::vector<std::uint8_t>, std::optional<Row>>> entries;
    std::vector<std::uint8_t> pk;
    bool capped = false;
    ROZ_EX_CHECK(walk_entries(key, [&](Bytes entry, Bytes value) -> std::expected<bool, SqlError> {
      if (!spend(&Cap::entries)) {
        capped = true;
        return false;
      }
      ROZ_EX_CHECK(primary_key_from_index_entry_into(entry, value, index->unique, index_columns, pk_columns, pk));
      std::optional<Row> row;
      if (covering) {
        ROZ_EX_TRY(made, covering_entry_row(table, *covering, index_columns, index->unique, entry, value));
        // One key's entries are in primary-key order already.
        if (index_columns == 1) {
          ROZ_EX_CHECK(take(made));
          return true;
        }
        row = std::move(made);
      }
      entries.emplace_back(pk, std::move(row));
      return true;
    }));
    if (capped) return false;
    if (index_columns > 1) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (auto& [entry_pk, row] : entries) {
      if (row) {
        ROZ_EX_CHECK(take(*row));
        continue;
      }
      ROZ_EX_TRY(found, row_by_key(entry_pk, buffer));
      if (found) ROZ_EX_CHECK(take(buffer));
    }
    return true;
  }

  std::expected<bool, SqlError> accepts(const Row& left, const Row& right, Row& pair, bool exact) {
    if (filter != nullptr) {
      const EvalContext context = row_context(right_columns, right, cancel);
      ROZ_EX_TRY(verdict, filter_node ? eval_filter_node(*filter_node, context) : evaluate(*filter, context));
      if (!condition_is_true(verdict)) return false;
    }
    if (exact && key_is_condition) return true;
    if (condition == nullptr) return keys_equal(left, right, keys);
    pair.assign(left.begin(), left.end());
    pair.insert(pair.end(), right.begin(), right.end());
    const EvalContext context = row_context(pair_columns, pair, cancel);
    ROZ_EX_TRY(verdict, condition_node ? eval_filter_node(*condition_node, context) : evaluate(*condition, context));
    return condition_is_true(verdict);
  }
};

IndexJoin::IndexJoin(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexJoin::IndexJoin(IndexJoin&&) noexcept = default;
IndexJoin& IndexJoin::operator=(IndexJoin&&) noexcept = default;
IndexJoin::~IndexJoin() = default;

std::expected<std::optional<IndexJoin>, SqlError> IndexJoin::plan(QueryContext& context, const IndexJoinInput& in) {
  using Out = std::optional<IndexJoin>;
  const JoinClause& clause = in.clause;
  if (keyed_reads == KeyedJoinReads::Never || in.keys.columns.empty() || !clause.on_clause) return Out{};
  if (clause.join_type != JoinType::Inner && clause.join_type != JoinType::Left) return Out{};
  if (contains_subquery(*clause.on_clause) || (in.filter != nullptr && contains_subquery(*in.filter))) return Out{};
  if (context.read_txn() == nullptr && context.write_txn() == nullptr) return Out{};
  auto state = std::make_unique<State>(in, context);
  const TableSchema& table = in.table;
  const JoinKeySpec& keys = in.keys;
  // The key pair to read by: the primary key first, else an index.
  std::optional<std::size_t> by_index;
  bool found = false;
  for (std::size_t k = 0; k < keys.columns.size() && !found; ++k) {
    if (collation_at(keys.collations, k) != static_cast<std::uint8_t>(Collation::Binary)) continue;
    std::optional<std::size_t> column;
    if (keys.expression_keys()) {
      column = resolve_column_ref(*keys.build_exprs[k], state->right_columns);
    } else {
      column = keys.columns[k].build_position;
    }
    if (!column || *column >= table.columns().size()) continue;
    const ColumnDef& def = table.columns()[*column];
    if (!probe_kind(def) || !is_plain_key_column(def) || def.generated_expr) continue;
    const auto& pk = table.primary_key();
    if (pk.size() == 1 && pk.front() == *column) {
      state->key_pair = k;
      state->key_column = *column;
      found = true;
    } else if (!by_index && index_led_by(table, *column) != nullptr) {
      by_index = k;
    }
  }
  if (!found && by_index) {
    const std::size_t k = *by_index;
    state->key_pair = k;
    state->key_column = keys.expression_keys() ? *resolve_column_ref(*keys.build_exprs[k], state->right_columns)
                                               : keys.columns[k].build_position;
    state->index = index_led_by(table, state->key_column);
    state->index_tree = index_tree_name(table.name, state->index->name);
    found = true;
  }
  if (!found) return Out{};

  // The columns read from each candidate: the statement's and the filter's.
  std::optional<std::vector<std::size_t>> columns;
  if (in.columns != nullptr) {
    columns = *in.columns;
    if (in.filter != nullptr) {
      for_each_column_reference(*in.filter, [&](const Expr& reference) {
        if (!columns) return;
        if (auto c = resolve_column_ref(reference, state->right_columns)) {
          columns->push_back(*c);
        } else {
          columns.reset();
        }
      });
    }
  }
  if (columns) {
    std::sort(columns->begin(), columns->end());
    columns->erase(std::unique(columns->begin(), columns->end()), columns->end());
    if (columns->size() < table.columns().size()) {
      ROZ_EX_TRY(made, RowDecodePlan::create(table, *columns));
      state->decode = std::move(made);
    }
    if (state->index != nullptr) {
      AccessPath::IndexScan scan;
      scan.index_name = state->index->name;
      state->covering = covering_index_map(table, AccessPath{std::move(scan)}, *columns);
    }
  }

  // Read by key only where it beats reading the table whole.
  std::uint64_t entries = 0;
  if (txn::ReadTxn* read = context.read_txn()) {
    auto descriptor = read->table(txn::name_bytes(table.name));
    if (!descriptor) return Out{};
    entries = descriptor->entry_count;
  } else {
    auto length = context.write_txn()->table_len(txn::name_bytes(table.name));
    if (!length) return Out{};
    entries = *length;
  }
  state->entries = entries;
  if (keyed_reads == KeyedJoinReads::WhenSmall) {
    const bool small = in.left_rows * 4 < entries;
    const bool covered = state->covering && in.left_rows <= 2 * entries;
    if (!small && !covered) return Out{};
  }

  if (txn::ReadTxn* read = context.read_txn()) {
    if (state->index != nullptr) {
      auto descriptor = read->table(txn::name_bytes(state->index_tree));
      if (!descriptor) return Out{};
      state->index_root = descriptor->root;
      state->counted = std::make_unique<txn::ReadCountCharge>(txn::read_counters::unique_scopes(*read), read->manager());
    }
    ROZ_EX_TRY(fetcher, RowFetcher::open(*read, table.name));
    state->fetcher.emplace(std::move(fetcher));
  }
  if (in.filter != nullptr) {
    state->filter = in.filter;
    state->filter_node = compile_filter_node(*in.filter, state->right_columns);
  }
  if (!keys.all_conjuncts_keyed) {
    state->condition = &*clause.on_clause;
    state->condition_node = compile_filter_node(*state->condition, state->pair_columns);
  }
  state->key_is_condition = split_conjuncts(*clause.on_clause).size() == 1;
  if (keys.expression_keys() && !has_logical_operator(*keys.probe_exprs[state->key_pair])) {
    state->probe_node = compile_filter_node(*keys.probe_exprs[state->key_pair], state->left_columns);
  }
  return Out(IndexJoin(std::move(state)));
}

void IndexJoin::cap_reads() {
  // The probes as the choice in `plan` allows them: one for every fourth
  // row of the table, or two per row when the index entries hold every
  // column read; the entries they read, a table's worth (two when they
  // hold every column), so that probes each meeting many rows that the
  // comparison rejects stop too.
  if (keyed_reads != KeyedJoinReads::WhenSmall) return;
  const std::uint64_t rows = state_->entries;
  state_->cap = state_->covering ? State::Cap{2 * rows, 2 * rows} : State::Cap{rows / 4, rows};
}

std::expected<std::optional<std::vector<Row>>, SqlError> IndexJoin::join(std::vector<Row>& left, const JoinRows& make) {
  State& s = *state_;
  if (s.cap && (s.cap->probes == 0 || s.cap->entries == 0)) return std::optional<std::vector<Row>>();
  const ColumnDef& column = s.table.columns()[s.key_column];
  // Every left row's key first, so that a batch is declined untouched.
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans(left.size(), {0, 0});
  std::vector<bool> probes(left.size(), false);
  // Probes whose bytes decide equality alone.
  std::vector<bool> exact(left.size(), false);
  for (std::size_t i = 0; i < left.size(); ++i) {
    ROZ_EX_CHECK(s.poll());
    Value computed;
    const Value* value = nullptr;
    if (s.keys.expression_keys()) {
      const EvalContext context = row_context(s.left_columns, left[i], s.cancel);
      auto got = s.probe_node ? eval_filter_node(*s.probe_node, context)
                              : evaluate(*s.keys.probe_exprs[s.key_pair], context);
      // A key that fails to compute meets every row in the hash join.
      if (!got) return std::optional<std::vector<Row>>();
      computed = std::move(*got);
      value = &computed;
    } else {
      value = &left[i][s.keys.columns[s.key_pair].probe_position];
    }
    const std::size_t start = bytes.size();
    const Probe probe = probe_key(*value, column, bytes);
    if (probe == Probe::Decline) return std::optional<std::vector<Row>>();
    probes[i] = probe == Probe::Key;
    exact[i] = probe == Probe::Key && exact_kind(value->kind()) && value->kind() == column.data_type.kind;
    spans[i] = {start, bytes.size() - start};
  }
  const bool keep_left = s.type == JoinType::Left;
  std::vector<Row> out;
  out.reserve(left.size());
  // The places of unmatched left rows under LEFT, filled once the batch is
  // done: until then `left` stays untouched, so a capped batch is declined.
  std::vector<std::pair<std::size_t, std::size_t>> unmatched;
  Row pair;
  for (std::size_t i = 0; i < left.size(); ++i) {
    ROZ_EX_CHECK(s.poll());
    const Row& l = left[i];
    bool any = false;
    if (probes[i]) {
      if (!s.spend(&State::Cap::probes)) return std::optional<std::vector<Row>>();
      ROZ_EX_TRY(whole, s.candidates(Bytes(bytes).subspan(spans[i].first, spans[i].second),
                                     [&](const Row& r) -> std::expected<void, SqlError> {
                                       ROZ_EX_TRY(accepted, s.accepts(l, r, pair, exact[i]));
                                       if (!accepted) return {};
                                       out.push_back(make.pair(l, r));
                                       any = true;
                                       return {};
                                     }));
      if (!whole) return std::optional<std::vector<Row>>();
    }
    if (!any && keep_left) {
      unmatched.emplace_back(out.size(), i);
      out.emplace_back();
    }
  }
  for (const auto& [at, i] : unmatched) out[at] = make.pair_moving(left[i], nullptr);
  ROZ_EX_CHECK(check_cancel(s.cancel));
  return std::optional<std::vector<Row>>(std::move(out));
}

}  // namespace roz::sql
