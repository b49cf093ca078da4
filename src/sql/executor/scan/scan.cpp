#include "sql/executor/scan/scan.h"

#include <algorithm>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/scan/fetched_row_filter.h"
#include "sql/executor/scan/row_fetcher.h"
#include "sql/executor/inverted/inverted_scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_convert.h"
#include "sql/planner/index_candidates.h"
#include "sql/schema/stored_row.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

// The reads a scan makes, in a read snapshot or in the write transaction.
struct ReadSide {
  txn::ReadTxn& txn;

  const json::CancelFlag* flag() const { return cancel_flag_of(txn.cancel_token()); }
  template <class Step>
  std::expected<void, SqlError> walk(std::string_view tree, const LeafWalkOptions& options, Step&& step) {
    return leaf_walk(txn, tree, options, std::forward<Step>(step));
  }
  std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> get(std::string_view table, Bytes key) {
    auto value = txn.get(txn::name_bytes(table), key);
    if (!value) return std::unexpected(SqlError::storage(value.error()));
    return std::move(*value);
  }
};

struct WriteSide {
  txn::WriteTxn& txn;

  const json::CancelFlag* flag() const { return cancel_flag_of(txn.cancel_token()); }
  template <class Step>
  std::expected<void, SqlError> walk(std::string_view tree, const LeafWalkOptions& options, Step&& step) {
    return visit_table_rows(txn, tree, options.start, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      if (options.prefix && !detail::has_prefix(key, *options.prefix)) return false;
      return step(key, value);
    });
  }
  std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> get(std::string_view table, Bytes key) {
    auto value = txn.get(txn::name_bytes(table), key);
    if (!value) return std::unexpected(SqlError::storage(value.error()));
    return std::move(*value);
  }
};

// The rows a scan keeps, with the limit rule: after every row step the walk
// goes on only while fewer rows than the limit were kept. With a sink the
// rows go to it as they come and none is held here.
struct RowCollector {
  std::vector<Row> rows;
  std::optional<std::uint64_t> limit;
  const RowSink* sink = nullptr;
  std::uint64_t kept = 0;
  bool stopped = false;

  bool go_on() const { return !stopped && (!limit || kept < *limit); }
  // Keeps the row, if there is one; whether the walk goes on.
  std::expected<bool, SqlError> take(std::optional<Row> row) {
    if (!row) return go_on();
    ++kept;
    if (sink == nullptr) {
      rows.push_back(std::move(*row));
      return go_on();
    }
    auto more = (*sink)(std::move(*row));
    if (!more) return std::unexpected(std::move(more.error()));
    stopped = !*more;
    return go_on();
  }
};

std::vector<std::uint8_t> encode_key_list(std::span<const Value> values) {
  std::vector<std::uint8_t> key;
  for (const Value& v : values) encode_key_value(v, key);
  return key;
}

const IndexDef* find_index_ignoring_case(const TableSchema& table, std::string_view name) {
  for (const IndexDef& index : table.indexes) {
    if (equals_ignoring_ascii_case(index.name, name)) return &index;
  }
  return nullptr;
}

template <class Side>
std::expected<ScanOutput, SqlError> pk_lookup(Side side, const TableSchema& table, const Expr* where,
                                              const AccessPath::PkLookup& lookup, const ScanFilterArgs* args,
                                              const RowSink* sink) {
  RowCollector collector{{}, std::nullopt, sink};
  const auto key = encode_key_list(lookup.key_values);
  auto value = side.get(table.name, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return ScanOutput{{}, true};
  // A key that alone guarantees the WHERE leaves nothing to test.
  const Expr* test = lookup.covers_where ? nullptr : where;
  auto row = FetchedRowFilter::of(table, test).filter(table, key, **value, test, args, side.flag());
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto taken = collector.take(std::move(*row)); !taken) return std::unexpected(std::move(taken.error()));
  return ScanOutput{std::move(collector.rows), where != nullptr};
}

