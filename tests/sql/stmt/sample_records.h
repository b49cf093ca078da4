// Sample records with an expression in every field that can hold one, for
// the deep-copy and walker tests. Every leaf expression is a parameter with
// a number of its own, and the sampler counts every expression node it
// makes, so a walk can be checked to meet each one exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "builders.h"

namespace roz::sql::test {

class Sampler {
 public:
  // A new leaf: the next parameter.
  Expr leaf() {
    ++nodes_;
    return param(next_++);
  }
  Box<Expr> boxed() { return box(leaf()); }
  // Counts an inner node built by the caller.
  Expr inner(Expr e) {
    ++nodes_;
    return e;
  }

  std::uint64_t parameters() const { return next_ - 1; }
  std::uint64_t nodes() const { return nodes_; }

  // One expression of every kind, in kind order.
  std::vector<Expr> every_expr_kind() {
    std::vector<Expr> out;
    ValueSet values;
    values.insert(Value::integer(3));
    WindowSpec spec;
    spec.partition_by.push_back(leaf());
    spec.order_by.push_back(OrderByItem{leaf(), std::nullopt, std::nullopt, false, std::nullopt});
    spec.frame = WindowFrame{WindowFrameUnits::Rows, WindowFrameBound::Preceding{boxed()},
                             WindowFrameBound::Following{boxed()}};
    std::vector<Expr::CaseBranch> branches;
    branches.push_back({leaf(), leaf()});
    branches.push_back({leaf(), leaf()});

    out.push_back(inner(lit(1)));
    out.push_back(inner(Expr::BoundColumn{Value::integer(2), Collation::Binary}));
    out.push_back(inner(Expr::InputRef{0, std::nullopt}));
    out.push_back(inner(col("a")));
    out.push_back(inner(Expr::qualified_column("t", "a")));
    out.push_back(inner(Expr::BinaryOp{boxed(), BinOp::Add, boxed()}));
    out.push_back(inner(Expr::UnaryOp{UnOp::Not, boxed()}));
    out.push_back(inner(Expr::IsNull{boxed()}));
    out.push_back(inner(Expr::IsNotNull{boxed()}));
    out.push_back(inner(Expr::Function{"f", list(leaf(), leaf()), true, boxed()}));
    out.push_back(inner(Expr::CountStar{}));
    out.push_back(inner(Expr::InSubquery{boxed(), Box<SelectStmt>(full_select()), false}));
    out.push_back(inner(Expr::InList{boxed(), list(leaf(), leaf()), true}));
    out.push_back(inner(Expr::Exists{Box<SelectStmt>(full_select()), false}));
    out.push_back(inner(Expr::ScalarSubquery{Box<SelectStmt>(select_of(leaf()))}));
    out.push_back(inner(Expr::InSet{boxed(), std::move(values), ConversionFamilies{0x20}, false, false,
                                    Collation::Binary}));
    out.push_back(inner(Expr::Between{boxed(), boxed(), boxed(), false}));
    out.push_back(inner(Expr::IsDistinctFrom{boxed(), boxed(), false}));
    out.push_back(inner(Expr::Like{boxed(), boxed(), boxed(), false}));
    out.push_back(inner(Expr::Case{boxed(), std::move(branches), boxed()}));
    out.push_back(inner(Expr::Coalesce{list(leaf(), leaf())}));
    out.push_back(inner(Expr::Cast{boxed(), DataType(ValueKind::Text)}));
    out.push_back(leaf());
    out.push_back(inner(Expr::WindowFunction{"rank", list(leaf()), std::move(spec)}));
    out.push_back(inner(Expr::Collate{boxed(), Collation::NoCase}));
    out.push_back(inner(Expr::TypedNullRecord{"t"}));
    out.push_back(inner(Expr::ArrayLiteral{list(leaf(), leaf())}));
    out.push_back(inner(Expr::Quantified{boxed(), BinOp::Eq, Quantifier::All,
                                         Expr::QuantifiedRight(Box<SelectStmt>(select_of(leaf())))}));
    out.push_back(inner(Expr::Quantified{boxed(), BinOp::Lt, Quantifier::Any, Expr::QuantifiedRight(boxed())}));
    return out;
  }

  // A SELECT block with an expression in every clause.
  SelectStmt full_select() {
    SelectStmt s;
    s.columns.push_back(SelectColumn::AllColumns{});
    s.columns.push_back(SelectColumn::ExprItem{leaf(), "x"});
    s.from = "t";
    s.from_subquery = DerivedTable{Box<SelectQuery>(small_query()), true, "d"};
    s.from_args = list(leaf());
    JsonTableSpec json{leaf(), "$", {}};
    json.columns.push_back(JsonTableColumn::Nested{"$.a", {}});
    s.from_json_table = std::move(json);
    s.joins.push_back(JoinClause{JoinType::Left, TableRef{"u", std::nullopt, list(leaf())},
                                 DerivedTable{Box<SelectQuery>(small_query()), false, "e"}, leaf()});
    s.joins.push_back(JoinClause{JoinType::Cross, TableRef{"v", std::nullopt, std::nullopt}, {}, std::nullopt});
    s.where_clause = leaf();
    s.order_by.push_back(OrderByItem{leaf(), std::nullopt, std::nullopt, true, true});
    s.limit = leaf();
    s.offset = leaf();
    s.group_by = list(leaf(), leaf());
    s.having = leaf();
    return s;
  }

  // WITH c AS (SELECT $n) SELECT $m.
  SelectQuery small_query() {
    SelectQuery q;
    q.ctes.push_back(CteDefinition{"c", {}, SelectBody(select_of(leaf()))});
    q.body = SelectBody(select_of(leaf()));
    return q;
  }

