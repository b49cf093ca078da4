#include "sql/executor/inverted/fts_index_select.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>
#include <string>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/inverted/phrase_search.h"
#include "sql/executor/inverted/posting_lists.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/fts/inverted_entries.h"
#include "sql/planner/access_path.h"
#include "sql/types/ascii_text.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

using fts::TsQueryNode;
using fts::TsQueryOp;

FusedOutcome declined() { return std::optional<QueryResult>(); }
FusedOutcome answered(QueryResult result) { return std::optional<QueryResult>(std::move(result)); }

// One table, no joins, grouping, DISTINCT, derived or function source, no
// window call in the select list, and a WHERE clause.
bool plain_single_table(const SelectStmt& s) {
  if (!s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.from_subquery || s.from_json_table ||
      s.from_args || !s.where_clause) {
    return false;
  }
  return std::none_of(s.columns.begin(), s.columns.end(), [](const SelectColumn& item) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    return e != nullptr && contains_window_function(e->expr);
  });
}

// The column a bare or qualified reference names, as written.
std::optional<std::string_view> column_name(const Expr& expr) {
  if (const auto* c = expr.get_if<Expr::Column>()) return c->name;
  if (const auto* q = expr.get_if<Expr::QualifiedColumn>()) return q->column;
  return std::nullopt;
}

