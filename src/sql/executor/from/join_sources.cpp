#include "sql/executor/from/join_sources.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <iterator>
#include <new>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/column_references.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/join.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/query/cte.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_pipeline.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/planner/access_path.h"
#include "sql/planner/join_order.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

bool names_row_of_statement(std::string_view qualifier) {
  const std::string lower = ascii_lower(qualifier);
  return lower == "new" || lower == "old" || lower == "excluded";
}

}  // namespace

bool collect_column_positions(const Expr& e, const ColumnResolver& resolver, std::vector<std::size_t>& out) {
  bool ok = true;
  for_each_column_reference(e, [&](const Expr& reference) {
    if (!ok) return;
    std::expected<std::size_t, SqlError> position = std::unexpected(SqlError::plan(""));
    if (const auto* column = reference.get_if<Expr::Column>()) {
      position = resolver.resolve(column->name);
    } else {
      const auto& qualified = reference.as<Expr::QualifiedColumn>();
      if (names_row_of_statement(qualified.table)) {
        ok = false;
        return;
      }
      position = resolver.resolve_qualified(qualified.table, qualified.column);
    }
    if (position) {
      out.push_back(*position);
    } else {
      ok = false;
    }
  });
  return ok;
}

namespace {

thread_local bool narrowing_enabled = true;

std::expected<void, SqlError> collect_one(QueryContext& context, const CteBindings& ctes, const std::string& written,
                                          const std::optional<std::string>& alias, SourceSet& out) {
  const std::string name = ascii_lower(written);
  SourceSet::Entry entry{alias ? ascii_lower(*alias) : name, written, nullptr, nullptr};
  std::vector<Row> rows;
  if (const SharedRowSet* bound = ctes.get(name)) {
    ROZ_EX_TRY(schema, table_schema_from_result_columns(name, (*bound)->columns, (*bound)->collations));
    out.schemas.push_back(std::move(schema));
    if (out.entries.empty()) {
      ROZ_EX_TRY(cloned, clone_rows_checked((*bound)->rows, context.cancel()));
      rows = std::move(cloned);
    } else {
      entry.borrowed = &(*bound)->rows;
    }
  } else if (const TableSchema* table = context.schema().get_table(name)) {
    out.schemas.push_back(*table);
    entry.table = table;
  } else {
    ROZ_EX_TRY(relation, resolve_named_source(context, name));
    out.schemas.push_back(std::move(relation.table));
    rows = std::move(relation.rows);
  }
  out.entries.push_back(std::move(entry));
  out.rows.push_back(std::move(rows));
  return {};
}

void sort_unique(std::vector<std::size_t>& positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

// Whether source `s` can lose a row to a NULL-extended one: the right side
// of a LEFT or FULL join, or a source of its item left of a RIGHT or FULL
// join (join_order.h: an item's joins NULL-extend its own sources alone).
bool null_supplied(std::span<const JoinClause> joins, std::size_t s) {
  // Join j adds source j + 1 to the sources on its left; its item starts
  // at `head`.
  std::size_t head = 0;
  for (std::size_t j = 0; j < joins.size(); ++j) {
    if (joins[j].from_item) {
      head = j + 1;
      continue;
    }
    const JoinType type = joins[j].join_type;
    if (s == j + 1 && (type == JoinType::Left || type == JoinType::FullOuter)) return true;
    if (head <= s && s <= j && (type == JoinType::Right || type == JoinType::FullOuter)) return true;
  }
  return false;
}

// Per join, the width of the combined columns its ON condition resolves
// over: the sources up to the one it joins, or for the step that brings in
// a FROM item joined whole (join_order.h) the whole item.
std::vector<std::size_t> on_condition_widths(std::span<const JoinClause> joins, std::span<const std::size_t> widths) {
  std::vector<std::size_t> ends(widths.size() + 1, 0);
  for (std::size_t s = 0; s < widths.size(); ++s) ends[s + 1] = ends[s] + widths[s];
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < joins.size(); ++j) out.push_back(ends[std::min(j + 2, widths.size())]);
  for (const JoinItem& item : join_items(joins)) {
    if (item.whole && item.first >= 1 && item.end <= widths.size()) out[item.first - 1] = ends[item.end];
  }
  return out;
}

// The source whose columns alone `conjunct` reads, over `resolver`; none
// when it reads none, several, or a name that does not resolve to one
// column, or when it may not be tested apart from the join (a subquery, an
// aggregate, a volatile call).
std::optional<std::size_t> single_source(const Expr& conjunct, const ColumnResolver& resolver,
                                         std::span<const std::size_t> widths) {
  if (contains_subquery(conjunct) || contains_aggregate(conjunct, true) || find_volatile_call(conjunct)) {
    return std::nullopt;
  }
  std::vector<std::size_t> positions;
  if (!collect_column_positions(conjunct, resolver, positions) || positions.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t p : positions) {
    std::size_t offset = 0;
    std::size_t s = 0;
    while (s < widths.size() && p >= offset + widths[s]) offset += widths[s++];
    if (s == widths.size() || (found && *found != s)) return std::nullopt;
    found = s;
  }
  return found;
}

// The rows of source `i`: lent, owned, or read now with the needed columns.
// The rows of source `i` that pass its filter, evaluated over `columns` (the
// source's own part of the combined columns): kept in place when the source
// owns them, copied when they are lent.
std::expected<std::span<const Row>, SqlError> filter_source_rows(SourceSet& sources, std::size_t i, const Expr& filter,
                                                                 std::span<const ColumnDef> columns,
                                                                 const json::CancelFlag* cancel) {
  const ColumnResolver local(columns);
  const bool lent = sources.entries[i].borrowed != nullptr;
  std::vector<Row>& owned = sources.rows[i];
  const std::size_t count = lent ? sources.entries[i].borrowed->size() : owned.size();
  std::vector<Row> kept;
  for (std::size_t r = 0; r < count; ++r) {
    ROZ_EX_CHECK(check_cancel_at(cancel, r));
    const Row& row = lent ? (*sources.entries[i].borrowed)[r] : owned[r];
    ROZ_EX_TRY(verdict, evaluate(filter, row_context(local, row, cancel)));
    if (!condition_is_true(verdict)) continue;
    kept.push_back(lent ? row : std::move(owned[r]));
  }
  owned = std::move(kept);
  return std::span<const Row>(owned);
}

// The decode plans of a filtered read of `table` that decodes only
// `columns` and the filter's, the filter's first; none when that is every
// column, or the table has VIRTUAL columns.
std::expected<std::optional<ScanDecodePlans>, SqlError> narrowed_scan_plans(const TableSchema& table,
                                                                             std::span<const std::size_t> columns,
                                                                             const Expr& filter) {
  using Out = std::optional<ScanDecodePlans>;
  if (table.has_virtual_columns()) return Out{};
  const std::vector<std::size_t> tested = referenced_columns_sorted(filter, table.columns());
  std::vector<std::size_t> all(columns.begin(), columns.end());
  all.insert(all.end(), tested.begin(), tested.end());
  sort_unique(all);
  if (all.size() >= table.columns().size()) return Out{};
  ROZ_EX_TRY(plans, narrowed_decode_plans(table, all, &filter));
  return Out(std::move(plans));
}

// The rows of source `i`: lent, owned, or read now with the needed columns.
// A catalog table with a filter of its own is read on the path the filter
// chooses, and only the rows it keeps; other rows are filtered as they are.
std::expected<std::span<const Row>, SqlError> source_rows(QueryContext& context, SourceSet& sources, std::size_t i,
                                                          const std::optional<JoinColumnNeeds>& needs,
                                                          const std::optional<Expr>& filter,
                                                          std::span<const ColumnDef> local) {
  const SourceSet::Entry& entry = sources.entries[i];
  if (entry.table != nullptr && filter) {
    const Expr* where = &*filter;
    std::optional<ScanDecodePlans> plans;
    if (needs) {
      ROZ_EX_TRY(made, narrowed_scan_plans(*entry.table, needs->source_columns[i], *where));
      plans = std::move(made);
    }
    const auto resolver = entry.table->resolver();
    const ScanFilterArgs args{plans ? &*plans : nullptr, resolver.get()};
    const ScanFilterArgs* narrowed = plans ? &args : nullptr;
    ScanOutput scanned;
    if (txn::ReadTxn* read = context.read_txn()) {
      AccessPath path = plan_table_access(*entry.table, where, false);
      if (entry.read_whole != nullptr) *entry.read_whole = path.is<AccessPath::FullScan>();
      ROZ_EX_TRY(found, scan_table(*read, *entry.table, where, std::nullopt, std::move(path), narrowed));
      scanned = std::move(found);
    } else {
      ROZ_EX_TRY(found, scan_table(*context.write_txn(), *entry.table, where, std::nullopt, narrowed));
      scanned = std::move(found);
    }
    sources.rows[i] = std::move(scanned.rows);
    if (!scanned.where_applied) return filter_source_rows(sources, i, *filter, local, context.cancel());
    return std::span<const Row>(sources.rows[i]);
  }
  if (entry.table != nullptr) {
    if (entry.read_whole != nullptr) *entry.read_whole = true;
    ROZ_EX_TRY(rows, read_join_source(context, *entry.table, needs ? &needs->source_columns[i] : nullptr));
    sources.rows[i] = std::move(rows);
  }
  if (filter) return filter_source_rows(sources, i, *filter, local, context.cancel());
  if (entry.borrowed != nullptr) return std::span<const Row>(*entry.borrowed);
  return std::span<const Row>(sources.rows[i]);
}

// The rows of table source `i` that an inner or left join with `left` can
// use, read by the primary keys the left rows name when the join's ON
// equates the table's one-column key with a left column or with an
// expression of the left side's columns, and the left side is small beside
// the table: a right row whose key no left row holds joins nothing. In a
// write transaction the reads see its own changes. None when the table is
// read as usual instead (a value the key cannot hold exactly, a computed key
// that fails, a lent or derived source).
std::expected<std::optional<std::span<const Row>>, SqlError> keyed_source_rows(
    QueryContext& context, SourceSet& sources, std::size_t i, const JoinClause& clause, const JoinKeySpec& keys,
    std::span<const Row> left, std::span<const ColumnDef> joined, const std::optional<Expr>& filter) {
  using Out = std::optional<std::span<const Row>>;
  const SourceSet::Entry& entry = sources.entries[i];
  const TableSchema* table = entry.table != nullptr ? entry.table : entry.lent_table;
  txn::ReadTxn* read = context.read_txn();
  txn::WriteTxn* write = context.write_txn();
  if (keyed_join_reads() == KeyedJoinReads::Never || table == nullptr || (read == nullptr && write == nullptr)) return Out{};
  if (clause.join_type != JoinType::Inner && clause.join_type != JoinType::Left) return Out{};
  const auto& pk = table->primary_key();
  if (pk.size() != 1 || !is_plain_key_column(table->columns()[pk.front()])) return Out{};
  const std::size_t left_width = joined.size() - sources.schemas[i].columns().size();
  const JoinKeyPair* pair = nullptr;
  std::size_t computed = 0;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const JoinKeyPair& candidate = keys.columns[k];
    if (keys.expression_keys()) {
      // A computed probe against the key column itself, compared as bytes.
      const ColumnResolver right(joined.subspan(left_width));
      const bool binary = collation_at(keys.collations, k) == static_cast<std::uint8_t>(Collation::Binary);
      if (binary && resolve_column_ref(*keys.build_exprs[k], right) == pk.front()) {
        pair = &candidate;
        computed = k;
      }
      continue;
    }
    const ColumnDef& probe = joined[candidate.probe_position];
    const bool binary = probe.data_type.kind != ValueKind::Text || probe.collation == Collation::Binary;
    if (candidate.build_position == pk.front() && binary) pair = &candidate;
  }
  if (pair == nullptr) return Out{};
  if (keyed_join_reads() == KeyedJoinReads::WhenSmall) {
    std::uint64_t entries = 0;
    if (read != nullptr) {
      const auto descriptor = read->table(txn::name_bytes(table->name));
      if (!descriptor) return Out{};
      entries = descriptor->entry_count;
    } else {
      const auto length = write->table_len(txn::name_bytes(table->name));
      if (!length) return Out{};
      entries = *length;
    }
    if (left.size() * 4 >= entries) return Out{};
  }
  const DataType& type = table->columns()[pk.front()].data_type;
  const ColumnResolver left_columns(joined.first(left_width));
  AccessPath::PkLookupSet set;
  set.keys.reserve(left.size());
  for (std::size_t r = 0; r < left.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(context.cancel(), r));
    Value value;
    if (keys.expression_keys()) {
      // A probe that fails to compute fails the join over the whole table.
      auto found = evaluate(*keys.probe_exprs[computed], row_context(left_columns, left[r], context.cancel()));
      if (!found) return Out{};
      value = std::move(*found);
    } else {
      value = left[r][pair->probe_position];
    }
    if (value.is_null()) continue;
    auto coerced = coerce_key_constant(type, BinOp::Eq, value);
    if (!coerced) return Out{};
    std::vector<std::uint8_t> encoded;
    encode_key_value(coerced->second, encoded);
    set.keys.push_back(std::move(encoded));
  }
  std::sort(set.keys.begin(), set.keys.end());
  set.keys.erase(std::unique(set.keys.begin(), set.keys.end()), set.keys.end());
  if (filter) set.residual = deep_copy(*filter);
  const Expr* where = filter ? &*filter : nullptr;
  ScanOutput found;
  if (read != nullptr) {
    ROZ_EX_TRY(scanned, scan_table(*read, *table, where, std::nullopt, AccessPath{std::move(set)}));
    found = std::move(scanned);
  } else {
    ROZ_EX_TRY(scanned, scan_table(*write, *table, where, std::nullopt, AccessPath{std::move(set)}));
    found = std::move(scanned);
  }
  sources.rows[i] = std::move(found.rows);
  return Out(std::span<const Row>(sources.rows[i]));
}

