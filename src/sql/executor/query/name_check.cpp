#include "sql/executor/query/name_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/eval/scalar_functions.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/from/table_functions.h"
#include "sql/executor/grouping/window_functions.h"
#include "sql/executor/query/result_schema.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/stmt/recursion_guard.h"
#include "sql/system_tables/system_table.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

using Status = std::expected<void, SqlError>;
// The lower-cased names of a source's or a query's columns; none when they
// are not known before it runs.
using Names = std::optional<std::vector<std::string>>;

struct Source {
  std::string qualifier;  // lower-cased binding name
  Names columns;
  // Whether a bare name may mean a column of it: not for the pseudo-tables
  // EXCLUDED, OLD and NEW, which are named to be read.
  bool bare = true;
};

// The sources one level of the statement makes visible, innermost last.
struct Level {
  std::vector<Source> sources;
  // The select list's names, visible from GROUP BY on.
  std::vector<std::string> outputs;
  bool outputs_visible = false;
  const SelectStmt* select = nullptr;
};

// A column named `full` answers to `wanted` by its whole name or by the part
// after its last ".", as the executors' resolver matches names.
bool answers_to(std::string_view full, std::string_view wanted) {
  if (full == wanted) return true;
  const std::size_t dot = full.rfind('.');
  return dot != std::string_view::npos && full.substr(dot + 1) == wanted;
}

std::size_t count_answering(const std::vector<std::string>& columns, std::string_view wanted) {
  return static_cast<std::size_t>(
      std::count_if(columns.begin(), columns.end(), [&](const std::string& c) { return answers_to(c, wanted); }));
}

std::vector<std::string> lowered(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(ascii_lower(n));
  return out;
}

void json_table_names(const std::vector<JsonTableColumn>& columns, std::vector<std::string>& out) {
  for (const JsonTableColumn& c : columns) {
    if (const auto* named = c.get_if<JsonTableColumn::Named>()) out.push_back(ascii_lower(named->name));
    else if (const auto* ordinal = c.get_if<JsonTableColumn::Ordinality>()) out.push_back(ascii_lower(ordinal->name));
    else json_table_names(c.as<JsonTableColumn::Nested>().columns, out);
  }
}

// The name of an expression item where its result is read as a source.
std::string item_name(const SelectColumn::ExprItem& item) {
  if (item.alias) return ascii_lower(*item.alias);
  if (const auto* column = item.expr.get_if<Expr::Column>()) return ascii_lower(column->name);
  if (const auto* qualified = item.expr.get_if<Expr::QualifiedColumn>()) return ascii_lower(qualified->column);
  return ascii_lower(expr_to_sql(item.expr));
}

void rename_declared(Names& names, const std::vector<std::string>& declared) {
  if (declared.empty()) return;
  if (!names) {
    names = lowered(declared);
    return;
  }
  for (std::size_t i = 0; i < std::min(names->size(), declared.size()); ++i) (*names)[i] = ascii_lower(declared[i]);
}

class NameCheck {
 public:
  explicit NameCheck(const SchemaCache& schema) : schema_(schema) {}

  Status statement(const Statement& statement) {
    const Statement* s = &statement;
    while (const auto* explain = s->get_if<Statement::Explain>()) s = explain->inner.get();
    if (const auto* query = s->get_if<SelectQuery>()) return discard(check_query(*query));
    if (const auto* insert = s->get_if<InsertStmt>()) return discard(check_insert(*insert));
    if (const auto* update = s->get_if<UpdateStmt>()) return discard(check_update(*update));
    if (const auto* del = s->get_if<DeleteStmt>()) return discard(check_delete(*del));
    if (const auto* matview = s->get_if<CreateMatviewStmt>()) return discard(check_query(matview->select_parsed));
    if (const auto* view = s->get_if<CreateViewStmt>()) {
      auto parsed = parse_statement(view->sql, false);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      if (const auto* query = parsed->get_if<SelectQuery>()) return discard(check_query(*query));
    }
    return {};
  }

