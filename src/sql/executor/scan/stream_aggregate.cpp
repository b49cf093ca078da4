#include "sql/executor/scan/stream_aggregate.h"

#include <algorithm>
#include <unordered_map>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/scan/row_fetcher.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/index_candidates.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {
namespace {

// Pages of one shard: leaves come with the shard; overflow chains are read
// from the page cache with the snapshot's checks, without touching the
// snapshot's own page map, which belongs to the calling thread.
struct ShardPages {
  txn::TxnManager& manager;
  io::PageId high_water_mark;
  io::TxnId snapshot_txn;
  std::unordered_map<io::PageId, page::SharedPage> loaded;

  buffer::PageResult operator()(io::PageId id) {
    if (auto it = loaded.find(id); it != loaded.end()) return it->second.get();
    if (id >= high_water_mark) return std::unexpected(io::StorageError::PageOutOfBounds{id});
    auto page = manager.pool_page(id);
    if (!page) return std::unexpected(page.error());
    if ((*page)->page_id() != id || (*page)->txn_id() > snapshot_txn) {
      return std::unexpected(io::StorageError::DatabaseCorrupted{});
    }
    return loaded.emplace(id, std::move(*page)).first->second.get();
  }
};

using ShardResult = std::expected<std::vector<AggregateAccumulator>, SqlError>;

// Folds the cells of `leaves` into `states`.
std::expected<void, SqlError> scan_shard(txn::ReadTxn& txn, std::span<const page::SharedPage> leaves,
                                         const StreamAggregatePlan& plan,
                                         const std::vector<txn::SharedCounterScope>& scopes,
                                         std::span<AggregateAccumulator> states) {
  ShardPages pages{txn.manager(), txn.snapshot().high_water_mark, txn.snapshot().txn_id, {}};
  txn::ReadCountCharge counted(scopes, txn.manager());
  auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (auto ok = accumulate_entry(plan.inputs, key, value, states); !ok) return std::unexpected(std::move(ok.error()));
    return true;
  };
  for (const page::SharedPage& leaf : leaves) {
    auto go = visit_leaf_cells(pages, txn.cancel_token().get(), txn.read_budget(), *leaf, counted, step);
    if (!go) return std::unexpected(std::move(go.error()));
  }
  return {};
}

// The leaves come through a table scan's page source, which does not keep
// them in the snapshot's page map, and at most one batch of them is held at
// a time: the scan's memory is bounded by the batch, not by the table. A
// parallel batch is a whole number of shards for every worker twice over;
// the first batch also tells whether the table reaches the parallel
// threshold.
std::expected<std::vector<AggregateAccumulator>, SqlError> leaf_scan(txn::ReadTxn& txn, const TableSchema& table,
                                                                     const StreamAggregatePlan& plan,
                                                                     platform::WorkerPool& pool) {
  auto descriptor = txn.table(txn::name_bytes(table.name));
  if (!descriptor) return std::unexpected(SqlError::storage(descriptor.error()));
  const auto scopes = txn::read_counters::unique_scopes(txn);
  const bool may_split = plan.parallel_safe && pool.concurrency() >= kParallelPoolThreshold;
  const std::size_t batch_leaves =
      may_split ? std::max(kParallelLeafThreshold, kShardLeaves * 2 * std::size_t{pool.concurrency()}) : kShardLeaves;
  txn::TableScan source(txn);
  buffer::TreeWalk walk(descriptor->root);
  auto fetch = [&source](io::PageId id, std::span<const io::PageId> pending) { return source.next_leaf(id, pending); };
  std::vector<AggregateAccumulator> states = initial_states(plan.aggregates);
  std::vector<page::SharedPage> batch;
  batch.reserve(batch_leaves);
  bool split = may_split;
  bool first_batch = true;
  bool absorbed = false;
  std::vector<std::optional<ShardResult>> results;
  while (true) {
    batch.clear();
    bool done = false;
    while (batch.size() < batch_leaves) {
      auto leaf = walk.next(fetch, txn.cancel_token().get());
      if (!leaf) return std::unexpected(SqlError::storage(leaf.error()));
      if (!*leaf) {
        done = true;
        break;
      }
      batch.push_back(std::move(*leaf));
    }
    if (first_batch && done && batch.size() < kParallelLeafThreshold) split = false;
    first_batch = false;
    if (!split) {
      ROZ_EX_CHECK(scan_shard(txn, batch, plan, scopes, states));
    } else if (!batch.empty()) {
      const std::size_t shards = (batch.size() + kShardLeaves - 1) / kShardLeaves;
      results.assign(shards, std::nullopt);
      pool.for_each(shards, [&](std::uint64_t s) {
        const std::size_t first = s * kShardLeaves;
        const std::size_t count = std::min(kShardLeaves, batch.size() - first);
        std::vector<AggregateAccumulator> shard = initial_states(plan.aggregates);
        auto ok = scan_shard(txn, std::span<const page::SharedPage>(batch).subspan(first, count), plan, scopes, shard);
        results[s] = ok ? ShardResult(std::move(shard)) : ShardResult(std::unexpected(std::move(ok.error())));
      });
      for (std::optional<ShardResult>& result : results) {
        if (!*result) return std::unexpected(std::move(result->error()));
        if (!absorbed) {
          states = std::move(**result);
          absorbed = true;
          continue;
        }
        for (std::size_t i = 0; i < states.size(); ++i) states[i].merge((**result)[i]);
      }
    }
    if (done) return states;
  }
}