// The index nested-loop join of table source `i` with left rows of
// `left_width`, when its key and size make it the way (index_join.h).
std::expected<std::optional<IndexJoin>, SqlError> index_join_for(QueryContext& context, const SourceSet& sources,
                                                                 std::size_t i, const JoinClause& clause,
                                                                 const JoinKeySpec& keys,
                                                                 std::span<const ColumnDef> joined,
                                                                 std::size_t left_width,
                                                                 const std::optional<JoinColumnNeeds>& needs,
                                                                 const std::optional<Expr>& filter,
                                                                 std::size_t left_rows) {
  const SourceSet::Entry& entry = sources.entries[i];
  const TableSchema* table = entry.table != nullptr ? entry.table : entry.lent_table;
  if (table == nullptr) return std::optional<IndexJoin>();
  const IndexJoinInput input{*table,     clause, keys, joined, left_width, needs ? &needs->source_columns[i] : nullptr,
                             filter ? &*filter : nullptr, left_rows};
  return IndexJoin::plan(context, input);
}

// Whether LIMIT takes the joined rows as they come: no ORDER BY, grouping,
// aggregate, window call or DISTINCT needs rows past the ones it keeps, and
// no RIGHT or FULL join adds rows only once every left row is done.
bool limit_cuts_join(const SelectStmt& stmt) {
  if (!stmt.limit || stmt.distinct || !stmt.order_by.empty() || !stmt.group_by.empty() || stmt.having) return false;
  for (const JoinClause& join : stmt.joins) {
    if (join.join_type == JoinType::Right || join.join_type == JoinType::FullOuter) return false;
  }
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && contains_aggregate(e->expr, true)) return false;
  }
  return !stmt.where_clause || !contains_aggregate(*stmt.where_clause, true);
}

