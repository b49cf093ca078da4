#include "sql/planner/join_order.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <set>
#include <string>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/volatility.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

thread_local bool planning_enabled = true;

// Guesses for a condition no key decides, as planners without statistics use.
constexpr double kEqualShare = 0.1;
constexpr double kRangeShare = 1.0 / 3.0;
constexpr double kOtherShare = 0.5;

// A join being built one source at a time: the sources in, the links met,
// the estimated rows and the sum of the intermediate results so far.
class Walk {
 public:
  explicit Walk(const JoinOrderGraph& graph)
      : graph_(&graph), placed_(graph.rows.size(), false), met_(graph.links.size(), false) {}

  void add_item(std::size_t item) {
    for (std::size_t s : graph_->items[item]) add_source(s);
    order_.push_back(item);
  }

  // Whether some condition not met yet reads the item and only sources
  // already in, and is tested where the item comes in: the item joins by a
  // condition rather than as a cross product. An item joined source by
  // source comes in by its first source, so the condition may read no
  // other of its sources; one joined whole comes in at once.
  bool linked(std::size_t item) const {
    const std::vector<std::size_t>& own = graph_->items[item];
    const bool whole = item < graph_->whole.size() && graph_->whole[item];
    const auto in_item = [&](std::size_t s) { return std::find(own.begin(), own.end(), s) != own.end(); };
    for (std::size_t l = 0; l < graph_->links.size(); ++l) {
      if (met_[l]) continue;
      bool reads_placed = false;
      bool reads_item = false;
      bool complete = true;
      bool at_head = true;
      for (std::size_t s : graph_->links[l].sources) {
        if (in_item(s)) {
          reads_item = true;
          at_head = at_head && s == own.front();
        } else if (placed_[s]) {
          reads_placed = true;
        } else {
          complete = false;
        }
      }
      if (complete && reads_item && reads_placed && (at_head || whole)) return true;
    }
    return false;
  }

  double rows() const { return rows_; }
  double work() const { return work_; }
  const std::vector<std::size_t>& order() const { return order_; }

 private:
  void add_source(std::size_t s) {
    double r = started_ ? rows_ * graph_->rows[s] : graph_->rows[s];
    placed_[s] = true;
    for (std::size_t l = 0; l < graph_->links.size(); ++l) {
      if (met_[l]) continue;
      const std::vector<std::size_t>& reads = graph_->links[l].sources;
      if (std::all_of(reads.begin(), reads.end(), [&](std::size_t x) { return placed_[x]; })) {
        met_[l] = true;
        // Met at a LEFT join, it is tested after the join and keeps its rows.
        if (!graph_->left_joined[s]) r *= graph_->links[l].selectivity;
      }
    }
    if (graph_->left_joined[s]) r = std::max(r, rows_);
    started_ = true;
    rows_ = r;
    work_ += r;
  }

  const JoinOrderGraph* graph_;
  std::vector<bool> placed_;
  std::vector<bool> met_;
  std::vector<std::size_t> order_;
  bool started_ = false;
  double rows_ = 1.0;
  double work_ = 0.0;
};

// One group of linked items in the greedy order from `group[start]`, and
// how many of its items were crossed in for want of a linked one.
std::pair<Walk, std::size_t> order_group_from(const JoinOrderGraph& graph, std::vector<std::size_t> group,
                                              std::size_t start) {
  Walk walk(graph);
  std::size_t crossed = 0;
  walk.add_item(group[start]);
  group.erase(group.begin() + static_cast<std::ptrdiff_t>(start));
  while (!group.empty()) {
    std::optional<std::size_t> best;
    std::optional<Walk> best_walk;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!walk.linked(group[i])) continue;
      Walk next = walk;
      next.add_item(group[i]);
      // `group` is sorted, so a tie keeps the smaller item, then the earlier one.
      if (!best_walk || next.rows() < best_walk->rows()) {
        best = i;
        best_walk.emplace(std::move(next));
      }
    }
    if (!best) {
      best = 0;
      best_walk.emplace(walk);
      best_walk->add_item(group.front());
      ++crossed;
    }
    walk = std::move(*best_walk);
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(*best));
  }
  return {std::move(walk), crossed};
}