// The index range a COUNT(*) counts: the equality prefix, then on the key
// after it an optional exclusive lower bound and the upper bounds.
struct CountRange {
  std::vector<std::uint8_t> prefix;
  bool checked = false;
  std::optional<std::vector<std::uint8_t>> exclusive_lower;
  std::vector<std::pair<std::vector<std::uint8_t>, bool>> upper;  // (bound, exclusive)
};

enum class EntryVerdict : std::uint8_t { Count, Skip, Stop };

bool begins_with(Bytes bytes, Bytes prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

EntryVerdict count_index_entry(const CountRange& range, Bytes key) {
  if (!begins_with(key, range.prefix)) return EntryVerdict::Stop;
  if (!range.checked) return EntryVerdict::Count;
  const Bytes rest = key.subspan(range.prefix.size());
  if (!rest.empty() && rest.front() == kTagNull) return EntryVerdict::Skip;
  if (range.exclusive_lower && begins_with(rest, *range.exclusive_lower)) return EntryVerdict::Skip;
  for (const auto& [bound, exclusive] : range.upper) {
    if (begins_with(rest, bound)) {
      if (exclusive) return EntryVerdict::Stop;
      continue;
    }
    if (std::lexicographical_compare(bound.begin(), bound.end(), rest.begin(), rest.end())) return EntryVerdict::Stop;
  }
  return EntryVerdict::Count;
}

std::expected<std::uint64_t, SqlError> count_index_range(txn::ReadTxn& txn, const AccessPath::IndexScan& scan,
                                                         std::size_t index_columns) {
  CountRange range;
  range.prefix = scan.prefix_key;
  range.checked = !scan.bounds.empty() && scan.prefix_len < index_columns;
  for (const RangeBound& bound : scan.bounds) {
    std::vector<std::uint8_t> encoded;
    encode_key_value(bound.value, encoded);
    if (bound.op == BinOp::Gt) {
      if (!range.exclusive_lower || encoded > *range.exclusive_lower) range.exclusive_lower = encoded;
    } else if (bound.op == BinOp::Lt || bound.op == BinOp::LtEq) {
      range.upper.emplace_back(std::move(encoded), bound.op == BinOp::Lt);
    }
  }
  const std::vector<std::uint8_t> start = index_seek_key(scan);
  LeafWalkOptions options{start, std::nullopt, CancelPoll::PerLeaf};
  options.charge_inline = false;
  options.counted = false;
  std::uint64_t count = 0;
  auto walked = leaf_walk(txn, scan.btree_name, options, [&](Bytes key, Bytes) -> std::expected<bool, SqlError> {
    switch (count_index_entry(range, key)) {
      case EntryVerdict::Count: ++count; return true;
      case EntryVerdict::Skip: return true;
      case EntryVerdict::Stop: return false;
    }
    return false;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return count;
}

// Whether the aggregates answer alike whatever order their rows come in:
// counts, and sums, minima and maxima of INTEGER columns (integer sums are
// kept in 128 bits, so no order overflows where another does not, and
// equal integers are alike). Sums of reals round by order, and MIN and MAX
// keep the first of values that compare equal.
bool order_free(const StreamAggregatePlan& plan, const TableSchema& table) {
  return std::all_of(plan.aggregates.begin(), plan.aggregates.end(), [&](const AggregateSpec& aggregate) {
    switch (aggregate.kind) {
      case AggregateKind::CountStar:
      case AggregateKind::Count: return true;
      case AggregateKind::Sum:
      case AggregateKind::Min:
      case AggregateKind::Max: return table.columns()[aggregate.column].data_type.kind == ValueKind::Integer;
      case AggregateKind::Avg: return false;
    }
    return false;
  });
}

const IndexDef* first_index_named(const TableSchema& table, std::string_view name) {
  for (const IndexDef& index : table.indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

}  // namespace

std::vector<AggregateAccumulator> initial_states(std::span<const AggregateSpec> aggregates) {
  std::vector<AggregateAccumulator> states;
  states.reserve(aggregates.size());
  for (const AggregateSpec& aggregate : aggregates) states.emplace_back(aggregate.kind, aggregate.collation);
  return states;
}

std::expected<void, SqlError> filter_and_accumulate_row(const StreamAggregatePlan& plan, Bytes key, Bytes value,
                                                        const TableSchema& table, const Expr& where,
                                                        std::span<AggregateAccumulator> states,
                                                        const json::CancelFlag* cancel) {
  if (plan.count_filter) {
    auto pass = eval_key_value_predicate(*plan.count_filter, key, value);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!*pass) return {};
    for (AggregateAccumulator& state : states) {
      if (auto ok = state.update_value(Value::null()); !ok) return ok;
    }
    return {};
  }
  auto row = decode_row_with_plan_or_full(plan.decode ? &*plan.decode : nullptr, table, key, value, cancel);
  if (!row) return std::unexpected(std::move(row.error()));
  auto pass = where_accepts(where, *table.resolver(), *row, cancel);
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!*pass) return {};
  for (std::size_t i = 0; i < states.size(); ++i) {
    const AggregateSpec& aggregate = plan.aggregates[i];
    const Value& argument = aggregate.kind == AggregateKind::CountStar ? Value() : (*row)[aggregate.column];
    if (auto ok = states[i].update_value(argument); !ok) return ok;
  }
  return {};
}

bool where_covered_by_index_scan(const TableSchema& table, const Expr& where, const AccessPath& path) {
  const auto* scan = path.get_if<AccessPath::IndexScan>();
  if (scan == nullptr) return false;
  const WhereTerms w = collect_where_terms(table, where);
  const std::size_t p = scan->prefix_len;
  std::vector<bool> fixed(p, false);
  std::size_t fixed_count = 0;
  std::size_t ranges = 0;
  for (const auto& term : w.terms) {
    if (!term || term->value.is_null()) return false;
    if (term->op == BinOp::Eq) {
      bool placed = false;
      for (std::size_t k = 0; k < p && k < scan->key_columns.size() && !placed; ++k) {
        if (scan->key_columns[k] == term->column && !fixed[k]) {
          fixed[k] = true;
          placed = true;
        }
      }
      if (!placed) return false;
      ++fixed_count;
    } else {
      if (p >= scan->key_columns.size() || scan->key_columns[p] != term->column) return false;
      ++ranges;
    }
  }
  return fixed_count == p && ranges == scan->bounds.size();
}

std::expected<QueryResult, SqlError> finish_stream_aggregate(const StreamAggregatePlan& plan,
                                                             std::span<const AggregateAccumulator> states,
                                                             const SelectStmt& select, const json::CancelFlag* cancel) {
  QueryResult result;
  for (const AggregateSpec& aggregate : plan.aggregates) result.columns.push_back(aggregate.output_name);
  auto row = finish_accumulators(states);
  if (!row) return std::unexpected(std::move(row.error()));
  result.rows.push_back(std::move(*row));
  if (auto ok = apply_offset_limit(result.rows, select.limit, select.offset, cancel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return result;
}

namespace {

// The rows the WHERE's access path reaches, folded into the states: a key
// range is walked from its start to its end, a point read, key prefix or
// index walk hands over the few rows it finds, and a WHERE without a key
// path walks the whole table.
std::expected<void, SqlError> accumulate_on_path(txn::ReadTxn& txn, const TableSchema& table,
                                                 const StreamAggregatePlan& plan, const Expr& where,
                                                 std::span<AggregateAccumulator> states,
                                                 const json::CancelFlag* cancel) {
  AccessPath path = plan_table_access(table, &where, false);
  const std::optional<BytesFilter> bytes =
      plan.count_filter ? std::nullopt : BytesFilter::compile(where, table, statement_parameters());
  // A row its bytes accept is folded from its stored cells, as a scan
  // without a WHERE folds every row: nothing is decoded.
  auto fold = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (bytes) {
      ROZ_EX_TRY(verdict, bytes->test(key, value));
      if (verdict == BytesFilter::Verdict::Reject) return true;
      if (verdict == BytesFilter::Verdict::Accept) {
        ROZ_EX_CHECK(accumulate_entry(plan.inputs, key, value, states));
        return true;
      }
    }
    ROZ_EX_CHECK(filter_and_accumulate_row(plan, key, value, table, where, states, cancel));
    return true;
  };
  // Rows of a path that guarantees the whole WHERE need no test at all.
  auto fold_kept = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_CHECK(accumulate_entry(plan.inputs, key, value, states));
    return true;
  };
  if (path.is<AccessPath::FullScan>()) return full_scan_walk(txn, table.name, fold);
  if (const auto* range = path.get_if<AccessPath::PkRangeScan>()) {
    const LeafWalkOptions options{range->start_key, std::nullopt, CancelPoll::PerLeaf};
    // Keys come in ascending order, and of two keys whose first value is an
    // INTEGER the later one holds the greater integer: after the first key
    // above the lower bounds, a range without an upper bound needs no more
    // placing while the keys stay integer keys.
    const bool lower_bounds_only = std::none_of(range->bounds.begin(), range->bounds.end(), [](const RangeBound& b) {
      return b.op == BinOp::Lt || b.op == BinOp::LtEq;
    });
    bool above_lower = false;
    return leaf_walk(txn, table.name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      const bool integer_key = !key.empty() && key.front() == kTagInteger;
      if (!(above_lower && integer_key)) {
        ROZ_EX_TRY(place, pk_range_place(key, *range));
        if (place == KeyRange::Past) return false;
        if (place == KeyRange::Below) return true;
        above_lower = lower_bounds_only && integer_key;
      }
      return range->covers_where ? fold_kept(key, value) : fold(key, value);
    });
  }
  if (const auto* scan = path.get_if<AccessPath::IndexScan>()) {
    const IndexDef* index = first_index_named(table, scan->index_name);
    if (index != nullptr && index->kind.tag() == IndexKind::kBTreeTag) {
      const bool covered = where_covered_by_index_scan(table, where, path);
      // Rows folded untested by order-free aggregates may come in key
      // order; otherwise in index order, as the general index scan gives
      // them, so that every error is the one it meets first.
      if (covered && !txn.read_budget() && order_free(plan, table)) {
        return fetch_index_range_by_key(txn, table, *scan, index->keys.size(), fold_kept);
      }
      return fetch_index_range(txn, table, *scan, index->keys.size(), [&](Bytes key, Bytes value) {
        return covered ? fold_kept(key, value) : fold(key, value);
      });
    }
  }
  ROZ_EX_TRY(scanned, scan_table(txn, table, &where, std::nullopt, std::move(path)));
  for (std::size_t r = 0; r < scanned.rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(cancel, r));
    const Row& row = scanned.rows[r];
    if (!scanned.where_applied) {
      ROZ_EX_TRY(pass, where_accepts(where, *table.resolver(), row, cancel));
      if (!pass) continue;
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
      const AggregateSpec& aggregate = plan.aggregates[i];
      const Value& argument = aggregate.kind == AggregateKind::CountStar ? Value() : row[aggregate.column];
      ROZ_EX_CHECK(states[i].update_value(argument));
    }
  }
  return {};
}

}  // namespace