// The rows of the listed keys, in key order.
template <class Side>
std::expected<ScanOutput, SqlError> pk_lookup_set(Side side, const TableSchema& table, const Expr* where,
                                                  std::optional<std::uint64_t> limit,
                                                  const AccessPath::PkLookupSet& set, const ScanFilterArgs* args,
                                                  const RowSink* sink) {
  RowCollector collector{{}, limit, sink};
  // Compiled filter plans are made for the whole WHERE.
  const Expr* test = args != nullptr ? where : (set.residual ? &*set.residual : nullptr);
  const FetchedRowFilter fetched = FetchedRowFilter::of(table, test);
  for (const auto& key : set.keys) {
    if (!collector.go_on()) break;
    if (token_is_set(side.flag())) return std::unexpected(SqlError::interrupted());
    if (set.prefixes) {
      const LeafWalkOptions options{key, Bytes(key), CancelPoll::PerCell};
      auto walked = side.walk(table.name, options, [&](Bytes found, Bytes value) -> std::expected<bool, SqlError> {
        auto row = fetched.filter(table, found, value, test, args, side.flag());
        if (!row) return std::unexpected(std::move(row.error()));
        return collector.take(std::move(*row));
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      continue;
    }
    auto value = side.get(table.name, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    auto row = fetched.filter(table, key, **value, test, args, side.flag());
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto taken = collector.take(std::move(*row)); !taken) return std::unexpected(std::move(taken.error()));
  }
  return ScanOutput{std::move(collector.rows), true};
}

// The rows under a key prefix, or in a one-column key range (`range`).
template <class Side>
std::expected<ScanOutput, SqlError> pk_walk(Side side, const TableSchema& table, const Expr* where,
                                            std::optional<std::uint64_t> limit, const LeafWalkOptions& options,
                                            const AccessPath::PkRangeScan* range, const ScanFilterArgs* args,
                                            const RowSink* sink) {
  RowCollector collector{{}, limit, sink};
  // A range that guarantees the whole WHERE leaves no row to test.
  if (range != nullptr && range->covers_where) where = nullptr;
  const FetchedRowFilter fetched = FetchedRowFilter::of(table, where);
  auto walked = side.walk(table.name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (range != nullptr) {
      auto place = pk_range_place(key, *range);
      if (!place) return std::unexpected(std::move(place.error()));
      if (*place == KeyRange::Past) return false;
      if (*place == KeyRange::Below) return true;
    }
    auto row = fetched.filter(table, key, value, where, args, side.flag());
    if (!row) return std::unexpected(std::move(row.error()));
    return collector.take(std::move(*row));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return ScanOutput{std::move(collector.rows), true};
}

// One round of index entries: the primary keys of the entries in range, at
// most `batch` of them when batching; `resume` is where the next round
// starts (none: the range is exhausted).
struct IndexRound {
  std::vector<std::vector<std::uint8_t>> keys;
  std::optional<std::vector<std::uint8_t>> resume;
};

template <class Side>
std::expected<IndexRound, SqlError> index_round(Side& side, const TableSchema& table,
                                                const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                const std::optional<std::vector<std::uint8_t>>& resume,
                                                std::optional<std::uint64_t> batch) {
  IndexRound round;
  const std::vector<std::uint8_t> seek = index_seek_key(scan);
  const Bytes start = resume ? Bytes(*resume) : Bytes(seek);
  const LeafWalkOptions options{start, std::nullopt, CancelPoll::PerLeaf};
  const std::size_t pk_columns = table.primary_key().size();
  auto walked = side.walk(scan.btree_name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, scan.prefix_key)) return false;
    if (resume && std::ranges::equal(key, *resume)) return true;
    auto place = key_range_check(key, scan.prefix_len, scan.bounds, index_columns);
    if (!place) return std::unexpected(std::move(place.error()));
    if (*place == KeyRange::Below) return true;
    if (*place == KeyRange::Past) return false;
    auto pk = primary_key_from_index_entry(key, value, scan.unique, index_columns, pk_columns);
    if (!pk) return std::unexpected(std::move(pk.error()));
    round.keys.push_back(std::move(*pk));
    if (batch && round.keys.size() >= *batch) {
      round.resume = std::vector<std::uint8_t>(key.begin(), key.end());
      return false;
    }
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return round;
}

// The index walk of a read snapshot: each entry's row is fetched as the
// walk meets it (the snapshot's pages stay valid while the walk holds its
// leaf), so no primary key is kept past its entry and a limit stops the walk
// itself.
std::expected<ScanOutput, SqlError> fetching_index_scan(txn::ReadTxn& txn, const TableSchema& table,
                                                        const Expr* where, std::optional<std::uint64_t> limit,
                                                        const AccessPath::IndexScan& scan, std::size_t index_columns,
                                                        const ScanFilterArgs* args, const RowSink* sink) {
  RowCollector collector{{}, limit, sink};
  if (limit && *limit == 0) return ScanOutput{{}, where != nullptr};
  const FetchedRowFilter fetched = FetchedRowFilter::of(table, where);
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  auto keep = [&](Bytes pk, Bytes stored) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(row, fetched.filter(table, pk, stored, where, args, cancel));
    return collector.take(std::move(row));
  };
  auto room = [&] { return limit ? static_cast<std::size_t>(*limit - collector.kept) : RowFetcher::kBatch; };
  ROZ_EX_CHECK(fetch_index_range(txn, table, scan, index_columns, keep, room));
  return ScanOutput{std::move(collector.rows), where != nullptr};
}

template <class Side>
std::expected<ScanOutput, SqlError> index_scan(Side side, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit, const AccessPath& path,
                                               const ScanFilterArgs* args, const RowSink* sink) {
  const auto& scan = std::get<AccessPath::IndexScan>(path.node);
  const IndexDef* index = find_index_ignoring_case(table, scan.index_name);
  const std::size_t index_columns = index != nullptr ? index->keys.size() : scan.key_columns.size();
  const bool batched = limit.has_value() && index_next_key_is_primary_key(table, path);
  if constexpr (std::is_same_v<Side, ReadSide>) {
    // A limit bounds the rows only when they come in primary-key order.
    return fetching_index_scan(side.txn, table, where, batched ? limit : std::nullopt, scan, index_columns, args,
                               sink);
  }
  // Without a limit every fetched row is kept (or handed on): the collector
  // gets no limit of its own.
  RowCollector collector{{}, std::nullopt, sink};
  const FetchedRowFilter fetched = FetchedRowFilter::of(table, where);
  std::optional<std::vector<std::uint8_t>> resume;
  while (!collector.stopped) {
    std::optional<std::uint64_t> batch;
    if (batched) {
      if (collector.kept >= *limit) break;
      batch = std::clamp<std::uint64_t>(*limit - collector.kept, kIndexBatchMin, kIndexBatchMax);
    }
    auto round = index_round(side, table, scan, index_columns, resume, batch);
    if (!round) return std::unexpected(std::move(round.error()));
    for (const auto& pk : round->keys) {
      if ((batched && collector.kept >= *limit) || collector.stopped) break;
      auto value = side.get(table.name, pk);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) continue;
      auto row = fetched.filter(table, pk, **value, where, args, side.flag());
      if (!row) return std::unexpected(std::move(row.error()));
      if (auto taken = collector.take(std::move(*row)); !taken) return std::unexpected(std::move(taken.error()));
    }
    if (!batched || !round->resume) break;
    resume = std::move(round->resume);
  }
  return ScanOutput{std::move(collector.rows), where != nullptr};
}