// One group of linked items: greedy from its smallest item; when that
// walk has to cross an item in (its links join only from another start, as
// one whose last source is LEFT-joined), every start is tried and the walk
// with the fewest cross products, then the least work, is kept.
Walk order_group(const JoinOrderGraph& graph, std::vector<std::size_t> group) {
  std::vector<double> alone(graph.items.size(), 0.0);
  for (std::size_t item : group) {
    Walk w(graph);
    w.add_item(item);
    alone[item] = w.rows();
  }
  const auto smaller = [&](std::size_t a, std::size_t b) {
    return alone[a] < alone[b] || (alone[a] == alone[b] && a < b);
  };
  std::sort(group.begin(), group.end(), smaller);
  auto best = order_group_from(graph, group, 0);
  for (std::size_t start = 1; best.second > 0 && start < group.size(); ++start) {
    auto other = order_group_from(graph, group, start);
    if (other.second < best.second || (other.second == best.second && other.first.work() < best.first.work())) {
      best = std::move(other);
    }
  }
  return std::move(best.first);
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

// The bare name of a column reference, lower-cased; none for other nodes.
std::optional<std::string> referenced_name(const Expr& e) {
  if (const auto* column = e.get_if<Expr::Column>()) return ascii_lower(column->name);
  if (const auto* qualified = e.get_if<Expr::QualifiedColumn>()) return ascii_lower(qualified->column);
  return std::nullopt;
}

bool reads_no_column(const Expr& e) {
  bool none = true;
  for_each_column_reference(e, [&](const Expr&) { none = false; });
  return none && !contains_subquery(e);
}

// Whether `name` is a column of the table that no two rows share: the
// one-column primary key, or the one column of a unique index.
bool unique_column(const TableSchema* table, std::span<const ColumnDef> columns, std::string_view name) {
  if (table == nullptr) return false;
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& full = columns[i].name;
    const std::size_t dot = full.rfind('.');
    if (ascii_lower(dot == std::string::npos ? full : full.substr(dot + 1)) == name) position = i;
  }
  if (!position) return false;
  const auto& pk = table->primary_key();
  if (pk.size() == 1 && pk.front() == *position) return true;
  for (const IndexDef& index : table->indexes) {
    if (!index.unique || index.predicate_expr || index.keys.size() != 1) continue;
    const auto* key = std::get_if<IndexKeyColumn>(&index.keys.front());
    if (key != nullptr && key->position == *position) return true;
  }
  return false;
}

struct FilterContext {
  std::span<const ColumnDef> columns;
  const TableSchema* table;
  double table_rows;

  // The share one value of the column `e` names keeps.
  double equal_share(const Expr& e) const {
    const std::optional<std::string> name = referenced_name(e);
    if (name && unique_column(table, columns, *name)) return 1.0 / std::max(table_rows, 1.0);
    return kEqualShare;
  }

  double share(const Expr& e) const {
    if (const auto* binary = e.get_if<Expr::BinaryOp>()) {
      switch (binary->op) {
        case BinOp::And: return share(*binary->left) * share(*binary->right);
        case BinOp::Or: {
          const double a = share(*binary->left);
          const double b = share(*binary->right);
          return a + b - a * b;
        }
        case BinOp::Eq:
          if (reads_no_column(*binary->right)) return equal_share(*binary->left);
          if (reads_no_column(*binary->left)) return equal_share(*binary->right);
          return kEqualShare;
        case BinOp::NotEq: return 1.0 - kEqualShare;
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::LtEq:
        case BinOp::GtEq: return kRangeShare;
        default: return kOtherShare;
      }
    }
    if (const auto* unary = e.get_if<Expr::UnaryOp>(); unary != nullptr && unary->op == UnOp::Not) {
      return 1.0 - share(*unary->expr);
    }
    if (const auto* in = e.get_if<Expr::InList>()) {
      const double s = std::min(1.0, equal_share(*in->expr) * static_cast<double>(in->list.size()));
      return in->negated ? 1.0 - s : s;
    }
    if (const auto* between = e.get_if<Expr::Between>()) return between->negated ? 1.0 - kRangeShare : kRangeShare;
    if (e.is<Expr::IsNull>()) return kEqualShare;
    if (e.is<Expr::IsNotNull>()) return 1.0 - kEqualShare;
    return kOtherShare;
  }
};