// The position within the primary key of the column named (ASCII case
// ignored), or none.
std::optional<std::size_t> key_position(const TableSchema& table, std::string_view name) {
  const auto& key = table.primary_key();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (equals_ignoring_ascii_case(table.columns()[key[i]].name, name)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> table_column(const TableSchema& table, std::string_view name) {
  for (const ColumnDef& c : table.columns()) {
    if (equals_ignoring_ascii_case(c.name, name)) return c.position;
  }
  return std::nullopt;
}

std::vector<std::string> names_of(const std::vector<ColumnDef>& columns) {
  std::vector<std::string> names;
  for (const ColumnDef& c : columns) names.push_back(c.name);
  return names;
}

// ---- Ranked top-k ----------------------------------------------------------

constexpr double kRankWeights[4] = {0.1, 0.2, 0.4, 1.0};  // D, C, B, A

// The heap entry: a larger key comes earlier; equal keys by ascending id.
struct RankedRow {
  std::uint64_t rank_key = 0;
  std::int64_t row_id = 0;
};

bool comes_earlier(const RankedRow& a, const RankedRow& b) {
  return a.rank_key != b.rank_key ? a.rank_key > b.rank_key : a.row_id < b.row_id;
}

// The term-list indexes of the rank query's lexemes in depth-first order;
// none when it is not an AND tree of plain lexemes of the WHERE query.
std::expected<std::optional<std::vector<std::size_t>>, SqlError> compile_rank_query(
    const TsQueryNode& root, std::span<const std::vector<std::uint8_t>> terms, const json::CancelFlag* token) {
  std::vector<std::size_t> scoring;
  std::vector<const TsQueryNode*> stack = {&root};
  for (std::size_t visited = 0; !stack.empty(); ++visited) {
    ROZ_EX_CHECK(check_cancel_at(token, visited));
    const TsQueryNode* node = stack.back();
    stack.pop_back();
    if (node->op == TsQueryOp::And) {
      stack.push_back(node->right.get());
      stack.push_back(node->left.get());
      continue;
    }
    if (node->op != TsQueryOp::Lexeme || node->prefix || node->weights != 0) return std::nullopt;
    const std::vector<std::uint8_t> text(node->text.begin(), node->text.end());
    const auto at = std::lower_bound(terms.begin(), terms.end(), text);
    if (at == terms.end() || *at != text) return std::nullopt;
    scoring.push_back(static_cast<std::size_t>(at - terms.begin()));
  }
  return std::optional<std::vector<std::size_t>>(std::move(scoring));
}

struct RankedPlan {
  std::vector<std::uint8_t> item_kinds;  // 0 the key, 1 the rank
  std::vector<std::string> names;
  std::vector<std::size_t> scoring;
  bool descending = false;
  std::uint64_t limit = 0;
};

std::expected<std::optional<RankedPlan>, SqlError> plan_ranked_topk(const TableSchema& table, const SelectStmt& s,
                                                                    const AccessPath::InvertedScan& scan,
                                                                    const json::CancelFlag* token) {
  using Plan = std::optional<RankedPlan>;
  if (scan.kind != IndexKind::kFtsTag || scan.recheck) return Plan();
  if (table.columns()[scan.column].data_type.kind != ValueKind::TsVector) return Plan();
  RankedPlan plan;
  std::optional<std::size_t> rank_item;
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const auto* item = s.columns[i].get_if<SelectColumn::ExprItem>();
    if (item == nullptr) return Plan();
    if (auto name = column_name(item->expr)) {
      if (!key_position(table, *name)) return Plan();
      plan.item_kinds.push_back(0);
      continue;
    }
    const auto* call = item->expr.get_if<Expr::Function>();
    if (call == nullptr || !equals_ignoring_ascii_case(call->name, "ts_rank") || call->args.size() != 2 || rank_item) {
      return Plan();
    }
    if (!is_bound_deterministic(call->args[1])) return Plan();
    auto document = column_name(call->args[0]);
    if (!document || ascii_lower(*document) != ascii_lower(table.columns()[scan.column].name)) return Plan();
    EvalContext no_row;
    no_row.cancel = token;
    auto query = evaluate(call->args[1], no_row);
    if (!query || query->kind() != ValueKind::TsQuery) return Plan();
    auto tree = fts::decode_tsquery_cancellable(query->as_bytes(), token);
    if (!tree) {
      if (tree.error().is_interrupted()) return std::unexpected(std::move(tree.error()));
      return Plan();
    }
    ROZ_EX_TRY(scoring, compile_rank_query(**tree, scan.terms, token));
    if (!scoring) return Plan();
    plan.scoring = std::move(*scoring);
    rank_item = i;
    plan.item_kinds.push_back(1);
  }
  if (!rank_item || s.order_by.size() != 1) return Plan();
  const std::vector<ColumnDef> outputs = build_output_columns(s.columns, table.columns());
  plan.names = names_of(outputs);
  const ColumnResolver output_resolver(outputs);
  ROZ_EX_TRY(order_column, resolve_order_by_key(s.order_by[0], output_resolver));
  if (order_column != rank_item) return Plan();
  plan.descending = s.order_by[0].descending;
  if (!s.limit) return Plan();
  ROZ_EX_TRY(limit, eval_limit_value(*s.limit, token));
  if (limit < 1 || s.offset) return Plan();
  plan.limit = static_cast<std::uint64_t>(limit);
  if (posting_key_kind(table) != PostingKeyKind::Integer) return Plan();
  return Plan(std::move(plan));
}

std::expected<QueryResult, SqlError> run_ranked_topk(txn::ReadTxn& txn, const AccessPath::InvertedScan& scan,
                                                     const RankedPlan& plan, const json::CancelFlag* token) {
  QueryResult result{plan.names, {}};
  std::vector<PostingList> lists(scan.terms.size());
  for (std::size_t i = 0; i < scan.terms.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    ROZ_EX_CHECK(load_posting_list(txn, scan.btree_name, fts::posting_prefix(scan.terms[i]), lists[i]));
    if (lists[i].size() == 0) return result;
  }
  std::size_t driver = 0;
  for (std::size_t i = 1; i < lists.size(); ++i) {
    if (lists[i].size() < lists[driver].size()) driver = i;
  }
  const std::size_t k = std::min<std::uint64_t>(plan.limit, lists[driver].size());
  std::vector<RankedRow> storage;
  storage.reserve(k);
  auto later = [](const RankedRow& a, const RankedRow& b) { return comes_earlier(a, b); };
  std::priority_queue<RankedRow, std::vector<RankedRow>, decltype(later)> heap(later, std::move(storage));
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::size_t examined = 0;
  const PostingList& drive = lists[driver];
  for (std::size_t entry = 0; entry < drive.size(); ++entry) {
    ROZ_EX_CHECK(check_cancel_at(token, entry));
    const std::int64_t id = drive.row_ids[entry];
    cursor[driver] = entry;
    bool held = true;
    for (std::size_t i = 0; i < lists.size() && held; ++i) {
      if (i == driver) continue;
      const std::vector<std::int64_t>& ids = lists[i].row_ids;
      while (cursor[i] < ids.size() && ids[cursor[i]] < id) ++cursor[i];
      held = cursor[i] < ids.size() && ids[cursor[i]] == id;
    }
    if (!held) continue;
    double score = 0;
    for (std::size_t term : plan.scoring) {
      const auto words = lists[term].positions_of(cursor[term]);
      if (words.empty()) continue;
      double weights = 0;
      for (std::uint16_t word : words) {
        ROZ_EX_CHECK(check_cancel_at(token, examined++));
        weights += kRankWeights[word >> 14];
      }
      score += weights * (1 + std::log1p(static_cast<double>(words.size())));
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(score);
    const RankedRow row{plan.descending ? bits : ~bits, id};
    if (heap.size() < k) {
      heap.push(row);
    } else if (comes_earlier(row, heap.top())) {
      heap.pop();
      heap.push(row);
    }
  }
  std::vector<RankedRow> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  ROZ_EX_TRY(order, cancellable_permutation_sort(
                        kept.size(), [&](std::uint64_t a, std::uint64_t b) { return comes_earlier(kept[a], kept[b]); },
                        token));
  for (std::size_t i = 0; i < order.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const RankedRow& r = kept[order[i]];
    const double score = std::bit_cast<double>(plan.descending ? r.rank_key : ~r.rank_key);
    Row row;
    row.reserve(plan.item_kinds.size());
    for (std::uint8_t kind : plan.item_kinds) row.push_back(kind == 0 ? Value::integer(r.row_id) : Value::real(score));
    result.rows.push_back(std::move(row));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return result;
}

// ---- Index-only search -----------------------------------------------------

struct OrderKey {
  std::size_t slot = 0;
  bool descending = false;
  Collation collation = Collation::Binary;
};

// One INTEGER key, ascending, every select item and ORDER BY item naming
// it: the first ORDER BY item sets the whole order, and OFFSET and LIMIT
// (evaluated as `apply_offset_limit` does) cut the keys before a row is
// built.
FusedOutcome answered_by_integer_keys(std::span<const std::int64_t> ids, const SelectStmt& select,
                                      std::vector<std::string> names, const json::CancelFlag* token) {
  const bool descending = !select.order_by.empty() && select.order_by.front().descending;
  // A negative value counts as 0; the result is at most `most`.
  const auto count = [](std::int64_t value, std::size_t most) {
    const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, most));
  };
  std::size_t begin = 0;
  std::size_t end = ids.size();
  if (select.offset) {
    ROZ_EX_TRY(offset, eval_limit_value(*select.offset, token));
    begin = count(offset, end);
  }
  if (select.limit) {
    ROZ_EX_TRY(limit, eval_limit_value(*select.limit, token));
    end = begin + count(limit, end - begin);
  }
  std::vector<Row> rows;
  rows.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i - begin));
    const Value key = Value::integer(ids[descending ? ids.size() - 1 - i : i]);
    rows.emplace_back(names.size(), key);
  }
  ROZ_EX_CHECK(check_cancel(token));
  return answered(QueryResult{std::move(names), std::move(rows)});
}

}  // namespace