// The residual filter a full scan prepares for itself: the WHERE compiled
// onto column slots, decoding first only the columns it reads.
struct ResidualFilter {
  std::optional<FilterNode> node;
  std::optional<RowDecodePlan> plan;
};

// A plan of the WHERE's columns, when they are fewer than the table's. A
// table with VIRTUAL columns is decoded whole: completing a partial row
// would leave out the VIRTUAL columns the WHERE did not read.
std::expected<std::optional<RowDecodePlan>, SqlError> where_columns_plan(const TableSchema& table, const Expr& where,
                                                                         const json::CancelFlag* cancel) {
  const auto columns = referenced_columns_sorted(where, table.columns());
  if (columns.size() >= table.columns().size() || table.has_virtual_columns()) return std::nullopt;
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  auto plan = RowDecodePlan::create(table, columns);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<RowDecodePlan>(std::move(*plan));
}

// Decodes the row an encoded predicate kept.
std::expected<Row, SqlError> decode_kept(const TableSchema& table, Bytes key, Bytes value, const ScanFilterArgs* args,
                                         const json::CancelFlag* cancel) {
  return decode_row_with_plan_or_full(args != nullptr ? &args->plans->full : nullptr, table, key, value, cancel);
}

// The row step of an encoded predicate: rows it rejects are never decoded.
std::expected<bool, SqlError> keep_if_passes(const EncodedPredicate& predicate, const TableSchema& table, Bytes key,
                                             Bytes value, const ScanFilterArgs* args, const json::CancelFlag* cancel,
                                             RowCollector& collector) {
  auto pass = eval_key_value_predicate(predicate, key, value);
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!*pass) return collector.go_on();
  auto row = decode_kept(table, key, value, args, cancel);
  if (!row) return std::unexpected(std::move(row.error()));
  return collector.take(std::move(*row));
}