// The rows of a catalog table read a stretch at a time, in key order, for a
// join cut by LIMIT that may need only its first few: each stretch resumes
// after the last key read, with the columns the statement needs.
class LazyTableRows {
 public:
  static std::expected<std::unique_ptr<LazyTableRows>, SqlError> open(QueryContext& context, const TableSchema& table,
                                                                     const std::vector<std::size_t>* columns) {
    auto out = std::unique_ptr<LazyTableRows>(new LazyTableRows(context, table));
    if (columns != nullptr && columns->size() < table.columns().size()) {
      ROZ_EX_TRY(plan, RowDecodePlan::create(table, *columns));
      out->plan_ = std::move(plan);
    }
    return out;
  }

  // Reads on until `n` rows are held or the table ends.
  std::expected<void, SqlError> want(std::size_t n) {
    if (complete_ || rows_.size() >= n) return {};
    ROZ_EX_CHECK(check_cancel(context_.cancel()));
    bool ended = true;
    auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      if (resume_ && std::ranges::equal(key, *resume_)) return true;
      ROZ_EX_TRY(row, decode_row_with_plan_or_full(plan_ ? &*plan_ : nullptr, table_, key, value, context_.cancel()));
      rows_.push_back(std::move(row));
      if (rows_.size() < n) return true;
      resume_.emplace(key.begin(), key.end());
      ended = false;
      return false;
    };
    const Bytes start = resume_ ? Bytes(*resume_) : Bytes();
    if (txn::WriteTxn* write = context_.write_txn()) {
      ROZ_EX_CHECK(visit_table_rows(*write, table_.name, start, step));
    } else {
      ROZ_EX_CHECK(visit_table_rows(*context_.read_txn(), table_.name, start, step));
    }
    complete_ = ended;
    return {};
  }

  std::span<const Row> rows() const { return rows_; }
  // The rows held, handed over; the next are read after them.
  std::vector<Row> take() { return std::exchange(rows_, {}); }
  bool complete() const { return complete_; }

 private:
  LazyTableRows(QueryContext& context, const TableSchema& table) : context_(context), table_(table) {}

  QueryContext& context_;
  const TableSchema& table_;
  std::optional<RowDecodePlan> plan_;
  std::vector<Row> rows_;
  std::optional<std::vector<std::uint8_t>> resume_;
  bool complete_ = false;
};

// One join step of a join cut by LIMIT.
struct LimitedStep {
  const JoinClause* clause = nullptr;
  JoinKeySpec keys;
  std::span<const ColumnDef> joined;
  std::span<const Row> right;
  // Set when the right table is read only as far as the join gets (an
  // INNER or CROSS join over a table without a filter of its own).
  std::unique_ptr<LazyTableRows> lazy;
  // Set when the right table is read per left row by its key; `read`
  // gives its rows for batches the key declines.
  std::optional<IndexJoin> index;
  std::function<std::expected<std::span<const Row>, SqlError>()> read;
  bool right_read = true;
  // The right rows once all are held, with what the join builds over them
  // made on the first batch that needs it and kept for the next.
  std::optional<BatchJoin> batched;
  std::size_t left_width = 0;
  std::size_t right_width = 0;
  // Left rows per call: from one, doubled while a call's output stays
  // small (up to a cap), so that a selective join needs few calls, a
  // fan-out join makes no more rows than it must, and a growing one stays
  // bounded.
  std::size_t batch = 1;
};

