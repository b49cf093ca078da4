#include "sql/executor/ddl/matview_drop.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/executor/ddl/drop_table.h"
#include "sql/executor/ddl/view_ddl.h"
#include "sql/executor/exec_support.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_entries.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

// Walks a query's relation references with the names its WITH clauses bind
// in scope; stops at the first reference to the name.
class RelationScan {
 public:
  explicit RelationScan(std::string_view lowered) : name_(lowered) {}

  bool found() const { return found_; }

  void query(const SelectQuery& q) {
    const std::size_t depth = scope_.size();
    if (q.recursive) {
      for (const CteDefinition& cte : q.ctes) scope_.push_back(ascii_lower(cte.name));
    }
    for (const CteDefinition& cte : q.ctes) {
      body(cte.body);
      if (!q.recursive) scope_.push_back(ascii_lower(cte.name));
    }
    body(q.body);
    scope_.resize(depth);
  }

  void body(const SelectBody& root) {
    std::vector<const SelectBody*> pending{&root};
    while (!pending.empty() && !found_) {
      const SelectBody& b = *pending.back();
      pending.pop_back();
      if (const auto* compound = b.get_if<CompoundSelect>()) {
        pending.push_back(compound->right.get());
        pending.push_back(compound->left.get());
        for (const OrderByItem& order : compound->order_by) expr(order.expr);
        if (compound->limit) expr(*compound->limit);
        if (compound->offset) expr(*compound->offset);
      } else if (const auto* select = b.get_if<SelectStmt>()) {
        this->select(*select);
      }
    }
  }

  void select(const SelectStmt& s) {
    if (s.from_subquery) {
      query(*s.from_subquery->query);
    } else if (s.from_json_table) {
      expr(s.from_json_table->source);
    } else if (s.from_args) {
      for (const Expr& arg : *s.from_args) expr(arg);
    } else if (!s.from.empty()) {
      relation(s.from);
    }
    for (const JoinClause& join : s.joins) {
      if (join.subquery) {
        query(*join.subquery->query);
      } else if (join.table.args) {
        for (const Expr& arg : *join.table.args) expr(arg);
      } else {
        relation(join.table.name);
      }
      if (join.on_clause) expr(*join.on_clause);
    }
    for (const SelectColumn& column : s.columns) {
      if (const auto* item = column.get_if<SelectColumn::ExprItem>()) expr(item->expr);
    }
    if (s.where_clause) expr(*s.where_clause);
    for (const Expr& group : s.group_by) expr(group);
    if (s.having) expr(*s.having);
    for (const OrderByItem& order : s.order_by) expr(order.expr);
    if (s.limit) expr(*s.limit);
    if (s.offset) expr(*s.offset);
  }

  // The subqueries inside an expression, each scanned as a SELECT of its own.
  void expr(const Expr& root) {
    if (found_) return;
    walk_exprs(
        root,
        [this](const Expr& e) {
          if (const auto* in = e.get_if<Expr::InSubquery>()) select(*in->subquery);
          if (const auto* exists = e.get_if<Expr::Exists>()) select(*exists->subquery);
          if (const auto* scalar = e.get_if<Expr::ScalarSubquery>()) select(*scalar->subquery);
          if (const auto* quantified = e.get_if<Expr::Quantified>()) {
            if (const auto* sub = quantified->right.get_if<SelectStmt>()) select(*sub);
          }
          return found_ ? WalkAction::Stop : WalkAction::Continue;
        },
        WalkOptions{.enter_subqueries = false});
  }

 private:
  void relation(std::string_view written) {
    const std::string lowered = ascii_lower(written);
    if (lowered != name_) return;
    if (std::find(scope_.begin(), scope_.end(), lowered) != scope_.end()) return;
    found_ = true;
  }

  std::string_view name_;
  std::vector<std::string> scope_;
  bool found_ = false;
};

template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct Dependents {
  std::vector<std::string> views;      // cache keys
  std::vector<std::string> matviews;   // cache keys
  std::vector<std::string> described;  // for the refusal, views first
};

Dependents find_dependents(const SchemaCache& cache, const std::string& name) {
  Dependents out;
  for (const std::string& key : sorted_keys(cache.views())) {
    const ViewDef* view = cache.get_view(key);
    if (view == nullptr || !sql_reads_relation(view->sql, name)) continue;
    out.views.push_back(key);
    out.described.push_back("view '" + key + "'");
  }
  for (const std::string& key : sorted_keys(cache.matviews())) {
    const MatviewDef* other = cache.get_matview(key);
    if (key == name || other == nullptr || !sql_reads_relation(other->select_sql, name)) continue;
    out.matviews.push_back(key);
    out.described.push_back("materialized view '" + other->name + "'");
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// `in_progress` holds the views whose drop is under way, so that a cycle of
// materialised views reading each other ends.
std::expected<void, SqlError> drop_matview(DdlContext& ctx, const DropMatviewStmt& stmt,
                                           std::unordered_set<std::string>& in_progress) {
  const std::string name = ascii_lower(stmt.name);
  const MatviewDef* found = ctx.cache.get_matview(name);
  if (found == nullptr) {
    if (stmt.if_exists) return {};
    return std::unexpected(SqlError::table_not_found(stmt.name));
  }
  const std::string backing = found->backing_table;
  in_progress.insert(name);
  Dependents dependents = find_dependents(ctx.cache, name);
  if (!dependents.described.empty() && !stmt.cascade) {
    return std::unexpected(SqlError::unsupported("cannot drop materialized view '" + stmt.name +
                                                 "': depended on by " + joined(dependents.described)));
  }
  for (const std::string& view : dependents.views) {
    ROZ_EX_CHECK(delete_view_entry(ctx.txn, view));
    ctx.cache.remove_view(view);
  }
  for (const std::string& other : dependents.matviews) {
    if (in_progress.contains(other)) continue;
    ROZ_EX_CHECK(drop_matview(ctx, DropMatviewStmt{other, true, true}, in_progress));
  }
  // The backing table itself, not what the view's name resolves to.
  if (auto table = ctx.cache.tables().find(ascii_lower(backing)); table != ctx.cache.tables().end()) {
    ROZ_EX_CHECK(drop_stored_table(ctx, table->second));
  }
  ROZ_EX_CHECK(ensure_catalog_table(ctx.txn, kMatviewsCatalogTable));
  if (auto erased = ctx.txn.erase(txn::name_bytes(kMatviewsCatalogTable), txn::name_bytes(name)); !erased) {
    return std::unexpected(SqlError::storage(erased.error()));
  }
  ctx.cache.remove_matview(name);
  return {};
}

}  // namespace

bool query_reads_relation(const SelectQuery& query, std::string_view lowered) {
  RelationScan scan(lowered);
  scan.query(query);
  return scan.found();
}

bool sql_reads_relation(std::string_view sql, std::string_view lowered) {
  auto parsed = parse_statement(sql, true);
  if (!parsed) return false;
  const auto* query = parsed->get_if<SelectQuery>();
  return query != nullptr && query_reads_relation(*query, lowered);
}

std::expected<ExecutionResult, SqlError> execute_drop_matview(DdlContext& ctx, const DropMatviewStmt& stmt) {
  std::unordered_set<std::string> in_progress;
  ROZ_EX_CHECK(drop_matview(ctx, stmt, in_progress));
  return ExecutionResult::done();
}

}  // namespace roz::sql