// The residual filter over a row decoded through its plan or in full.
std::expected<std::optional<Row>, SqlError> residual_row(const TableSchema& table, const Expr& where,
                                                         const ResidualFilter& filter, Bytes key, Bytes value,
                                                         const json::CancelFlag* cancel) {
  auto row = decode_row_with_plan_or_full(filter.plan ? &*filter.plan : nullptr, table, key, value, cancel);
  if (!row) return std::unexpected(std::move(row.error()));
  EvalContext context;
  const auto resolver = table.resolver();
  context.resolver = resolver.get();
  context.row = *row;
  context.cancel = cancel;
  auto verdict = filter.node ? eval_filter_node(*filter.node, context) : evaluate(where, context);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (!filter_accepts(*verdict)) return std::optional<Row>();
  if (filter.plan) {
    if (auto ok = decode_rest_of_row(*filter.plan, *row, key, value, cancel); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return std::optional<Row>(std::move(*row));
}

std::expected<ScanOutput, SqlError> read_full_scan(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                                   std::optional<std::uint64_t> limit, const ScanFilterArgs* args,
                                                   const RowSink* sink) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::optional<EncodedPredicate> encoded;
  std::optional<JsonbContainmentPredicate> containment;
  std::optional<BytesFilter> bytes;
  ResidualFilter residual;
  const auto resolver = table.resolver();
  if (where != nullptr) {
    encoded = compile_key_value_predicate(*where, table);
    if (!encoded) containment = compile_jsonb_containment(*where, table);
    if (!encoded && !containment) bytes = BytesFilter::compile(*where, table, statement_parameters());
    if (!encoded && !containment && args == nullptr) {
      residual.node = compile_filter_node(*where, *resolver);
      auto plan = where_columns_plan(table, *where, cancel);
      if (!plan) return std::unexpected(std::move(plan.error()));
      residual.plan = std::move(*plan);
    }
  }
  RowCollector collector{{}, limit, sink};
  if (auto descriptor = txn.table(txn::name_bytes(table.name)); descriptor && sink == nullptr) {
    collector.rows.reserve(where != nullptr ? descriptor->entry_count / 4 : descriptor->entry_count);
  }
  auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (encoded) return keep_if_passes(*encoded, table, key, value, args, cancel, collector);
    if (containment) {
      auto column = decode_column(value, containment->stored_index);
      if (!column) return std::unexpected(std::move(column.error()));
      if (column->state == StoredColumn::State::Null) return collector.go_on();
      if (column->present() && column->ref.kind == ValueKind::Jsonb) {
        json::CancelPoll poll(cancel);
        if (auto before = poll.check(); !before) return std::unexpected(json::to_sql_error(before.error()));
        auto contains = json::jsonb_contains(column->ref.bytes, containment->constant, poll);
        if (!contains) return std::unexpected(json::to_sql_error(contains.error()));
        if (auto after = poll.check(); !after) return std::unexpected(json::to_sql_error(after.error()));
        if (!*contains) return collector.go_on();
        auto row = decode_kept(table, key, value, args, cancel);
        if (!row) return std::unexpected(std::move(row.error()));
        return collector.take(std::move(*row));
      }
    }
    if (bytes) {
      ROZ_EX_TRY(verdict, bytes->test(key, value));
      if (verdict == BytesFilter::Verdict::Reject) return collector.go_on();
      if (verdict == BytesFilter::Verdict::Accept) {
        ROZ_EX_TRY(row, decode_kept(table, key, value, args, cancel));
        return collector.take(std::move(row));
      }
    }
    if (residual.node) {
      auto row = residual_row(table, *where, residual, key, value, cancel);
      if (!row) return std::unexpected(std::move(row.error()));
      return collector.take(std::move(*row));
    }
    auto row = decode_and_filter_row(table, key, value, where, args, cancel);
    if (!row) return std::unexpected(std::move(row.error()));
    return collector.take(std::move(*row));
  };
  if (auto walked = full_scan_walk(txn, table.name, step); !walked) return std::unexpected(std::move(walked.error()));
  return ScanOutput{std::move(collector.rows), where != nullptr};
}