// A join whose result is cut by LIMIT: each step joins its left rows a
// batch at a time and hands the output to the next step at once, so the
// rows in flight are bounded by a batch's output at each step, and the
// whole stops once it holds the rows LIMIT + OFFSET keep (after WHERE). The
// batches keep the order of the left rows, which a join's output follows.
// No step does more than the whole join's step over the left rows it has
// seen: its key tables are built once (BatchJoin), a batch costs a constant
// beyond its rows, and reading by key is capped (IndexJoin::cap_reads).
class LimitedJoin {
 public:
  LimitedJoin(std::vector<LimitedStep> steps, const JoinProjection* projection, const Expr* where,
              std::span<const ColumnDef> output, std::uint64_t need, const json::CancelFlag* cancel)
      : steps_(std::move(steps)), projection_(projection), where_(where), need_(need), cancel_(cancel) {
    if (where_ != nullptr) resolver_.emplace(output);
  }

  std::expected<std::vector<Row>, SqlError> run(std::vector<Row> first) {
    if (need_ > 0) ROZ_EX_CHECK(feed(0, std::move(first)));
    return std::move(out_);
  }

  // The same with the first source read a stretch at a time, as the
  // steps take its rows.
  std::expected<std::vector<Row>, SqlError> run(LazyTableRows& first) {
    for (std::size_t chunk = 1; need_ > 0;) {
      ROZ_EX_CHECK(first.want(chunk));
      const bool last = first.complete();
      ROZ_EX_TRY(done, feed(0, first.take()));
      if (done || last) break;
      chunk = std::min(chunk * 2, kRowsPerCall);
    }
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kRowsPerCall = 4096;

  // True once enough rows are kept.
  std::expected<bool, SqlError> feed(std::size_t level, std::vector<Row> rows) {
    if (level == steps_.size()) return keep(std::move(rows));
    LimitedStep& step = steps_[level];
    const JoinProjection* projection = level + 1 == steps_.size() ? projection_ : nullptr;
    std::size_t at = 0;
    if (step.lazy && !step.lazy->complete()) {
      ROZ_EX_TRY(done, feed_lazily(level, rows, at, projection));
      if (done) return true;
    }
    if (step.lazy) step.right = step.lazy->rows();
    const JoinRows make(projection, step.left_width, step.right_width);
    while (at < rows.size()) {
      const std::size_t n = std::min(step.batch, rows.size() - at);
      std::vector<Row> batch(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
      std::optional<std::vector<Row>> by_key;
      if (step.index) {
        ROZ_EX_TRY(probed, step.index->join(batch, make));
        by_key = std::move(probed);
      }
      if (!by_key && !step.right_read) {
        ROZ_EX_TRY(read, step.read());
        step.right = read;
        step.right_read = true;
      }
      std::vector<Row> joined;
      if (by_key) {
        joined = std::move(*by_key);
      } else {
        if (!step.batched) {
          step.batched.emplace(step.right, *step.clause, step.joined, step.left_width, step.right_width, step.keys,
                               projection, cancel_);
        }
        ROZ_EX_TRY(paired, step.batched->join(std::move(batch)));
        joined = std::move(paired);
      }
      const std::size_t produced = joined.size();
      ROZ_EX_TRY(done, feed(level + 1, std::move(joined)));
      if (done) return true;
      if (produced * 2 <= kRowsPerCall) {
        step.batch = std::min(step.batch * 2, kRowsPerCall);
      } else if (produced > kRowsPerCall && step.batch > 1) {
        step.batch /= 2;
      }
    }
    return false;
  }

  // One left row at a time against the right rows read so far, reading on
  // a growing stretch whenever a row has met them all, so that each left
  // row's matches still come in right-row order; `at` moves past the rows
  // done, until the right table is read whole.
  std::expected<bool, SqlError> feed_lazily(std::size_t level, const std::vector<Row>& rows, std::size_t& at,
                                            const JoinProjection* projection) {
    LimitedStep& step = steps_[level];
    for (; at < rows.size() && !step.lazy->complete(); ++at) {
      const Row& row = rows[at];
      std::size_t met = 0;
      for (std::size_t chunk = 1;; chunk = std::min(chunk * 2, kRowsPerCall)) {
        ROZ_EX_CHECK(step.lazy->want(met + chunk));
        const std::span<const Row> right = step.lazy->rows().subspan(met);
        if (right.empty()) break;
        met += right.size();
        std::vector<Row> one;
        one.push_back(row);
        ROZ_EX_TRY(joined, join_pair(std::move(one), right, *step.clause, step.joined, step.left_width,
                                     step.right_width, step.keys, cancel_, nullptr, projection));
        ROZ_EX_TRY(done, feed(level + 1, std::move(joined)));
        if (done) return true;
        if (step.lazy->complete() && met == step.lazy->rows().size()) break;
      }
    }
    return false;
  }

  std::expected<bool, SqlError> keep(std::vector<Row> rows) {
    for (Row& row : rows) {
      ROZ_EX_CHECK(check_cancel_at(cancel_, checked_++));
      if (where_ != nullptr) {
        ROZ_EX_TRY(verdict, evaluate(*where_, row_context(*resolver_, row, cancel_)));
        if (!condition_is_true(verdict)) continue;
      }
      out_.push_back(std::move(row));
      if (out_.size() >= need_) return true;
    }
    return false;
  }

  std::vector<LimitedStep> steps_;
  const JoinProjection* projection_;
  const Expr* where_;
  // Names are read only by a WHERE.
  std::optional<ColumnResolver> resolver_;
  std::uint64_t need_;
  const json::CancelFlag* cancel_;
  std::size_t checked_ = 0;
  std::vector<Row> out_;
};

}  // namespace

void set_join_narrowing(bool enabled) { narrowing_enabled = enabled; }

std::optional<JoinColumnNeeds> join_referenced_columns(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                                       std::span<const std::size_t> source_widths) {
  if (!narrowing_enabled) return std::nullopt;
  const ColumnResolver resolver(combined);
  std::vector<std::size_t> output;
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || !collect_column_positions(e->expr, resolver, output)) return std::nullopt;
  }
  const auto optional_ok = [&](const std::optional<Expr>& e) {
    return !e || collect_column_positions(*e, resolver, output);
  };
  if (!optional_ok(stmt.where_clause) || !optional_ok(stmt.having) || !optional_ok(stmt.limit) ||
      !optional_ok(stmt.offset)) {
    return std::nullopt;
  }
  for (const OrderByItem& item : stmt.order_by) {
    if (!collect_column_positions(item.expr, resolver, output)) return std::nullopt;
  }
  for (const Expr& e : stmt.group_by) {
    if (!collect_column_positions(e, resolver, output)) return std::nullopt;
  }
  sort_unique(output);
  // An ON condition resolves over the sources joined so far.
  std::vector<std::size_t> read = output;
  const std::vector<std::size_t> prefixes = on_condition_widths(stmt.joins, source_widths);
  for (std::size_t i = 0; i < stmt.joins.size() && i + 1 < source_widths.size(); ++i) {
    const JoinClause& join = stmt.joins[i];
    if (!join.on_clause) continue;
    const ColumnResolver joined(combined.first(std::min(prefixes[i], combined.size())));
    if (!collect_column_positions(*join.on_clause, joined, read)) return std::nullopt;
  }
  sort_unique(read);
  JoinColumnNeeds needs{std::vector<std::vector<std::size_t>>(source_widths.size()), std::move(output)};
  std::size_t source = 0;
  std::size_t offset = 0;
  for (std::size_t p : read) {
    while (source < source_widths.size() && p >= offset + source_widths[source]) offset += source_widths[source++];
    if (source == source_widths.size()) return std::nullopt;
    needs.source_columns[source].push_back(p - offset);
  }
  return needs;
}