 private:
  static Status discard(std::expected<Names, SqlError> names) {
    if (!names) return std::unexpected(std::move(names.error()));
    return {};
  }

  // Pushes a level for the rest of the scope.
  class Scoped {
   public:
    Scoped(NameCheck& check, Level level) : check_(check) { check_.levels_.push_back(std::move(level)); }
    ~Scoped() { check_.levels_.pop_back(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    NameCheck& check_;
  };

  std::expected<Names, SqlError> check_query(const SelectQuery& query) {
    ctes_.emplace_back();
    auto names = [&]() -> std::expected<Names, SqlError> {
      for (const CteDefinition& cte : query.ctes) {
        const std::string name = ascii_lower(cte.name);
        // A recursive CTE reads itself: there its columns count as unknown.
        if (query.recursive) ctes_.back().emplace_back(name, Names());
        ROZ_EX_TRY(columns, check_body(cte.body));
        rename_declared(columns, cte.column_aliases);
        auto& level = ctes_.back();
        auto it = std::find_if(level.begin(), level.end(), [&](const auto& e) { return e.first == name; });
        if (it != level.end()) it->second = std::move(columns);
        else level.emplace_back(name, std::move(columns));
      }
      return check_body(query.body);
    }();
    ctes_.pop_back();
    return names;
  }

  std::expected<Names, SqlError> check_body(const SelectBody& body) {
    ROZ_SQL_RECURSION_GUARD();
    // A chain of set operations nests through its left operands: walked
    // with a loop, its first SELECT first.
    std::vector<const CompoundSelect*> chain;
    const SelectBody* first = &body;
    while (const auto* compound = first->get_if<CompoundSelect>()) {
      chain.push_back(compound);
      first = compound->left.get();
    }
    std::expected<Names, SqlError> names = Names();
    if (const auto* select = first->get_if<SelectStmt>()) names = check_select(*select);
    else if (const auto* insert = first->get_if<InsertStmt>()) names = check_insert(*insert);
    else if (const auto* update = first->get_if<UpdateStmt>()) names = check_update(*update);
    else names = check_delete(first->as<DeleteStmt>());
    if (!names) return names;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      ROZ_EX_TRY(right, check_body(*(*it)->right));
      (void)right;
      // The combined rows are ordered by the first operand's output names.
      if (!*names) continue;
      for (const OrderByItem& item : (*it)->order_by) {
        const Expr* e = &item.expr;
        if (const auto* collate = e->get_if<Expr::Collate>()) e = collate->expr.get();
        const auto* column = e->get_if<Expr::Column>();
        if (item.output_ordinal || column == nullptr) continue;
        if (count_answering(**names, ascii_lower(column->name)) == 0) {
          return std::unexpected(SqlError::column_not_found(column->name));
        }
      }
    }
    return names;
  }

  // The columns of a source named in FROM, as the executors look it up.
  std::expected<Names, SqlError> named_source(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (auto level = ctes_.rbegin(); level != ctes_.rend(); ++level) {
      for (const auto& [cte, columns] : *level) {
        if (cte == lower) return columns;
      }
    }
    return catalog_source(lower);
  }

  std::expected<Names, SqlError> catalog_source(const std::string& lower) {
    if (const TableSchema* table = schema_.get_table(resolve_alias(schema_, lower))) {
      std::vector<std::string> names;
      names.reserve(table->columns().size());
      for (const ColumnDef& c : table->columns()) names.push_back(ascii_lower(c.name));
      return Names(std::move(names));
    }
    if (const ViewDef* view = schema_.get_view(lower)) return view_source(lower, *view);
    if (const SystemTableEntry* system = system_table_for_name(lower, schema_)) {
      if (system->columns.empty()) return Names();
      std::vector<std::string> names;
      for (std::string_view c : system->columns) names.push_back(ascii_lower(c));
      return Names(std::move(names));
    }
    // Left to the executors, which refuse a name nothing holds.
    return Names();
  }