std::expected<ScanOutput, SqlError> write_full_scan(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                                    std::optional<std::uint64_t> limit, const ScanFilterArgs* args,
                                                    const RowSink* sink) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::optional<EncodedPredicate> encoded;
  ResidualFilter residual;
  if (where != nullptr) {
    if (args != nullptr) {
      encoded = compile_key_value_predicate(*where, table);
    } else if (auto comparison = compile_comparison(*where, table)) {
      encoded = EncodedPredicate{std::move(*comparison)};
    } else {
      auto plan = where_columns_plan(table, *where, cancel);
      if (!plan) return std::unexpected(std::move(plan.error()));
      residual.plan = std::move(*plan);
    }
  }
  RowCollector collector{{}, limit, sink};
  auto walked = visit_table_rows(txn, table.name, {}, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (encoded) return keep_if_passes(*encoded, table, key, value, args, cancel, collector);
    std::expected<std::optional<Row>, SqlError> row = where != nullptr && args == nullptr
                                                          ? residual_row(table, *where, residual, key, value, cancel)
                                                          : decode_and_filter_row(table, key, value, where, args, cancel);
    if (!row) return std::unexpected(std::move(row.error()));
    return collector.take(std::move(*row));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return ScanOutput{std::move(collector.rows), where != nullptr};
}

template <class Side>
std::expected<ScanOutput, SqlError> scan_key_path(Side side, const TableSchema& table, const Expr* where,
                                                  std::optional<std::uint64_t> limit, const AccessPath& path,
                                                  const ScanFilterArgs* args, const RowSink* sink) {
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) {
    return pk_lookup(side, table, where, *lookup, args, sink);
  }
  if (const auto* set = path.get_if<AccessPath::PkLookupSet>()) {
    return pk_lookup_set(side, table, where, limit, *set, args, sink);
  }
  if (const auto* prefix = path.get_if<AccessPath::PkPrefixScan>()) {
    const LeafWalkOptions options{prefix->prefix_key, Bytes(prefix->prefix_key), CancelPoll::PerCell};
    return pk_walk(side, table, where, limit, options, nullptr, args, sink);
  }
  if (const auto* range = path.get_if<AccessPath::PkRangeScan>()) {
    const LeafWalkOptions options{range->start_key, std::nullopt, CancelPoll::PerCell};
    return pk_walk(side, table, where, limit, options, range, args, sink);
  }
  return index_scan(side, table, where, limit, path, args, sink);
}

// Hands the rows of a collected scan to the sink, in order.
std::expected<bool, SqlError> drain_into(std::expected<ScanOutput, SqlError> scanned, const RowSink& sink) {
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  for (Row& row : scanned->rows) {
    auto more = sink(std::move(row));
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return scanned->where_applied;
}

std::expected<bool, SqlError> applied(std::expected<ScanOutput, SqlError> scanned) {
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return scanned->where_applied;
}

}  // namespace

std::optional<KeyRange> integer_key_place(Bytes key, std::span<const RangeBound> bounds) {
  if (key.empty() || key.front() != kTagInteger ||
      !std::all_of(bounds.begin(), bounds.end(),
                   [](const RangeBound& b) { return b.value.kind() == ValueKind::Integer; })) {
    return std::nullopt;
  }
  auto integer = decode_key_integer(key.subspan(1));
  if (!integer) return std::nullopt;
  const std::int64_t v = integer->value;
  for (const RangeBound& bound : bounds) {
    const std::int64_t b = bound.value.as_integer();
    switch (bound.op) {
      case BinOp::Lt:
        if (v >= b) return KeyRange::Past;
        break;
      case BinOp::LtEq:
        if (v > b) return KeyRange::Past;
        break;
      case BinOp::Gt:
        if (v <= b) return KeyRange::Below;
        break;
      case BinOp::GtEq:
        if (v < b) return KeyRange::Below;
        break;
      default: break;
    }
  }
  return KeyRange::InRange;
}