std::expected<std::vector<Row>, SqlError> read_join_source(QueryContext& context, const TableSchema& table,
                                                           const std::vector<std::size_t>* columns) {
  const json::CancelFlag* cancel = context.cancel();
  ROZ_EX_CHECK(check_cancel(cancel));
  std::optional<RowDecodePlan> plan;
  if (columns != nullptr && columns->size() < table.columns().size()) {
    ROZ_EX_TRY(made, RowDecodePlan::create(table, *columns));
    plan = std::move(made);
  }
  std::vector<Row> rows;
  auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(row, decode_row_with_plan_or_full(plan ? &*plan : nullptr, table, key, value, cancel));
    rows.push_back(std::move(row));
    return true;
  };
  if (txn::WriteTxn* write = context.write_txn()) {
    ROZ_EX_CHECK(visit_table_rows(*write, table.name, {}, step));
    return rows;
  }
  txn::ReadTxn& read = *context.read_txn();
  if (auto descriptor = read.table(txn::name_bytes(table.name))) rows.reserve(descriptor->entry_count);
  ROZ_EX_CHECK(full_scan_walk(read, table.name, step));
  return rows;
}

JoinSourceFilters join_source_filters(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                      std::span<const std::size_t> widths) {
  std::vector<std::vector<Expr>> parts(widths.size());
  auto offer = [&](const Expr& conjunct, const ColumnResolver& resolver) {
    const std::optional<std::size_t> s = single_source(conjunct, resolver, widths);
    if (!s || null_supplied(stmt.joins, *s)) return false;
    parts[*s].push_back(deep_copy(conjunct));
    return true;
  };
  JoinSourceFilters out;
  if (stmt.where_clause) {
    const ColumnResolver resolver(combined);
    std::vector<Expr> rest;
    for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
      if (!offer(*conjunct, resolver)) rest.push_back(deep_copy(*conjunct));
      else out.where_reduced = true;
    }
    if (out.where_reduced) out.remaining_where = join_conjuncts(std::move(rest));
  }
  // An ON condition of an inner join resolves over the sources joined so far.
  const std::vector<std::size_t> prefixes = on_condition_widths(stmt.joins, widths);
  for (std::size_t j = 0; j < stmt.joins.size() && j + 1 < widths.size(); ++j) {
    const JoinClause& join = stmt.joins[j];
    if (!join.on_clause || (join.join_type != JoinType::Inner && join.join_type != JoinType::Cross)) continue;
    const ColumnResolver joined(combined.first(std::min(prefixes[j], combined.size())));
    for (const Expr* conjunct : split_conjuncts(*join.on_clause)) offer(*conjunct, joined);
  }
  for (auto& conjuncts : parts) out.filters.push_back(join_conjuncts(std::move(conjuncts)));
  return out;
}

std::expected<SourceSet, SqlError> collect_sources(QueryContext& context, const SelectStmt& stmt,
                                                   const CteBindings& ctes) {
  SourceSet out;
  ROZ_EX_CHECK(collect_one(context, ctes, stmt.from, stmt.from_alias, out));
  for (const JoinClause& join : stmt.joins) ROZ_EX_CHECK(collect_one(context, ctes, join.table.name, join.table.alias, out));
  return out;
}

std::expected<void, SqlError> prepare_join_subqueries(std::vector<JoinClause>& joins, const ScopeChain& chain,
                                                      const SelectExecutor& executor) {
  for (JoinClause& join : joins) {
    if (!join.on_clause || !contains_subquery(*join.on_clause)) continue;
    ROZ_EX_TRY(reads, subquery_reads_scope(executor.context().schema(), executor.ctes(), *join.on_clause, chain,
                                           executor.context().cancel()));
    if (reads) return std::unexpected(SqlError::unsupported("a subquery in a JOIN condition that reads a joined row"));
    if (!has_subquery_in_conditional(*join.on_clause)) {
      ROZ_EX_CHECK(rewrite_expr_in_place(*join.on_clause, run_every_subquery(executor)));
    }
  }
  return {};
}