std::expected<QueryResult, SqlError> execute_stream_aggregate(txn::ReadTxn& txn, const SelectStmt& select,
                                                              const TableSchema& table,
                                                              const StreamAggregatePlan& plan,
                                                              platform::WorkerPool& pool) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<AggregateAccumulator> states = initial_states(plan.aggregates);
  if (select.where_clause) {
    const Expr& where = *select.where_clause;
    const bool counts_only = std::all_of(plan.aggregates.begin(), plan.aggregates.end(),
                                         [](const AggregateSpec& s) { return s.kind == AggregateKind::CountStar; });
    if (counts_only) {
      const AccessPath path = plan_table_access(table, &where, false);
      const auto* scan = path.get_if<AccessPath::IndexScan>();
      const IndexDef* index = scan != nullptr ? first_index_named(table, scan->index_name) : nullptr;
      if (index != nullptr && index->kind.tag() == IndexKind::kBTreeTag &&
          where_covered_by_index_scan(table, where, path)) {
        if (buffer::is_cancelled(txn.cancel_token())) return std::unexpected(SqlError::interrupted());
        auto count = count_index_range(txn, *scan, index->keys.size());
        if (!count) return std::unexpected(std::move(count.error()));
        for (AggregateAccumulator& state : states) state = AggregateAccumulator::count_of(static_cast<std::int64_t>(*count));
        return finish_stream_aggregate(plan, states, select, cancel);
      }
    }
    ROZ_EX_CHECK(accumulate_on_path(txn, table, plan, where, states, cancel));
    return finish_stream_aggregate(plan, states, select, cancel);
  }
  auto scanned = leaf_scan(txn, table, plan, pool);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return finish_stream_aggregate(plan, *scanned, select, cancel);
}

std::expected<QueryResult, SqlError> execute_stream_aggregate(txn::WriteTxn& txn, const SelectStmt& select,
                                                              const TableSchema& table,
                                                              const StreamAggregatePlan& plan) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<AggregateAccumulator> states = initial_states(plan.aggregates);
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  auto walked = visit_table_rows(txn, table.name, {}, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    auto ok = where != nullptr ? filter_and_accumulate_row(plan, key, value, table, *where, states, cancel)
                               : accumulate_entry(plan.inputs, key, value, states);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return finish_stream_aggregate(plan, states, select, cancel);
}

}  // namespace roz::sql