std::expected<KeyRange, SqlError> pk_range_place(Bytes key, const AccessPath::PkRangeScan& range) {
  if (const auto placed = integer_key_place(key, range.bounds)) return *placed;
  // Only the first key value is compared; decoding it alone allocates
  // nothing.
  auto first = decode_key_value(key);
  if (!first) return std::unexpected(std::move(first.error()));
  const Value& v = first->value;
  for (const RangeBound& bound : range.bounds) {
    const auto c = compare_values(v, bound.value);
    switch (bound.op) {
      case BinOp::Lt:
        if (c >= 0) return KeyRange::Past;
        break;
      case BinOp::LtEq:
        if (c > 0) return KeyRange::Past;
        break;
      case BinOp::Gt:
        if (c <= 0) return KeyRange::Below;
        break;
      case BinOp::GtEq:
        if (c < 0) return KeyRange::Below;
        break;
      default: break;
    }
  }
  return KeyRange::InRange;
}

std::vector<std::uint8_t> index_seek_key(const AccessPath::IndexScan& scan) {
  std::vector<std::uint8_t> seek = scan.prefix_key;
  for (const RangeBound& bound : scan.bounds) {
    if (bound.op != BinOp::Gt && bound.op != BinOp::GtEq) continue;
    std::vector<std::uint8_t> candidate = scan.prefix_key;
    encode_key_value(bound.value, candidate);
    if (candidate > seek) seek = std::move(candidate);
  }
  return seek;
}

std::expected<std::optional<Row>, SqlError> decode_and_filter_row(const TableSchema& table, Bytes key, Bytes value,
                                                                  const Expr* where,
                                                                  const ScanFilterArgs* filter_args,
                                                                  const json::CancelFlag* cancel) {
  if (filter_args != nullptr) {
    return filter_row_with_plans(*filter_args->plans, *filter_args->resolver, key, value, where, cancel);
  }
  auto row = decode_table_row(table, key, value, cancel);
  if (!row) return std::unexpected(std::move(row.error()));
  if (where == nullptr) return std::optional<Row>(std::move(*row));
  auto pass = where_accepts(*where, *table.resolver(), *row, cancel);
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!*pass) return std::optional<Row>();
  return std::optional<Row>(std::move(*row));
}

std::expected<ScanOutput, SqlError> scan_table(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit, AccessPath path,
                                               const ScanFilterArgs* filter_args) {
  if (buffer::is_cancelled(txn.cancel_token())) return std::unexpected(SqlError::interrupted());
  if (path.is<AccessPath::FullScan>()) return read_full_scan(txn, table, where, limit, filter_args, nullptr);
  if (const auto* inverted = path.get_if<AccessPath::InvertedScan>()) {
    // Without terms the index narrows nothing down: every row is a
    // candidate, never none.
    if (inverted->terms.empty()) {
      return read_full_scan(txn, table, &inverted->filter, std::nullopt, filter_args, nullptr);
    }
    return scan_inverted(txn, table, *inverted, filter_args);
  }
  return scan_key_path(ReadSide{txn}, table, where, limit, path, filter_args, nullptr);
}

std::expected<bool, SqlError> scan_table_into(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                              AccessPath path, const RowSink& sink,
                                              const ScanFilterArgs* filter_args) {
  if (buffer::is_cancelled(txn.cancel_token())) return std::unexpected(SqlError::interrupted());
  if (path.is<AccessPath::FullScan>()) {
    return applied(read_full_scan(txn, table, where, std::nullopt, filter_args, &sink));
  }
  if (const auto* inverted = path.get_if<AccessPath::InvertedScan>()) {
    if (inverted->terms.empty()) {
      return applied(read_full_scan(txn, table, &inverted->filter, std::nullopt, filter_args, &sink));
    }
    // The index's matches are collected first: the lookup merges postings.
    return drain_into(scan_inverted(txn, table, *inverted, filter_args), sink);
  }
  return applied(scan_key_path(ReadSide{txn}, table, where, std::nullopt, path, filter_args, &sink));
}