namespace {

// What the join order reads of each source: its columns, its catalog
// table and its row count (the table's stored count, or the rows held).
std::vector<JoinOrderSource> join_order_sources(QueryContext& context, const SourceSet& sources,
                                                std::span<const ColumnDef> combined) {
  std::vector<JoinOrderSource> out;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < sources.entries.size(); ++i) {
    const SourceSet::Entry& entry = sources.entries[i];
    const std::size_t width = sources.schemas[i].columns().size();
    JoinOrderSource source{combined.subspan(offset, width), entry.table != nullptr ? entry.table : entry.lent_table,
                           std::nullopt};
    offset += width;
    if (entry.table != nullptr) {
      if (txn::ReadTxn* read = context.read_txn()) {
        if (auto descriptor = read->table(txn::name_bytes(entry.table->name))) source.rows = descriptor->entry_count;
      } else if (auto length = context.write_txn()->table_len(txn::name_bytes(entry.table->name))) {
        source.rows = *length;
      }
    } else {
      source.rows = entry.borrowed != nullptr ? entry.borrowed->size() : sources.rows[i].size();
    }
    out.push_back(source);
  }
  return out;
}

// The sources in the order given, by their written positions.
void permute_sources(SourceSet& sources, std::span<const std::size_t> order) {
  SourceSet out;
  for (std::size_t s : order) {
    out.entries.push_back(std::move(sources.entries[s]));
    out.schemas.push_back(std::move(sources.schemas[s]));
    out.rows.push_back(std::move(sources.rows[s]));
  }
  sources = std::move(out);
}

// The bare names of each ON condition, resolved among the sources of its
// own FROM item (join_order.h): a name one column there has is qualified by
// that source's binding, so that another item's column of the name neither
// makes it ambiguous nor is read in its place, and a name that only other
// items have is not found. Subqueries keep their names.
std::expected<void, SqlError> qualify_item_names(std::vector<JoinClause>& joins, std::span<const ColumnDef> combined,
                                                 std::span<const std::size_t> widths,
                                                 std::span<const std::string> bindings) {
  const std::vector<JoinItem> items = join_items(joins);
  if (items.size() < 2) return {};
  std::vector<std::size_t> offsets;
  for (std::size_t s = 0, offset = 0; s < widths.size(); offset += widths[s++]) offsets.push_back(offset);
  const ColumnResolver all(combined);
  for (const JoinItem& item : items) {
    for (std::size_t t = item.first + 1; t < item.end; ++t) {
      std::optional<Expr>& on = joins[t - 1].on_clause;
      if (!on) continue;
      const std::size_t start = offsets[item.first];
      const ColumnResolver own(combined.subspan(start, offsets[t] + widths[t] - start));
      std::optional<SqlError> error;
      walk_expr_tree(
          *on,
          [&](Expr& e) {
            const auto* column = e.get_if<Expr::Column>();
            if (column == nullptr) return WalkAction::Continue;
            const auto found = own.resolve(column->name);
            if (!found) {
              if (found.error().kind() == SqlErrorKind::ColumnNotFound && all.resolve(column->name)) {
                error = SqlError::column_not_found(column->name);
                return WalkAction::Stop;
              }
              return WalkAction::SkipChildren;
            }
            const std::size_t p = start + *found;
            const std::size_t s =
                static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), p) - offsets.begin()) - 1;
            if (std::count(bindings.begin(), bindings.end(), bindings[s]) == 1) {
              e = Expr::qualified_column(bindings[s], column->name);
            }
            return WalkAction::SkipChildren;
          },
          [](SelectStmt&) { return WalkAction::SkipChildren; });
      if (error) return std::unexpected(std::move(*error));
    }
  }
  return {};
}

// Whether every WHERE conjunct that reads no source holds: such a conjunct
// (a constant, or a subquery that reads no row of the statement) decides for
// all rows at once, so it is tested once, before any source is read. A WHERE
// with a subquery under CASE or COALESCE runs its subqueries only where a
// row reaches them, so none of them is run here.
std::expected<bool, SqlError> row_independent_conjuncts_hold(const SelectStmt& stmt, const ScopeChain& chain,
                                                             const SelectExecutor& executor) {
  if (!stmt.where_clause) return true;
  QueryContext& context = executor.context();
  const bool subqueries_when_reached = has_subquery_in_conditional(*stmt.where_clause);
  for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
    bool reads = false;
    for_each_column_reference(*conjunct, [&](const Expr&) { reads = true; });
    if (reads || contains_aggregate(*conjunct, true) || find_volatile_call(*conjunct)) continue;
    if (contains_subquery(*conjunct)) {
      if (subqueries_when_reached) continue;
      ROZ_EX_TRY(outer, subquery_outer_positions(context.schema(), executor.ctes(), *conjunct, chain, context.cancel()));
      if (outer) continue;
    }
    ROZ_EX_TRY(value, rewrite_expr(*conjunct, run_every_subquery(executor)));
    ROZ_EX_TRY(verdict, evaluate(value, row_context(empty_column_resolver(), {}, context.cancel())));
    if (!condition_is_true(verdict)) return false;
  }
  return true;
}

