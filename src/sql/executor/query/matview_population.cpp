#include "sql/executor/query/matview_population.h"

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "sql/frontend/parse_statement.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

class ReadNames {
 public:
  explicit ReadNames(const SchemaCache& schema) : schema_(schema) {}

  std::expected<void, SqlError> check(const Statement& statement) {
    const Statement* s = &statement;
    while (const auto* explain = s->get_if<Statement::Explain>()) {
      if (!explain->analyze) return {};
      s = explain->inner.get();
    }
    if (const auto* query = s->get_if<SelectQuery>()) add_query(*query);
    if (const auto* insert = s->get_if<InsertStmt>()) add_insert(*insert);
    if (const auto* update = s->get_if<UpdateStmt>()) add_subqueries(*update);
    if (const auto* del = s->get_if<DeleteStmt>()) add_subqueries(*del);
    if (const auto* matview = s->get_if<CreateMatviewStmt>()) add_query(matview->select_parsed);
    return drain();
  }

 private:
  void add_query(const SelectQuery& query) {
    for (const CteDefinition& cte : query.ctes) {
      cte_names_.insert(ascii_lower(cte.name));
      bodies_.push_back(&cte.body);
    }
    bodies_.push_back(&query.body);
  }

  void add_insert(const InsertStmt& insert) {
    if (const auto* source = insert.source.get_if<Box<SelectQuery>>()) add_query(**source);
    add_subqueries(insert);
  }

  void add_select(const SelectStmt* select) {
    if (seen_.insert(select).second) selects_.push_back(select);
  }

  template <class T>
  void add_subqueries(const T& root) {
    walk_exprs(root, [this](const Expr& e) {
      if (const auto* x = e.get_if<Expr::Exists>()) add_select(x->subquery.get());
      if (const auto* x = e.get_if<Expr::ScalarSubquery>()) add_select(x->subquery.get());
      if (const auto* x = e.get_if<Expr::InSubquery>()) add_select(x->subquery.get());
      if (const auto* x = e.get_if<Expr::Quantified>()) {
        if (const auto* sub = x->right.get_if<SelectStmt>()) add_select(sub);
      }
    }, WalkOptions{false});
  }

  std::expected<void, SqlError> read(std::string_view name) {
    std::string lowered = ascii_lower(name);
    if (cte_names_.contains(lowered)) return {};
    if (const MatviewDef* matview = schema_.get_matview(lowered)) {
      if (!matview->populated) return std::unexpected(SqlError::matview_not_populated(matview->name));
      return {};
    }
    const ViewDef* view = schema_.get_view(lowered);
    if (view == nullptr || !views_.insert(lowered).second) return {};
    // A body that does not parse fails when the view is read, as before.
    auto parsed = parse_statement(view->sql, true);
    if (parsed && parsed->is<SelectQuery>()) add_query(view_bodies_.emplace_back(std::move(*parsed)).as<SelectQuery>());
    return {};
  }

  std::expected<void, SqlError> drain() {
    while (!bodies_.empty() || !selects_.empty()) {
      if (!bodies_.empty()) {
        const SelectBody* body = bodies_.back();
        bodies_.pop_back();
        if (const auto* select = body->get_if<SelectStmt>()) add_select(select);
        if (const auto* compound = body->get_if<CompoundSelect>()) {
          bodies_.push_back(compound->right.get());
          bodies_.push_back(compound->left.get());
          // Only the operation's own clauses: the arms are walked as bodies.
          for (const OrderByItem& item : compound->order_by) add_subqueries(item.expr);
          if (compound->limit) add_subqueries(*compound->limit);
          if (compound->offset) add_subqueries(*compound->offset);
        }
        if (const auto* insert = body->get_if<InsertStmt>()) add_insert(*insert);
        if (const auto* update = body->get_if<UpdateStmt>()) add_subqueries(*update);
        if (const auto* del = body->get_if<DeleteStmt>()) add_subqueries(*del);
        continue;
      }
      const SelectStmt* select = selects_.back();
      selects_.pop_back();
      if (select->from_subquery) {
        add_query(*select->from_subquery->query);
      } else if (!select->from.empty() && !select->from_args) {
        if (auto ok = read(select->from); !ok) return ok;
      }
      for (const JoinClause& join : select->joins) {
        if (join.subquery) {
          add_query(*join.subquery->query);
        } else if (!join.table.args) {
          if (auto ok = read(join.table.name); !ok) return ok;
        }
      }
      add_subqueries(*select);
    }
    return {};
  }

  const SchemaCache& schema_;
  std::vector<const SelectBody*> bodies_;
  std::vector<const SelectStmt*> selects_;
  std::set<const SelectStmt*> seen_;
  std::set<std::string> cte_names_;
  std::set<std::string> views_;
  std::deque<Statement> view_bodies_;
};

}  // namespace

std::expected<void, SqlError> check_read_matviews_populated(const SchemaCache& schema, const Statement& statement) {
  bool any = false;
  for (const auto& [name, matview] : schema.matviews()) any = any || !matview.populated;
  if (!any) return {};
  return ReadNames(schema).check(statement);
}

}  // namespace roz::sql