std::expected<bool, SqlError> scan_table_into(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              const RowSink& sink, const ScanFilterArgs* filter_args) {
  const AccessPath path = plan_table_access(table, where, false);
  if (path.is<AccessPath::FullScan>()) {
    return applied(write_full_scan(txn, table, where, std::nullopt, filter_args, &sink));
  }
  if (path.is<AccessPath::InvertedScan>()) {
    return std::unexpected(SqlError::internal_fault("InvertedScan only from plan_select_inverted"));
  }
  return applied(scan_key_path(WriteSide{txn}, table, where, std::nullopt, path, filter_args, &sink));
}

std::expected<ScanOutput, SqlError> scan_table(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit,
                                               const ScanFilterArgs* filter_args) {
  const AccessPath path = plan_table_access(table, where, false);
  if (path.is<AccessPath::FullScan>()) return write_full_scan(txn, table, where, limit, filter_args, nullptr);
  if (path.is<AccessPath::InvertedScan>()) {
    return std::unexpected(SqlError::internal_fault("InvertedScan only from plan_select_inverted"));
  }
  return scan_key_path(WriteSide{txn}, table, where, limit, path, filter_args, nullptr);
}

std::expected<ScanOutput, SqlError> scan_table(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                               std::optional<std::uint64_t> limit, AccessPath path,
                                               const ScanFilterArgs* filter_args) {
  if (path.is<AccessPath::FullScan>() || path.is<AccessPath::InvertedScan>()) {
    return write_full_scan(txn, table, where, limit, filter_args, nullptr);
  }
  return scan_key_path(WriteSide{txn}, table, where, limit, path, filter_args, nullptr);
}