std::expected<QueryResult, SqlError> join_and_finish(const SelectStmt& stmt, SourceSet sources,
                                                     const SelectExecutor& executor) {
  QueryContext& context = executor.context();
  const json::CancelFlag* cancel = context.cancel();
  std::vector<ScopeSource> scope_sources;
  std::vector<std::pair<std::string, const TableSchema*>> all;
  std::vector<std::size_t> widths;
  for (std::size_t i = 0; i < sources.entries.size(); ++i) {
    scope_sources.push_back(
        {sources.entries[i].binding_name, sources.entries[i].written_name, sources.schemas[i].columns()});
    all.emplace_back(sources.entries[i].binding_name, &sources.schemas[i]);
    widths.push_back(sources.schemas[i].columns().size());
  }
  ScopeChain chain = scope_inputs_for_sources(scope_sources);
  SelectStmt copy = deep_copy(stmt);
  ROZ_EX_CHECK(prepare_join_subqueries(copy.joins, chain, executor));
  const std::vector<ColumnDef> written_combined = combined_join_columns(all);
  ROZ_EX_TRY(rows_possible, row_independent_conjuncts_hold(copy, chain, executor));
  if (!rows_possible) {
    // No row passes: the sources are not read, the pipeline sees none.
    if (select_contains_subquery(copy)) {
      return run_pipeline_with_subqueries(copy, std::move(chain), {}, written_combined, executor);
    }
    const PipelineContext pipeline{written_combined, copy, written_combined.size(), cancel, nullptr, nullptr, false};
    return run_select_pipeline({}, pipeline);
  }
  std::vector<std::string> bindings;
  for (const SourceSet::Entry& entry : sources.entries) bindings.push_back(entry.binding_name);
  ROZ_EX_CHECK(qualify_item_names(copy.joins, written_combined, widths, bindings));
  // The FROM list in the order the join meets it, its linking conjuncts in
  // the ON conditions (join_order.h). Where the rows keep every column they
  // go back to the written order at the last step.
  std::optional<std::vector<std::size_t>> restore;
  if (auto planned = plan_join_order(copy, written_combined, join_order_sources(context, sources, written_combined))) {
    copy = std::move(planned->stmt);
    if (planned->reordered()) {
      restore = planned->written_positions(widths);
      permute_sources(sources, planned->order);
      all.clear();
      widths.clear();
      for (std::size_t i = 0; i < sources.entries.size(); ++i) {
        all.emplace_back(sources.entries[i].binding_name, &sources.schemas[i]);
        widths.push_back(sources.schemas[i].columns().size());
      }
    }
  }
  const std::vector<ColumnDef> combined = restore ? combined_join_columns(all) : written_combined;
  const bool subqueries = select_contains_subquery(copy);
  std::vector<std::optional<Expr>> filters(widths.size());
  if (!subqueries) {
    JoinSourceFilters pushed = join_source_filters(copy, combined, widths);
    filters = std::move(pushed.filters);
    // Every joined row holds a real row of each filtered source, which
    // passed its conjuncts: the WHERE keeps only the others.
    if (pushed.where_reduced) copy.where_clause = std::move(pushed.remaining_where);
  }
  // The columns read after the join are those of the reduced WHERE: a moved
  // conjunct is tested on its source's whole rows, read before the join.
  std::optional<JoinColumnNeeds> needs;
  if (!subqueries && !copy.joins.empty()) needs = join_referenced_columns(copy, combined, widths);
  // The combined positions the last step keeps, in output order.
  const std::vector<std::size_t>* kept = needs ? &needs->output_positions : restore ? &*restore : nullptr;
  // Each source's own columns, over which its filter is evaluated.
  std::vector<std::span<const ColumnDef>> locals;
  for (std::size_t i = 0, offset = 0; i < widths.size(); offset += widths[i++]) {
    locals.push_back(std::span<const ColumnDef>(combined).subspan(offset, widths[i]));
  }

  std::optional<std::uint64_t> budget;
  if (!subqueries && limit_cuts_join(copy)) {
    // A LIMIT or OFFSET that does not evaluate fails in the pipeline, as it would.
    if (auto k = ordered_row_budget(*copy.limit, copy.offset ? &*copy.offset : nullptr, cancel)) budget = *k;
  }
  // Under such a LIMIT a table without a filter of its own is read only as
  // far as the join gets.
  // A joined one only where it is met by a nested loop anyway (no key to
  // hash), so that no left row has to meet its rows twice.
  auto lazily = [&](std::size_t i, bool keyed) -> std::expected<std::unique_ptr<LazyTableRows>, SqlError> {
    if (!budget || sources.entries[i].table == nullptr || filters[i] || keyed) return std::unique_ptr<LazyTableRows>();
    if (i > 0 && copy.joins[i - 1].join_type != JoinType::Inner && copy.joins[i - 1].join_type != JoinType::Cross) {
      return std::unique_ptr<LazyTableRows>();
    }
    return LazyTableRows::open(context, *sources.entries[i].table, needs ? &needs->source_columns[i] : nullptr);
  };
  // The rows of source `i` as rows of the caller's own, which a join consumes.
  auto owned_rows = [&](std::size_t i) -> std::expected<std::vector<Row>, SqlError> {
    ROZ_EX_TRY(rows, source_rows(context, sources, i, needs, filters[i], locals[i]));
    if (sources.entries[i].borrowed != nullptr && !filters[i]) return clone_rows_checked(rows, cancel);
    return std::move(sources.rows[i]);
  };
  ROZ_EX_TRY(lazy_first, lazily(0, false));
  std::vector<Row> left;
  if (!lazy_first) {
    ROZ_EX_TRY(first, owned_rows(0));
    left = std::move(first);
  }
  std::size_t left_columns = widths[0];
  std::optional<JoinProjection> projection;
  if (budget) {
    std::vector<LimitedStep> steps;
    for (std::size_t i = 0; i < copy.joins.size(); ++i) {
      LimitedStep step;
      step.clause = &copy.joins[i];
      step.joined = std::span<const ColumnDef>(combined).first(left_columns + widths[i + 1]);
      step.left_width = left_columns;
      step.right_width = widths[i + 1];
      step.keys = extract_equi_join_keys(*step.clause, step.joined, left_columns);
      // How many left rows the step may see is not known; at most a few
      // more than LIMIT + OFFSET when the rows go through.
      const std::size_t expected_left = static_cast<std::size_t>(std::min<std::uint64_t>(*budget, 1u << 20));
      ROZ_EX_TRY(by_index, index_join_for(context, sources, i + 1, *step.clause, step.keys, step.joined,
                                          left_columns, needs, filters[i + 1], expected_left));
      // The first step's left rows are all known, so its table may be read by their keys.
      std::optional<std::span<const Row>> keyed;
      if (i == 0 && !by_index && !lazy_first) {
        ROZ_EX_TRY(by_key, keyed_source_rows(context, sources, 1, *step.clause, step.keys, left, step.joined,
                                             filters[1]));
        keyed = by_key;
      }
      if (by_index) {
        // The left rows to come are not known: reading by key stops where
        // reading the table whole would have cost less.
        by_index->cap_reads();
        step.index = std::move(*by_index);
        step.right_read = false;
        step.read = [&context, &sources, &needs, &filters, &locals, i] {
          return source_rows(context, sources, i + 1, needs, filters[i + 1], locals[i + 1]);
        };
      } else if (keyed) {
        step.right = *keyed;
      } else {
        ROZ_EX_TRY(lazy, lazily(i + 1, !step.keys.columns.empty()));
        if (lazy) {
          step.lazy = std::move(lazy);
        } else {
          ROZ_EX_TRY(read, source_rows(context, sources, i + 1, needs, filters[i + 1], locals[i + 1]));
          step.right = read;
        }
      }
      if (kept && i + 1 == copy.joins.size()) projection = build_join_projection(*kept, left_columns);
      left_columns += widths[i + 1];
      steps.push_back(std::move(step));
    }
    const std::vector<ColumnDef> columns = projection ? project_join_columns(combined, *kept) : combined;
    LimitedJoin join(std::move(steps), projection ? &*projection : nullptr,
                     copy.where_clause ? &*copy.where_clause : nullptr, columns, *budget, cancel);
    std::vector<Row> rows;
    if (lazy_first) {
      ROZ_EX_TRY(joined, join.run(*lazy_first));
      rows = std::move(joined);
    } else {
      ROZ_EX_TRY(joined, join.run(std::move(left)));
      rows = std::move(joined);
    }
    const PipelineContext pipeline{columns, copy, columns.size(), cancel, nullptr, nullptr, true};
    return run_select_pipeline(std::move(rows), pipeline);
  }
  // A pairwise join with the ON condition's hoisted subqueries, if any, per candidate.
  auto join_rows = [&](std::vector<Row> l, std::span<const Row> right, JoinClause& clause,
                       std::span<const ColumnDef> joined, std::size_t left_width, std::size_t right_width,
                       const JoinKeySpec& keys,
                       const JoinProjection* narrowed) -> std::expected<std::vector<Row>, SqlError> {
    SubquerySlots slots(executor, chain);
    if (clause.on_clause && has_subquery_in_conditional(*clause.on_clause)) ROZ_EX_CHECK(slots.hoist(*clause.on_clause));
    return join_pair(std::move(l), right, clause, joined, left_width, right_width, keys, cancel,
                     slots.empty() ? nullptr : &slots, narrowed);
  };
  const std::vector<JoinItem> items = join_items(copy.joins);
  for (std::size_t i = 0; i < copy.joins.size(); ++i) {
    const std::size_t left_width = left.empty() ? left_columns : left[0].size();
    JoinClause& clause = copy.joins[i];
    const auto item = std::find_if(items.begin(), items.end(), [&](const JoinItem& it) { return it.first == i + 1; });
    if (item != items.end() && item->whole) {
      // The item's own joins over its own rows, then one step with the rows
      // before it: its RIGHT and FULL joins NULL-extend its sources alone.
      const std::size_t offset = left_columns;
      ROZ_EX_TRY(first, owned_rows(item->first));
      std::vector<Row> unit = std::move(first);
      std::size_t unit_width = widths[item->first];
      for (std::size_t t = item->first + 1; t < item->end; ++t) {
        const std::span<const ColumnDef> columns =
            std::span<const ColumnDef>(combined).subspan(offset, unit_width + widths[t]);
        JoinClause& inner = copy.joins[t - 1];
        const JoinKeySpec keys = extract_equi_join_keys(inner, columns, unit_width);
        ROZ_EX_TRY(right, source_rows(context, sources, t, needs, filters[t], locals[t]));
        ROZ_EX_TRY(rows, join_rows(std::move(unit), right, inner, columns, unit_width, widths[t], keys, nullptr));
        unit = std::move(rows);
        sources.rows[t].clear();
        unit_width += widths[t];
      }
      const std::span<const ColumnDef> joined = std::span<const ColumnDef>(combined).first(left_columns + unit_width);
      const JoinKeySpec keys = extract_equi_join_keys(clause, joined, left_width);
      if (kept && item->end == widths.size()) projection = build_join_projection(*kept, left_width);
      ROZ_EX_TRY(rows, join_rows(std::move(left), unit, clause, joined, left_width, unit_width, keys,
                                 projection ? &*projection : nullptr));
      left = std::move(rows);
      left_columns += unit_width;
      i = item->end - 2;
      continue;
    }
    const std::span<const ColumnDef> joined = std::span<const ColumnDef>(combined).first(left_columns + widths[i + 1]);
    const JoinKeySpec keys = extract_equi_join_keys(clause, joined, left_width);
    if (kept && i + 1 == copy.joins.size()) projection = build_join_projection(*kept, left_width);
    if (!subqueries) {
      ROZ_EX_TRY(by_index, index_join_for(context, sources, i + 1, clause, keys, joined, left_width, needs,
                                          filters[i + 1], left.size()));
      if (by_index) {
        const JoinRows make(projection ? &*projection : nullptr, left_width, widths[i + 1]);
        ROZ_EX_TRY(rows, by_index->join(left, make));
        if (rows) {
          left = std::move(*rows);
          left_columns += widths[i + 1];
          continue;
        }
      }
    }
    ROZ_EX_TRY(keyed, keyed_source_rows(context, sources, i + 1, clause, keys, left, joined, filters[i + 1]));
    std::span<const Row> right;
    if (keyed) {
      right = *keyed;
    } else {
      ROZ_EX_TRY(read, source_rows(context, sources, i + 1, needs, filters[i + 1], locals[i + 1]));
      right = read;
    }
    ROZ_EX_TRY(rows, join_rows(std::move(left), right, clause, joined, left_width, widths[i + 1], keys,
                               projection ? &*projection : nullptr));
    left = std::move(rows);
    sources.rows[i + 1].clear();
    left_columns += widths[i + 1];
  }
  // The scope chain names the sources in the written order, as the rows now hold them.
  if (subqueries) return run_pipeline_with_subqueries(copy, std::move(chain), std::move(left), written_combined, executor);
  const std::vector<ColumnDef> columns = projection ? project_join_columns(combined, *kept) : combined;
  const PipelineContext pipeline{columns, copy, columns.size(), cancel, nullptr, nullptr, false};
  return run_select_pipeline(std::move(left), pipeline);
}

}  // namespace

std::expected<QueryResult, SqlError> execute_joined_sources(const SelectStmt& stmt, SourceSet sources,
                                                            const SelectExecutor& executor) {
  // An exhausted heap is reported by what it was doing; the pieces built so
  // far are released on the way out.
  return platform::naming_out_of_memory(
      {"out of memory while building a join result"}, [&]() -> std::expected<QueryResult, SqlError> {
        platform::fault_point(kJoinFaultSite);
        auto joined = join_and_finish(stmt, std::move(sources), executor);
        if (!joined) return std::unexpected(name_whole_row_reference(std::move(joined.error()), stmt));
        return joined;
      });
}

std::expected<QueryResult, SqlError> select_over_named_sources(QueryContext& context, const SelectStmt& stmt,
                                                               const CteBindings& ctes) {
  ROZ_EX_TRY(sources, collect_sources(context, stmt, ctes));
  const SelectExecutor executor(context, ctes);
  return execute_joined_sources(stmt, std::move(sources), executor);
}

}  // namespace roz::sql