std::optional<fts::TsQueryTree> tsquery_of_match(const Expr& expr) {
  const auto* match = expr.get_if<Expr::BinaryOp>();
  if (match == nullptr || match->op != BinOp::JsonPathMatch) return std::nullopt;
  auto query = evaluate(*match->right, EvalContext{});
  if (!query || query->kind() != ValueKind::TsQuery) return std::nullopt;
  auto tree = fts::decode_tsquery(query->as_bytes());
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

FusedOutcome execute_ranked_fts_topk(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& select) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(token));
  if (!plain_single_table(select)) return declined();
  AccessPath path = plan_table_access(table, &*select.where_clause, true);
  const auto* scan = path.get_if<AccessPath::InvertedScan>();
  if (scan == nullptr) return declined();
  ROZ_EX_TRY(plan, plan_ranked_topk(table, select, *scan, token));
  if (!plan) return declined();
  ROZ_EX_TRY(result, run_ranked_topk(txn, *scan, *plan, token));
  return answered(std::move(result));
}

FusedOutcome index_only_fts_select(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& select) {
  const json::CancelFlag* token = flag_of_token(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(token));
  if (!plain_single_table(select)) return declined();
  AccessPath path = plan_table_access(table, &*select.where_clause, true);
  const auto* scan = path.get_if<AccessPath::InvertedScan>();
  if (scan == nullptr || scan->terms.empty()) return declined();
  std::optional<fts::TsQueryTree> chain;
  if (scan->recheck) {
    if (scan->kind != IndexKind::kFtsTag) return declined();
    chain = tsquery_of_match(scan->filter);
    if (!chain || !is_pure_phrase(**chain)) return declined();
  }
  // The key position and the output name of every select item.
  std::vector<std::size_t> projection;
  std::vector<std::string> names;
  for (const SelectColumn& column : select.columns) {
    const auto* item = column.get_if<SelectColumn::ExprItem>();
    if (item == nullptr) return declined();
    auto name = column_name(item->expr);
    if (!name || !table_column(table, *name)) return declined();
    auto position = key_position(table, *name);
    if (!position) return declined();
    projection.push_back(*position);
    // Named as the general path names it, a qualifier included.
    names.push_back(select_item_name(*item));
  }
  for (const OrderByItem& item : select.order_by) {
    auto name = column_name(item.expr);
    if (item.output_ordinal || !name || !key_position(table, *name)) return declined();
  }
  const PostingKeyKind kind = posting_key_kind(table);
  std::expected<std::optional<PostingKeys>, SqlError> found =
      chain ? phrase_search(txn, scan->btree_name, **chain, kind)
            : intersect_postings(txn, scan->btree_name, scan->terms, kind);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return answered(QueryResult{std::move(names), {}});
  const PostingKeys& keys = **found;
  if (kind == PostingKeyKind::Integer) return answered_by_integer_keys(keys.integers, select, std::move(names), token);

  std::vector<Row> rows;
  rows.reserve(keys.bytes.size());
  for (std::size_t i = 0; i < keys.bytes.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    Row row;
    row.reserve(projection.size());
    auto values = decode_key_values(keys.bytes[i], table.primary_key().size());
    if (!values) return std::unexpected(std::move(values.error()));
    for (std::size_t position : projection) row.push_back((*values)[position]);
    rows.push_back(std::move(row));
  }

  if (!select.order_by.empty()) {
    std::vector<OrderKey> order_keys;
    for (const OrderByItem& item : select.order_by) {
      const std::size_t position = *key_position(table, *column_name(item.expr));
      const auto slot = std::find(projection.begin(), projection.end(), position);
      if (slot == projection.end()) return declined();
      order_keys.push_back({static_cast<std::size_t>(slot - projection.begin()), item.descending,
                            table.columns()[table.primary_key()[position]].collation});
    }
    auto before = [&](std::uint64_t a, std::uint64_t b) {
      for (const OrderKey& key : order_keys) {
        const Value& x = rows[a][key.slot];
        const Value& y = rows[b][key.slot];
        auto c = x.kind() == ValueKind::Text && y.kind() == ValueKind::Text
                     ? compare_text_collated(key.collation, x.as_text(), y.as_text())
                     : compare_values_semantic(x, y);
        if (c == 0) continue;
        return key.descending ? c > 0 : c < 0;
      }
      return false;
    };
    ROZ_EX_TRY(order, cancellable_permutation_sort(rows.size(), before, token));
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (token != nullptr) ROZ_EX_CHECK(check_cancel_at(token, i));
      sorted.push_back(std::move(rows[order[i]]));
    }
    ROZ_EX_CHECK(check_cancel(token));
    rows = std::move(sorted);
  }
  ROZ_EX_CHECK(apply_offset_limit(rows, select.limit, select.offset, token));
  ROZ_EX_CHECK(check_cancel(token));
  return answered(QueryResult{std::move(names), std::move(rows)});
}

}  // namespace roz::sql