// The sources whose columns `conjunct` reads, ascending; none when a
// reference does not resolve to one column.
std::optional<std::vector<std::size_t>> sources_read(const Expr& conjunct, const ColumnResolver& resolver,
                                                     std::span<const std::size_t> offsets) {
  std::vector<std::size_t> positions;
  if (!collect_column_positions(conjunct, resolver, positions)) return std::nullopt;
  std::vector<std::size_t> out;
  for (std::size_t p : positions) {
    const auto next = std::upper_bound(offsets.begin(), offsets.end(), p);
    out.push_back(static_cast<std::size_t>(next - offsets.begin()) - 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A condition whose test does not depend on where it runs.
bool movable(const Expr& conjunct) {
  return !contains_subquery(conjunct) && !contains_aggregate(conjunct, true) && !find_volatile_call(conjunct);
}

// The share of pairs a condition between sources keeps: an equality of an
// expression of one source with one of another keeps one pair in the
// larger count (a key, or a column with about as many values as rows).
double link_share(const Expr& conjunct, const ColumnResolver& resolver, std::span<const std::size_t> offsets,
                  std::span<const double> table_rows) {
  const auto* eq = conjunct.get_if<Expr::BinaryOp>();
  if (eq == nullptr || eq->op != BinOp::Eq) return kRangeShare;
  const auto left = sources_read(*eq->left, resolver, offsets);
  const auto right = sources_read(*eq->right, resolver, offsets);
  if (!left || !right || left->size() != 1 || right->size() != 1 || left->front() == right->front()) {
    return kRangeShare;
  }
  return 1.0 / std::max({table_rows[left->front()], table_rows[right->front()], 1.0});
}

bool null_extends_left(const JoinClause& join) {
  return join.join_type == JoinType::Right || join.join_type == JoinType::FullOuter;
}

TableRef source_ref(const SelectStmt& stmt, std::size_t s) {
  if (s == 0) return TableRef{stmt.from, stmt.from_alias, std::nullopt};
  return deep_copy(stmt.joins[s - 1].table);
}

// The sources a NULL in `e` makes NULL through: a column, and the operands
// of arithmetic and casts over it.
void strict_sources(const Expr& e, const ColumnResolver& resolver, std::span<const std::size_t> offsets,
                    std::vector<bool>& out) {
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    if (auto read = sources_read(e, resolver, offsets); read && read->size() == 1) out[read->front()] = true;
    return;
  }
  if (const auto* binary = e.get_if<Expr::BinaryOp>()) {
    switch (binary->op) {
      case BinOp::Add:
      case BinOp::Sub:
      case BinOp::Mul:
      case BinOp::Div:
      case BinOp::Mod:
        strict_sources(*binary->left, resolver, offsets, out);
        strict_sources(*binary->right, resolver, offsets, out);
        return;
      default: return;
    }
  }
  if (const auto* unary = e.get_if<Expr::UnaryOp>(); unary != nullptr && unary->op == UnOp::Neg) {
    strict_sources(*unary->expr, resolver, offsets, out);
  } else if (const auto* cast = e.get_if<Expr::Cast>()) {
    strict_sources(*cast->expr, resolver, offsets, out);
  }
}

// Marks the sources whose NULL-extended rows `conjunct` never accepts: it
// is NULL, so false, wherever such a source's columns are.
void null_rejected(const Expr& conjunct, const ColumnResolver& resolver, std::span<const std::size_t> offsets,
                   std::vector<bool>& out) {
  if (const auto* binary = conjunct.get_if<Expr::BinaryOp>()) {
    switch (binary->op) {
      case BinOp::And:
        null_rejected(*binary->left, resolver, offsets, out);
        null_rejected(*binary->right, resolver, offsets, out);
        return;
      case BinOp::Eq:
      case BinOp::NotEq:
      case BinOp::Lt:
      case BinOp::Gt:
      case BinOp::LtEq:
      case BinOp::GtEq:
        strict_sources(*binary->left, resolver, offsets, out);
        strict_sources(*binary->right, resolver, offsets, out);
        return;
      default: return;
    }
  }
  if (const auto* not_null = conjunct.get_if<Expr::IsNotNull>()) {
    strict_sources(*not_null->expr, resolver, offsets, out);
  } else if (const auto* between = conjunct.get_if<Expr::Between>()) {
    strict_sources(*between->expr, resolver, offsets, out);
  } else if (const auto* in = conjunct.get_if<Expr::InList>()) {
    strict_sources(*in->expr, resolver, offsets, out);
  }
}

// RIGHT and FULL joins whose NULL-extended rows the WHERE drops: such a
// join pads the sources of its item before it, and a WHERE conjunct that
// rejects a NULL of any of them rejects every padded row, so a RIGHT join
// is an inner one and a FULL join a LEFT one. The joins then take part in
// the planning like any other. (A LEFT join keeps its kind: its padded
// side is one source, which the order already meets after it.) None when
// no join changes.
std::optional<std::vector<JoinClause>> reduced_outer_joins(const SelectStmt& stmt, const ColumnResolver& resolver,
                                                           std::span<const std::size_t> offsets) {
  if (!stmt.where_clause) return std::nullopt;
  std::vector<bool> rejected(offsets.size(), false);
  for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
    if (!contains_subquery(*conjunct)) null_rejected(*conjunct, resolver, offsets, rejected);
  }
  std::optional<std::vector<JoinClause>> out;
  std::size_t head = 0;
  for (std::size_t j = 0; j < stmt.joins.size(); ++j) {
    const JoinClause& join = stmt.joins[j];
    if (join.from_item) head = j + 1;
    if (join.join_type != JoinType::Right && join.join_type != JoinType::FullOuter) continue;
    bool left_rejected = false;
    for (std::size_t s = head; s <= j; ++s) left_rejected = left_rejected || rejected[s];
    if (!left_rejected) continue;
    if (!out) out = deep_copy(stmt.joins);
    JoinType& type = (*out)[j].join_type;
    type = type == JoinType::Right ? JoinType::Inner : JoinType::Left;
  }
  return out;
}

// Conditions a WHERE conjunct implies that can join: an equality every
// branch of an OR holds (`(a.x = b.id AND ...) OR (a.x = b.id AND ...)`),
// and `x IN (y)`, which is `x = y`.
void implied_conjuncts(const Expr& conjunct, std::vector<Expr>& out) {
  if (const auto* in = conjunct.get_if<Expr::InList>(); in != nullptr && !in->negated && in->list.size() == 1) {
    out.push_back(Expr::binary(deep_copy(*in->expr), BinOp::Eq, deep_copy(in->list.front())));
    return;
  }
  const auto* either = conjunct.get_if<Expr::BinaryOp>();
  if (either == nullptr || either->op != BinOp::Or) return;
  // The branches of a chain of ORs.
  std::vector<const Expr*> branches;
  std::vector<const Expr*> pending{&conjunct};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* op = e->get_if<Expr::BinaryOp>(); op != nullptr && op->op == BinOp::Or) {
      pending.push_back(op->right.get());
      pending.push_back(op->left.get());
    } else {
      branches.push_back(e);
    }
  }
  const auto texts = [](const Expr& branch) {
    std::vector<std::string> out;
    for (const Expr* c : split_conjuncts(branch)) out.push_back(expr_to_sql(*c));
    return out;
  };
  for (const Expr* c : split_conjuncts(*branches.front())) {
    const auto* eq = c->get_if<Expr::BinaryOp>();
    if (eq == nullptr || eq->op != BinOp::Eq) continue;
    const std::string text = expr_to_sql(*c);
    const bool everywhere = std::all_of(branches.begin() + 1, branches.end(), [&](const Expr* branch) {
      const std::vector<std::string> own = texts(*branch);
      return std::find(own.begin(), own.end(), text) != own.end();
    });
    if (everywhere) out.push_back(deep_copy(*c));
  }
}

}  // namespace