  // A view's columns, its stored query checked on its own: it sees neither
  // the statement's levels nor its CTEs.
  std::expected<Names, SqlError> view_source(const std::string& lower, const ViewDef& view) {
    if (auto known = views_.find(lower); known != views_.end()) return known->second;
    views_.emplace(lower, Names());  // a view that reads itself: unknown there
    auto parsed = parse_statement(view.sql, true);
    const SelectQuery* query = parsed ? parsed->get_if<SelectQuery>() : nullptr;
    if (query == nullptr) return Names();
    std::vector<Level> levels = std::exchange(levels_, {});
    auto ctes = std::exchange(ctes_, {});
    auto names = check_query(*query);
    levels_ = std::move(levels);
    ctes_ = std::move(ctes);
    if (!names) return names;
    rename_declared(*names, view.column_aliases);
    views_[lower] = *names;
    return names;
  }

  // The sources so far as a level of their own, for what reads them from
  // inside (a LATERAL subquery, a table function's arguments).
  Level siblings(const std::vector<Source>& sources) {
    Level level;
    level.sources = sources;
    return level;
  }

  // The arguments are the function's to judge: they are read once, before
  // any row (a type's name stands among them).
  std::expected<Names, SqlError> function_source(std::string_view name, const std::vector<Expr>& args) {
    auto columns = table_function_columns(schema_, name, args, nullptr);
    // A name no function has reads the table of that name.
    if (!columns) return named_source(name);
    return Names(lowered(*columns));
  }

  std::expected<Names, SqlError> check_select(const SelectStmt& select) {
    ROZ_SQL_RECURSION_GUARD();
    std::vector<Source> sources;
    if (select.from_subquery) {
      ROZ_EX_TRY(columns, check_query(*select.from_subquery->query));
      sources.push_back({ascii_lower(select.from_subquery->alias), std::move(columns)});
    } else if (select.from_args) {
      ROZ_EX_TRY(columns, function_source(select.from, *select.from_args));
      sources.push_back({ascii_lower(select.from_alias.value_or(select.from)), std::move(columns)});
    } else if (select.from_json_table) {
      ROZ_EX_CHECK(check_expr(select.from_json_table->source));
      std::vector<std::string> names;
      json_table_names(select.from_json_table->columns, names);
      sources.push_back({ascii_lower(select.from_alias.value_or(select.from)), Names(std::move(names))});
    } else if (!select.from.empty()) {
      ROZ_EX_TRY(columns, named_source(select.from));
      sources.push_back({ascii_lower(select.from_alias.value_or(select.from)), std::move(columns)});
    }
    for (const JoinClause& join : select.joins) {
      Names columns;
      if (join.subquery && join.subquery->lateral) {
        const Scoped before(*this, siblings(sources));
        ROZ_EX_TRY(read, check_query(*join.subquery->query));
        columns = std::move(read);
      } else if (join.subquery) {
        ROZ_EX_TRY(read, check_query(*join.subquery->query));
        columns = std::move(read);
      } else if (join.table.args) {
        const Scoped before(*this, siblings(sources));
        ROZ_EX_TRY(read, function_source(join.table.name, *join.table.args));
        columns = std::move(read);
      } else {
        ROZ_EX_TRY(read, named_source(join.table.name));
        columns = std::move(read);
      }
      sources.push_back({ascii_lower(join.table.alias.value_or(join.table.name)), std::move(columns)});
    }
    // An ON condition reads its own FROM item's sources, up to the one it
    // joins, and the levels around.
    std::size_t head = 0;
    for (std::size_t j = 0; j < select.joins.size(); ++j) {
      if (select.joins[j].from_item) head = j + 1;
      if (!select.joins[j].on_clause || j + 2 > sources.size()) continue;
      Level item;
      item.sources.assign(sources.begin() + static_cast<std::ptrdiff_t>(head),
                          sources.begin() + static_cast<std::ptrdiff_t>(j + 2));
      const Scoped on(*this, std::move(item));
      ROZ_EX_CHECK(check_expr(*select.joins[j].on_clause));
    }

    Level level;
    level.sources = std::move(sources);
    level.select = &select;
    const Scoped scoped(*this, std::move(level));
    for (const SelectColumn& item : select.columns) {
      if (const auto* e = item.get_if<SelectColumn::ExprItem>()) ROZ_EX_CHECK(check_expr(e->expr));
    }
    if (select.where_clause) ROZ_EX_CHECK(check_expr(*select.where_clause));
    Level& own = levels_.back();
    for (const SelectColumn& item : select.columns) {
      if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
        own.outputs.push_back(ascii_lower(e->alias ? *e->alias : expr_to_sql(e->expr)));
      }
    }
    own.outputs_visible = true;
    for (const Expr& g : select.group_by) ROZ_EX_CHECK(check_expr(g));
    if (select.having) ROZ_EX_CHECK(check_expr(*select.having));
    for (const OrderByItem& item : select.order_by) ROZ_EX_CHECK(check_expr(item.expr));
    return output_names(select.columns, levels_.back().sources);
  }