std::expected<std::vector<MutationTarget>, SqlError> scan_mutation_targets(txn::WriteTxn& txn,
                                                                           const TableSchema& table,
                                                                           const Expr* where,
                                                                           const TargetTest& is_target,
                                                                           bool keys_only) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  const AccessPath path = plan_table_access(table, where, false);
  std::vector<MutationTarget> targets;
  // A key path that alone guarantees the WHERE leaves nothing to test.
  const auto* lookup_path = path.get_if<AccessPath::PkLookup>();
  const auto* range_path = path.get_if<AccessPath::PkRangeScan>();
  const bool covered = (lookup_path != nullptr && lookup_path->covers_where) ||
                       (range_path != nullptr && range_path->covers_where);
  const bool tested = is_target && !covered;
  // Targets of keys only decode just what the test reads: nothing when no
  // test runs, else the WHERE's columns.
  std::optional<RowDecodePlan> partial;
  // Keys only: a WHERE the stored bytes decide reads the same columns the
  // partial decode would, so rows it decides are never decoded. Compiled
  // without parameters (the caller's test may bind others than the
  // statement's), so a WHERE that reads one is left to the test.
  std::optional<BytesFilter> bytes;
  if (keys_only && tested && where != nullptr) {
    ROZ_EX_TRY(plan, where_columns_plan(table, *where, cancel));
    partial = std::move(plan);
    bytes = BytesFilter::compile(*where, table, {});
  }
  // Rows are decoded into one reused row; only targets are copied out. Once
  // the test fails, the walk goes on only to report a row that does not
  // decode, which wins over the test's error.
  Row row;
  std::optional<SqlError> test_failed;
  auto add = [&](Bytes key, Bytes value) -> std::expected<void, SqlError> {
    if (token_is_set(cancel)) return std::unexpected(SqlError::interrupted());
    if (bytes && !test_failed) {
      auto verdict = bytes->test(key, value);
      if (!verdict) {
        test_failed = std::move(verdict.error());
        return {};
      }
      if (*verdict == BytesFilter::Verdict::Reject) return {};
      if (*verdict == BytesFilter::Verdict::Accept) {
        targets.push_back({std::vector<std::uint8_t>(key.begin(), key.end()), Row()});
        return {};
      }
    }
    if (!keys_only || tested) {
      auto decoded = partial ? partial->decode_row(key, value, row, cancel)
                             : decode_table_row_into(table, key, value, row, cancel);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
    }
    if (test_failed) return {};
    if (tested) {
      auto kept = is_target(row);
      if (!kept) {
        test_failed = std::move(kept.error());
        return {};
      }
      if (!*kept) return {};
    }
    targets.push_back({std::vector<std::uint8_t>(key.begin(), key.end()), keys_only ? Row() : std::move(row)});
    return {};
  };
  auto finish = [&]() -> std::expected<std::vector<MutationTarget>, SqlError> {
    if (test_failed) return std::unexpected(std::move(*test_failed));
    return std::move(targets);
  };
  if (path.is<AccessPath::FullScan>()) {
    // A row that does not decode does not stop the walk; the last such
    // error is the result.
    std::optional<SqlError> failed;
    auto walked = txn.for_each_entry(txn::name_bytes(table.name),
                                        [&](Bytes key, Bytes value) -> std::expected<void, io::StorageError> {
                                          if (token_is_set(cancel)) return std::unexpected(io::StorageError::Interrupted{});
                                          if (auto ok = add(key, value); !ok) failed = std::move(ok.error());
                                          return {};
                                        });
    if (!walked) return std::unexpected(SqlError::storage(walked.error()));
    if (failed) return std::unexpected(std::move(*failed));
    return finish();
  }
  if (path.is<AccessPath::InvertedScan>()) {
    return std::unexpected(SqlError::internal_fault("InvertedScan only from plan_select_inverted"));
  }
  WriteSide side{txn};
  if (const auto* lookup = path.get_if<AccessPath::PkLookup>()) {
    const auto key = encode_key_list(lookup->key_values);
    auto value = side.get(table.name, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) {
      if (auto ok = add(key, **value); !ok) return std::unexpected(std::move(ok.error()));
    }
    return finish();
  }
  if (const auto* set = path.get_if<AccessPath::PkLookupSet>()) {
    for (const auto& key : set->keys) {
      if (token_is_set(cancel)) return std::unexpected(SqlError::interrupted());
      if (set->prefixes) {
        auto walked = side.walk(table.name, LeafWalkOptions{key, Bytes(key)},
                                [&](Bytes found, Bytes value) -> std::expected<bool, SqlError> {
                                  if (auto ok = add(found, value); !ok) return std::unexpected(std::move(ok.error()));
                                  return true;
                                });
        if (!walked) return std::unexpected(std::move(walked.error()));
        continue;
      }
      auto value = side.get(table.name, key);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) continue;
      if (auto ok = add(key, **value); !ok) return std::unexpected(std::move(ok.error()));
    }
    return finish();
  }
  if (const auto* scan = path.get_if<AccessPath::IndexScan>()) {
    const IndexDef* index = find_index_ignoring_case(table, scan->index_name);
    const std::size_t index_columns = index != nullptr ? index->keys.size() : scan->key_columns.size();
    auto round = index_round(side, table, *scan, index_columns, std::nullopt, std::nullopt);
    if (!round) return std::unexpected(std::move(round.error()));
    for (const auto& pk : round->keys) {
      auto value = side.get(table.name, pk);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) continue;
      if (auto ok = add(pk, **value); !ok) return std::unexpected(std::move(ok.error()));
    }
    return finish();
  }
  const auto* prefix = path.get_if<AccessPath::PkPrefixScan>();
  const auto* range = path.get_if<AccessPath::PkRangeScan>();
  const LeafWalkOptions options = prefix != nullptr
                                      ? LeafWalkOptions{prefix->prefix_key, Bytes(prefix->prefix_key)}
                                      : LeafWalkOptions{range->start_key, std::nullopt};
  auto walked = side.walk(table.name, options, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (range != nullptr) {
      auto place = pk_range_place(key, *range);
      if (!place) return std::unexpected(std::move(place.error()));
      if (*place == KeyRange::Past) return false;
      if (*place == KeyRange::Below) return true;
    }
    if (auto ok = add(key, value); !ok) return std::unexpected(std::move(ok.error()));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return finish();
}

}  // namespace roz::sql