bool JoinOrderPlan::reordered() const {
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (order[k] != k) return true;
  }
  return false;
}

std::vector<std::size_t> JoinOrderPlan::written_positions(std::span<const std::size_t> widths) const {
  std::vector<std::size_t> start(widths.size(), 0);
  for (std::size_t k = 0, offset = 0; k < order.size(); offset += widths[order[k++]]) start[order[k]] = offset;
  std::vector<std::size_t> out;
  for (std::size_t s = 0; s < widths.size(); ++s) {
    for (std::size_t c = 0; c < widths[s]; ++c) out.push_back(start[s] + c);
  }
  return out;
}

std::vector<JoinItem> join_items(std::span<const JoinClause> joins) {
  std::vector<JoinItem> out;
  out.push_back({0, 1, false});
  for (std::size_t j = 0; j < joins.size(); ++j) {
    if (joins[j].from_item) {
      out.push_back({j + 1, j + 2, false});
      continue;
    }
    out.back().end = j + 2;
    if (out.size() > 1 && null_extends_left(joins[j])) out.back().whole = true;
  }
  return out;
}

std::vector<std::size_t> choose_join_order(const JoinOrderGraph& graph) {
  const std::size_t n = graph.items.size();
  std::vector<std::size_t> written(n);
  std::iota(written.begin(), written.end(), 0);
  if (graph.fixed || n < 2) return written;
  std::vector<std::size_t> item_of(graph.rows.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t s : graph.items[i]) item_of[s] = i;
  }
  std::vector<std::size_t> parent = written;
  for (const JoinOrderLink& link : graph.links) {
    const std::size_t root = find_root(parent, item_of[link.sources.front()]);
    for (std::size_t s : link.sources) parent[find_root(parent, item_of[s])] = root;
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of_root(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t root = find_root(parent, i);
    if (group_of_root[root] == n) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(i);
  }
  struct Ordered {
    std::vector<std::size_t> items;
    double rank;
    std::size_t first_written;
  };
  std::vector<Ordered> ordered;
  for (std::vector<std::size_t>& group : groups) {
    const std::size_t first = group.front();
    Walk walk = order_group(graph, std::move(group));
    // Left-deep, a group before another costs its work plus its rows times
    // the other's work: the smaller (rows - 1) / work goes first.
    ordered.push_back({walk.order(), (walk.rows() - 1.0) / std::max(walk.work(), 1e-9), first});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    return a.rank < b.rank || (a.rank == b.rank && a.first_written < b.first_written);
  });
  std::vector<std::size_t> out;
  for (const Ordered& group : ordered) out.insert(out.end(), group.items.begin(), group.items.end());
  return out;
}