  // The names a select or RETURNING list gives its columns.
  static Names output_names(const std::vector<SelectColumn>& items, const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const SelectColumn& item : items) {
      if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
        out.push_back(item_name(*e));
        continue;
      }
      if (!item.is<SelectColumn::AllColumns>()) return Names();
      for (const Source& s : sources) {
        if (!s.bare) continue;
        if (!s.columns) return Names();
        out.insert(out.end(), s.columns->begin(), s.columns->end());
      }
    }
    return out;
  }

  // The target of INSERT, UPDATE or DELETE: a table, or a view written
  // through its triggers.
  std::expected<Source, SqlError> target(const std::string& table) {
    ROZ_EX_TRY(columns, catalog_source(ascii_lower(table)));
    return Source{ascii_lower(table), std::move(columns)};
  }

  std::expected<Names, SqlError> returning(const Source& target,
                                           const std::optional<std::vector<SelectColumn>>& list) {
    if (!list) return Names(std::vector<std::string>());
    Level level;
    level.sources = {target, Source{"old", target.columns, false}, Source{"new", target.columns, false}};
    const Scoped scoped(*this, std::move(level));
    for (const SelectColumn& item : *list) {
      if (const auto* e = item.get_if<SelectColumn::ExprItem>()) ROZ_EX_CHECK(check_expr(e->expr));
    }
    return output_names(*list, levels_.back().sources);
  }

  Status assigned_columns(const Source& target, const std::vector<Assignment>& assignments) {
    if (!target.columns) return {};
    for (const Assignment& a : assignments) {
      if (count_answering(*target.columns, ascii_lower(a.column)) == 0) {
        return std::unexpected(SqlError::column_not_found(a.column));
      }
    }
    return {};
  }

  std::expected<Names, SqlError> check_insert(const InsertStmt& insert) {
    if (const auto* values = insert.source.get_if<InsertSource::Values>()) {
      const Scoped none(*this, Level{});
      for (const auto& row : values->rows) {
        for (const Expr& e : row) ROZ_EX_CHECK(check_expr(e));
      }
    } else {
      ROZ_EX_TRY(names, check_query(insert.source.as<SelectQuery>()));
      (void)names;
    }
    ROZ_EX_TRY(table, target(insert.table));
    if (insert.on_conflict) {
      if (const auto* update = insert.on_conflict->action.get_if<ConflictAction::DoUpdate>()) {
        ROZ_EX_CHECK(assigned_columns(table, update->assignments));
        Level level;
        level.sources = {table, Source{"excluded", table.columns, false}};
        const Scoped scoped(*this, std::move(level));
        for (const Assignment& a : update->assignments) ROZ_EX_CHECK(check_expr(a.value));
        if (update->where_clause) ROZ_EX_CHECK(check_expr(*update->where_clause));
      }
    }
    return returning(table, insert.returning);
  }

  std::expected<Names, SqlError> check_update(const UpdateStmt& update) {
    ROZ_EX_TRY(table, target(update.table));
    ROZ_EX_CHECK(assigned_columns(table, update.assignments));
    {
      Level level;
      level.sources = {table};
      const Scoped scoped(*this, std::move(level));
      for (const Assignment& a : update.assignments) ROZ_EX_CHECK(check_expr(a.value));
      if (update.where_clause) ROZ_EX_CHECK(check_expr(*update.where_clause));
    }
    return returning(table, update.returning);
  }

  std::expected<Names, SqlError> check_delete(const DeleteStmt& del) {
    ROZ_EX_TRY(table, target(del.table));
    {
      Level level;
      level.sources = {table};
      const Scoped scoped(*this, std::move(level));
      if (del.where_clause) ROZ_EX_CHECK(check_expr(*del.where_clause));
    }
    return returning(table, del.returning);
  }

  Status check_column(const std::string& name) {
    const std::string lower = ascii_lower(name);
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      if (level->outputs_visible && count_answering(level->outputs, lower) > 0) return {};
      std::size_t matches = 0;
      bool unknown = false;
      for (const Source& s : level->sources) {
        if (!s.bare) continue;
        if (s.columns) matches += count_answering(*s.columns, lower);
        else unknown = true;
      }
      if (matches > 1) return std::unexpected(SqlError::ambiguous_column(name));
      if (matches == 1 || unknown) return {};
    }
    // A source's own name where a value belongs is a whole-row reference.
    SqlError missing = SqlError::column_not_found(name);
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      if (level->select != nullptr) missing = name_whole_row_reference(std::move(missing), *level->select);
    }
    return std::unexpected(std::move(missing));
  }

  Status check_qualified(const Expr::QualifiedColumn& column) {
    const std::string table = ascii_lower(column.table);
    const std::string name = ascii_lower(column.column);
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      for (const Source& s : level->sources) {
        if (!answers_to(s.qualifier, table)) continue;
        if (!s.columns) return {};
        const std::size_t matches = count_answering(*s.columns, name);
        if (matches == 1) return {};
        const std::string full = column.table + "." + column.column;
        if (matches > 1) return std::unexpected(SqlError::ambiguous_column(full));
        return std::unexpected(SqlError::column_not_found(full));
      }
    }
    return {};
  }

  static Status check_call(const Expr::Function& call) {
    const std::string upper = ascii_upper(call.name);
    if (is_aggregate_function(upper, call.args.size()) || is_scalar_function(upper)) return {};
    return std::unexpected(SqlError::unsupported("scalar function: " + upper));
  }

  Status check_list(const std::vector<Expr>& list) {
    for (const Expr& e : list) ROZ_EX_CHECK(check_expr(e));
    return {};
  }

  Status check_subquery(const SelectStmt& subquery) {
    ROZ_EX_TRY(names, check_select(subquery));
    (void)names;
    return {};
  }

  Status check_expr(const Expr& expr) {
    ROZ_SQL_RECURSION_GUARD();
    // A left-deep chain of binary operators is walked with a loop.
    std::vector<const Expr*> rights;
    const Expr* e = &expr;
    while (const auto* op = e->get_if<Expr::BinaryOp>()) {
      rights.push_back(op->right.get());
      e = op->left.get();
    }
    ROZ_EX_CHECK(check_node(*e));
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) ROZ_EX_CHECK(check_expr(**it));
    return {};
  }

  Status check_node(const Expr& e) {
    switch (e.kind()) {
      case ExprKind::Column: return check_column(e.as<Expr::Column>().name);
      case ExprKind::QualifiedColumn: return check_qualified(e.as<Expr::QualifiedColumn>());
      case ExprKind::BinaryOp: return check_expr(e);
      case ExprKind::UnaryOp: return check_expr(*e.as<Expr::UnaryOp>().expr);
      case ExprKind::IsNull: return check_expr(*e.as<Expr::IsNull>().expr);
      case ExprKind::IsNotNull: return check_expr(*e.as<Expr::IsNotNull>().expr);
      case ExprKind::Cast: return check_expr(*e.as<Expr::Cast>().expr);
      case ExprKind::Collate: return check_expr(*e.as<Expr::Collate>().expr);
      case ExprKind::InSet: return check_expr(*e.as<Expr::InSet>().expr);
      case ExprKind::IsDistinctFrom: {
        const auto& n = e.as<Expr::IsDistinctFrom>();
        ROZ_EX_CHECK(check_expr(*n.left));
        return check_expr(*n.right);
      }
      case ExprKind::Function: {
        const auto& f = e.as<Expr::Function>();
        ROZ_EX_CHECK(check_list(f.args));
        if (f.filter) ROZ_EX_CHECK(check_expr(*f.filter));
        return check_call(f);
      }
      case ExprKind::InList: {
        const auto& n = e.as<Expr::InList>();
        ROZ_EX_CHECK(check_expr(*n.expr));
        return check_list(n.list);
      }
      case ExprKind::Between: {
        const auto& n = e.as<Expr::Between>();
        ROZ_EX_CHECK(check_expr(*n.expr));
        ROZ_EX_CHECK(check_expr(*n.low));
        return check_expr(*n.high);
      }
      case ExprKind::Like: {
        const auto& n = e.as<Expr::Like>();
        ROZ_EX_CHECK(check_expr(*n.expr));
        ROZ_EX_CHECK(check_expr(*n.pattern));
        if (n.escape) return check_expr(*n.escape);
        return {};
      }
      case ExprKind::Case: {
        const auto& n = e.as<Expr::Case>();
        if (n.operand) ROZ_EX_CHECK(check_expr(*n.operand));
        for (const Expr::CaseBranch& b : n.conditions) {
          ROZ_EX_CHECK(check_expr(b.when));
          ROZ_EX_CHECK(check_expr(b.then));
        }
        if (n.else_result) return check_expr(*n.else_result);
        return {};
      }
      case ExprKind::Coalesce: return check_list(e.as<Expr::Coalesce>().items);
      case ExprKind::ArrayLiteral: return check_list(e.as<Expr::ArrayLiteral>().items);
      case ExprKind::WindowFunction: {
        // Frame offsets are left to their own check, which refuses any
        // that reads a row, a name it knows or not.
        const auto& [name, args, window] = e.as<Expr::WindowFunction>();
        ROZ_EX_CHECK(check_list(args));
        ROZ_EX_CHECK(check_list(window.partition_by));
        for (const OrderByItem& item : window.order_by) ROZ_EX_CHECK(check_expr(item.expr));
        const std::string upper = ascii_upper(name);
        if (!is_window_function_name(upper)) return std::unexpected(SqlError::unsupported("window function: " + upper));
        return {};
      }
      case ExprKind::InSubquery: {
        const auto& n = e.as<Expr::InSubquery>();
        ROZ_EX_CHECK(check_expr(*n.expr));
        return check_subquery(*n.subquery);
      }
      case ExprKind::Exists: return check_subquery(*e.as<Expr::Exists>().subquery);
      case ExprKind::ScalarSubquery: return check_subquery(*e.as<Expr::ScalarSubquery>().subquery);
      case ExprKind::Quantified: {
        const auto& q = e.as<Expr::Quantified>();
        ROZ_EX_CHECK(check_expr(*q.left));
        if (const auto* array = std::get_if<Box<Expr>>(&q.right.node)) return check_expr(**array);
        return check_subquery(*std::get<Box<SelectStmt>>(q.right.node));
      }
      default: return {};
    }
  }

  const SchemaCache& schema_;
  std::vector<Level> levels_;
  std::vector<std::vector<std::pair<std::string, Names>>> ctes_;
  std::map<std::string, Names> views_;
};

}  // namespace

std::expected<void, SqlError> check_statement_names(const SchemaCache& schema, const Statement& statement) {
  return NameCheck(schema).statement(statement);
}

}  // namespace roz::sql