  // WITH of every data-modifying body over a set operation.
  SelectQuery full_query() {
    SelectQuery q;
    q.ctes.push_back(CteDefinition{"i", {}, SelectBody(full_insert())});
    q.ctes.push_back(CteDefinition{"u", {}, SelectBody(full_update())});
    q.ctes.push_back(CteDefinition{"d", {}, SelectBody(full_delete())});
    q.body = SelectBody(CompoundSelect{SetOperator::Except, false, Box<SelectBody>(SelectBody(full_select())),
                                       Box<SelectBody>(SelectBody(select_of(leaf()))), order_by(), leaf(), leaf()});
    return q;
  }

  InsertStmt full_insert() {
    InsertStmt s;
    s.table = "t";
    std::vector<std::vector<Expr>> rows;
    rows.push_back(list(leaf(), leaf()));
    rows.push_back(list(leaf()));
    s.source = InsertSource::Values{std::move(rows)};
    s.on_conflict = OnConflictClause{ConflictTarget(ConflictTarget::Columns{{"id"}}),
                                     ConflictAction::DoUpdate{assignments(), leaf()}};
    s.returning = returning();
    return s;
  }

  InsertStmt insert_select() {
    InsertStmt s;
    s.table = "t";
    s.source = Box<SelectQuery>(small_query());
    s.on_conflict = OnConflictClause{std::nullopt, ConflictAction::DoNothing{}};
    return s;
  }

  UpdateStmt full_update() { return UpdateStmt{"t", assignments(), leaf(), returning()}; }
  DeleteStmt full_delete() { return DeleteStmt{"t", leaf(), returning()}; }

  ColumnSpec full_column() {
    ColumnSpec c;
    c.name = "c";
    c.data_type = DataType(ValueKind::Integer);
    c.default_expr = leaf();
    c.default_sql = "$";
    c.check_expr = leaf();
    c.check_sql = "$";
    c.generated_expr = leaf();
    c.generated_sql = "$";
    c.generated_kind = GeneratedKind::Stored;
    return c;
  }

  // One statement of every kind, in kind order, each holding expressions
  // wherever its kind can.
  std::vector<Statement> every_statement_kind() {
    std::vector<Statement> out;
    CreateTableStmt table;
    table.name = "t";
    table.columns.push_back(full_column());
    table.columns.push_back(full_column());
    table.check_constraints.push_back({std::nullopt, leaf(), "$"});
    table.foreign_keys.push_back({std::nullopt, {"c"}, "p", {"k"}, ForeignKeyAction::NoAction,
                                  ForeignKeyAction::Restrict, false, false});
    out.push_back(std::move(table));
    out.push_back(DropTableStmt{"t", false});
    CreateIndexStmt index;
    index.index_name = "i";
    index.table_name = "t";
    index.columns = {"a", "$"};
    index.key_exprs.emplace_back(std::nullopt);
    index.key_exprs.emplace_back(IndexKeyExpr{leaf(), "$"});
    index.predicate_sql = "$";
    index.predicate_expr = leaf();
    index.collations = {std::nullopt, std::nullopt};
    out.push_back(std::move(index));
    out.push_back(DropIndexStmt{"i", true});
    out.push_back(CreateViewStmt{"v", "SELECT 1", {}, false, false});
    out.push_back(DropViewStmt{"v", false});
    out.push_back(CreateMatviewStmt{"m", "SELECT", full_query(), true, false});
    out.push_back(RefreshMatviewStmt{"m", false});
    out.push_back(DropMatviewStmt{"m", false, false});
    out.push_back(ReindexTarget(ReindexTarget::Table{"t"}));
    CreateTriggerStmt trigger;
    trigger.name = "tr";
    trigger.events.push_back(TriggerEvent::Insert{});
    trigger.target = "t";
    trigger.when_sql = "$";
    trigger.when_expr = leaf();
    trigger.body.push_back(Statement(full_insert()));
    trigger.body.push_back(Statement(full_delete()));
    out.push_back(std::move(trigger));
    out.push_back(DropTriggerStmt{"tr", std::nullopt, false});
    out.push_back(AlterTableStmt{"t", AlterTableOp::AddColumn{full_column(), std::nullopt, false}});
    out.push_back(full_insert());
    out.push_back(full_query());
    out.push_back(full_update());
    out.push_back(full_delete());
    out.push_back(TruncateStmt{{"t"}});
    out.push_back(Statement::Begin{AccessMode::ReadOnly});
    out.push_back(Statement::Commit{});
    out.push_back(Statement::Rollback{});
    out.push_back(Statement::Savepoint{"s"});
    out.push_back(Statement::ReleaseSavepoint{"s"});
    out.push_back(Statement::RollbackTo{"s"});
    out.push_back(Statement::SetTimezone{TimeZoneSpec::OffsetSeconds{3600}, false});
    out.push_back(Statement::Explain{Box<Statement>(Statement(insert_select())), true});
    return out;
  }

 private:
  std::vector<Assignment> assignments() {
    std::vector<Assignment> out;
    out.push_back({"a", leaf()});
    out.push_back({"b", leaf()});
    return out;
  }
  std::vector<SelectColumn> returning() {
    std::vector<SelectColumn> out;
    out.push_back(SelectColumn::AllFromOld{});
    out.push_back(SelectColumn::ExprItem{leaf(), std::nullopt});
    return out;
  }
  std::vector<OrderByItem> order_by() {
    std::vector<OrderByItem> out;
    out.push_back(OrderByItem{leaf(), std::nullopt, 0, false, std::nullopt});
    return out;
  }

  std::uint64_t next_ = 1;
  std::uint64_t nodes_ = 0;
};

}  // namespace roz::sql::test