double estimate_filter_selectivity(std::span<const Expr* const> conjuncts, std::span<const ColumnDef> columns,
                                   const TableSchema* table, double table_rows) {
  const FilterContext context{columns, table, table_rows};
  double share = 1.0;
  for (const Expr* conjunct : conjuncts) share *= context.share(*conjunct);
  return share;
}

void set_join_planning(bool enabled) { planning_enabled = enabled; }

std::optional<JoinOrderPlan> plan_join_order(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                             std::span<const JoinOrderSource> sources) {
  const std::size_t n = sources.size();
  if (!planning_enabled || n < 2 || stmt.joins.size() + 1 != n || stmt.from.empty() || stmt.from_subquery ||
      stmt.from_args || stmt.from_json_table) {
    return std::nullopt;
  }
  for (const JoinClause& join : stmt.joins) {
    if (join.subquery || join.table.args) return std::nullopt;
  }
  // One item and no WHERE: nothing can move.
  if (!stmt.where_clause &&
      std::none_of(stmt.joins.begin(), stmt.joins.end(), [](const JoinClause& j) { return j.from_item; })) {
    return std::nullopt;
  }
  std::vector<std::size_t> offsets;
  std::size_t width = 0;
  for (const JoinOrderSource& source : sources) {
    offsets.push_back(width);
    width += source.columns.size();
  }
  if (width != combined.size()) return std::nullopt;
  const ColumnResolver resolver(combined);
  // Outer joins the WHERE makes inner are planned as such.
  const std::optional<std::vector<JoinClause>> reduced = reduced_outer_joins(stmt, resolver, offsets);
  const std::vector<JoinClause>& joins = reduced ? *reduced : stmt.joins;

  JoinOrderGraph graph;
  std::vector<std::size_t> item_of(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    if (s == 0 || joins[s - 1].from_item) graph.items.emplace_back();
    graph.items.back().push_back(s);
    item_of[s] = graph.items.size() - 1;
    graph.left_joined.push_back(s > 0 && joins[s - 1].join_type == JoinType::Left);
  }
  for (const JoinItem& item : join_items(joins)) {
    bool pads = false;
    for (std::size_t s = item.first + 1; s < item.end; ++s) pads = pads || null_extends_left(joins[s - 1]);
    graph.whole.push_back(pads);
  }
  std::set<std::string> bindings;
  for (std::size_t s = 0; s < n; ++s) {
    const TableRef ref = source_ref(stmt, s);
    if (!bindings.insert(ascii_lower(ref.alias ? *ref.alias : ref.name)).second) graph.fixed = true;
  }
  std::vector<double> table_rows;
  for (const JoinOrderSource& source : sources) {
    table_rows.push_back(source.rows ? static_cast<double>(*source.rows) : kUnknownSourceRows);
  }
  std::vector<std::vector<const Expr*>> filters(n);

  // The ON conditions stay where they are written; they count for the
  // estimates, and they pin the order when the items cannot move safely.
  for (std::size_t s = 1; s < n; ++s) {
    const JoinClause& join = joins[s - 1];
    if (!join.on_clause) continue;
    if (contains_subquery(*join.on_clause)) graph.fixed = true;
    for (const Expr* conjunct : split_conjuncts(*join.on_clause)) {
      const auto read = sources_read(*conjunct, resolver, offsets);
      if (!read) {
        graph.fixed = true;
        continue;
      }
      for (std::size_t r : *read) graph.fixed = graph.fixed || item_of[r] != item_of[s];
      if (read->size() >= 2) {
        graph.links.push_back({*read, link_share(*conjunct, resolver, offsets, table_rows)});
      } else if (read->size() == 1 && join.join_type != JoinType::Left) {
        filters[read->front()].push_back(conjunct);
      }
    }
  }
  // The WHERE conjuncts between sources move to the join.
  struct Moved {
    const Expr* conjunct;
    std::vector<std::size_t> sources;
  };
  std::vector<Moved> moved;
  std::vector<const Expr*> kept;
  // Conditions the conjuncts imply, which join where they can and are
  // dropped where they cannot: the conjunct itself is tested anyway.
  std::deque<Expr> implied;
  if (stmt.where_clause) {
    for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
      std::optional<std::vector<std::size_t>> read;
      if (movable(*conjunct)) read = sources_read(*conjunct, resolver, offsets);
      if (read && read->size() >= 2) {
        std::vector<Expr> extra;
        implied_conjuncts(*conjunct, extra);
        for (Expr& e : extra) {
          auto reads = sources_read(e, resolver, offsets);
          if (!reads || reads->size() < 2) continue;
          implied.push_back(std::move(e));
          graph.links.push_back({*reads, link_share(implied.back(), resolver, offsets, table_rows)});
          moved.push_back({&implied.back(), std::move(*reads)});
        }
        graph.links.push_back({*read, link_share(*conjunct, resolver, offsets, table_rows)});
        moved.push_back({conjunct, std::move(*read)});
        continue;
      }
      if (read && read->size() == 1) filters[read->front()].push_back(conjunct);
      kept.push_back(conjunct);
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    const double share = estimate_filter_selectivity(filters[s], sources[s].columns, sources[s].table, table_rows[s]);
    graph.rows.push_back(table_rows[s] * share);
  }

  const std::vector<std::size_t> items = choose_join_order(graph);
  JoinOrderPlan plan;
  for (std::size_t item : items) plan.order.insert(plan.order.end(), graph.items[item].begin(), graph.items[item].end());
  std::vector<std::size_t> step_of(n, 0);
  for (std::size_t k = 0; k < n; ++k) step_of[plan.order[k]] = k;
  const auto heads_item = [&](std::size_t s) { return s == 0 || joins[s - 1].from_item; };
  // No conjunct is tested before a RIGHT or FULL join of the first item,
  // which would then NULL-extend rows the WHERE would have dropped. The
  // later items that hold one are joined whole, by their first source.
  std::size_t first_free_step = 1;
  for (std::size_t k = 1; k < n && !heads_item(plan.order[k]); ++k) {
    if (null_extends_left(joins[plan.order[k] - 1])) first_free_step = k + 1;
  }
  std::vector<bool> whole(graph.items.size(), false);
  for (std::size_t k = 1; k < items.size(); ++k) {
    for (std::size_t s : graph.items[items[k]]) {
      if (!heads_item(s) && null_extends_left(joins[s - 1])) whole[items[k]] = true;
    }
  }
  // A conjunct goes to the step that joins the last source it reads, unless
  // that step is a LEFT join, whose ON it would change.
  std::vector<std::vector<const Expr*>> placed(n);
  bool any_placed = false;
  for (const Moved& m : moved) {
    std::size_t last = 0;
    for (std::size_t s : m.sources) last = std::max(last, step_of[s]);
    std::size_t s = plan.order[last];
    if (whole[item_of[s]]) s = graph.items[item_of[s]].front();
    if (last < first_free_step || (!heads_item(s) && joins[s - 1].join_type == JoinType::Left)) {
      kept.push_back(m.conjunct);
      continue;
    }
    placed[s].push_back(m.conjunct);
    any_placed = true;
  }
  if (!any_placed && !plan.reordered() && !reduced) return std::nullopt;

  // The WHERE keeps its other conjuncts in their written order.
  std::vector<Expr> rest;
  if (stmt.where_clause) {
    for (const Expr* conjunct : split_conjuncts(*stmt.where_clause)) {
      if (std::find(kept.begin(), kept.end(), conjunct) != kept.end()) rest.push_back(deep_copy(*conjunct));
    }
  }
  SelectStmt out = deep_copy(stmt);
  out.joins.clear();
  out.where_clause = join_conjuncts(std::move(rest));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t s = plan.order[k];
    TableRef ref = source_ref(stmt, s);
    if (k == 0) {
      out.from = std::move(ref.name);
      out.from_alias = std::move(ref.alias);
      // Conjuncts are placed on a later step: the first source has no ON.
      continue;
    }
    JoinClause clause;
    clause.table = std::move(ref);
    std::vector<Expr> on;
    if (heads_item(s)) {
      clause.join_type = JoinType::Cross;
      clause.from_item = true;
    } else {
      const JoinClause& written = joins[s - 1];
      clause.join_type = written.join_type;
      if (written.on_clause) on.push_back(deep_copy(*written.on_clause));
    }
    for (const Expr* conjunct : placed[s]) on.push_back(deep_copy(*conjunct));
    clause.on_clause = join_conjuncts(std::move(on));
    if (clause.on_clause && clause.join_type == JoinType::Cross) clause.join_type = JoinType::Inner;
    out.joins.push_back(std::move(clause));
  }
  plan.stmt = std::move(out);
  return plan;
}

}  // namespace roz::sql
