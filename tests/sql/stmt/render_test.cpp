#include "sql/stmt/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builders.h"

namespace roz::sql {
namespace {

using namespace test;

struct Case {
  std::string got;
  std::string want;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

const std::string kSelect1 = bare_select_text(1);

std::vector<SelectColumn> all_columns() {
  std::vector<SelectColumn> out;
  out.push_back(SelectColumn::AllColumns{});
  return out;
}

ColumnSpec column_spec(std::string name, DataType type) {
  ColumnSpec c;
  c.name = std::move(name);
  c.data_type = type;
  return c;
}

std::string plain_column_text(std::string_view name, std::string_view type) {
  return "ColumnSpec { name: \"" + std::string(name) + "\", data_type: " + std::string(type) +
         ", nullable: true, is_primary_key: false, default_expr: None, default_sql: None, check_expr: None, "
         "check_sql: None, check_name: None, generated_expr: None, generated_sql: None, generated_kind: None, "
         "collation: Binary }";
}

TEST(Render, EveryExpressionKind) {
  ValueSet one;
  one.insert(Value::integer(1));
  WindowSpec spec;
  spec.partition_by = list(col("g"));
  spec.order_by.push_back(OrderByItem{col("a"), std::nullopt, std::nullopt, true, false});
  spec.frame = WindowFrame{WindowFrameUnits::Rows, WindowFrameBound::Preceding{box(lit(1))},
                           WindowFrameBound::CurrentRow{}};
  std::vector<Expr::CaseBranch> branches;
  branches.push_back({col("a"), lit(1)});

  expect_all({
      {render(lit(1)), "Literal(Integer(1))"},
      {render(Expr(Expr::BoundColumn{Value::text("x"), Collation::NoCase})),
       R"(BoundColumn { value: Text("x"), collation: NoCase })"},
      {render(Expr(Expr::InputRef{2, std::nullopt})), "InputRef { index: 2, collation: None }"},
      {render(Expr(Expr::InputRef{0, Collation::Rtrim})), "InputRef { index: 0, collation: Some(Rtrim) }"},
      {render(col("a")), R"(Column("a"))"},
      {render(Expr::qualified_column("t", "a")), R"(QualifiedColumn { table: "t", column: "a" })"},
      {render(Expr::binary(col("a"), BinOp::Add, lit(1))),
       R"(BinaryOp { left: Column("a"), op: Add, right: Literal(Integer(1)) })"},
      {render(Expr::unary(UnOp::Neg, lit(5))), "UnaryOp { op: Neg, expr: Literal(Integer(5)) }"},
      {render(Expr(Expr::IsNull{box(col("a"))})), R"(IsNull(Column("a")))"},
      {render(Expr(Expr::IsNotNull{box(col("a"))})), R"(IsNotNull(Column("a")))"},
      {render(Expr::function("lower", list(col("a")))),
       R"(Function { name: "lower", args: [Column("a")], distinct: false, filter: None })"},
      {render(Expr(Expr::Function{"SUM", list(col("a")), true, box(col("b"))})),
       R"(Function { name: "SUM", args: [Column("a")], distinct: true, filter: Some(Column("b")) })"},
      {render(Expr(Expr::CountStar{})), "CountStar"},
      {render(Expr(Expr::InSubquery{box(col("a")), Box<SelectStmt>(select_of(lit(1))), true})),
       R"(InSubquery { expr: Column("a"), subquery: )" + kSelect1 + ", negated: true }"},
      {render(Expr(Expr::InList{box(col("a")), list(lit(1), lit(2)), false})),
       R"(InList { expr: Column("a"), list: [Literal(Integer(1)), Literal(Integer(2))], negated: false })"},
      {render(Expr(Expr::Exists{Box<SelectStmt>(select_of(lit(1))), false})),
       "Exists { subquery: " + kSelect1 + ", negated: false }"},
      {render(Expr(Expr::ScalarSubquery{Box<SelectStmt>(select_of(lit(1)))})), "ScalarSubquery(" + kSelect1 + ")"},
      {render(Expr(Expr::InSet{box(col("x")), one, conversion_families(one), true, false, Collation::Binary})),
       R"(InSet { expr: Column("x"), values: {Integer(1)}, families: ConversionFamilies(32), has_null: true, )"
       "negated: false, collation: Binary }"},
      {render(Expr(Expr::InSet{box(col("x")), {}, {}, false, true, Collation::NoCase})),
       R"(InSet { expr: Column("x"), values: {}, families: ConversionFamilies(0), has_null: false, )"
       "negated: true, collation: NoCase }"},
      {render(Expr(Expr::Between{box(col("a")), box(lit(1)), box(lit(2)), false})),
       R"(Between { expr: Column("a"), low: Literal(Integer(1)), high: Literal(Integer(2)), negated: false })"},
      {render(Expr(Expr::IsDistinctFrom{box(col("a")), box(col("b")), true})),
       R"(IsDistinctFrom { left: Column("a"), right: Column("b"), negated: true })"},
      {render(Expr(Expr::Like{box(col("a")), box(text_lit("x%")), box(text_lit("\\")), false})),
       R"(Like { expr: Column("a"), pattern: Literal(Text("x%")), escape: Some(Literal(Text("\\"))), )"
       "negated: false }"},
      {render(Expr(Expr::Case{{}, std::move(branches), box(Expr())})),
       R"(Case { operand: None, conditions: [(Column("a"), Literal(Integer(1)))], else_result: Some(Literal(Null)) })"},
      {render(Expr(Expr::Coalesce{list(col("a"), lit(0))})), R"(Coalesce([Column("a"), Literal(Integer(0))]))"},
      {render(Expr(Expr::Cast{box(col("a")), DataType(ValueKind::Text)})),
       R"(Cast { expr: Column("a"), data_type: Text })"},
      {render(Expr(Expr::Cast{box(col("v")), DataType::vector(3)})),
       R"(Cast { expr: Column("v"), data_type: Vector { dim: 3 } })"},
      {render(param(1)), "Parameter(1)"},
      {render(Expr(Expr::WindowFunction{"row_number", {}, std::move(spec)})),
       R"(WindowFunction { name: "row_number", args: [], spec: WindowSpec { partition_by: [Column("g")], )"
       R"(order_by: [OrderByItem { expr: Column("a"), output_name: None, output_ordinal: None, descending: true, )"
       "nulls_first: Some(false) }], frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(1))), "
       "end: CurrentRow }) } }"},
      {render(Expr(Expr::Collate{box(col("a")), Collation::NoCase})),
       R"(Collate { expr: Column("a"), collation: NoCase })"},
      {render(Expr(Expr::TypedNullRecord{"t"})), R"(TypedNullRecord("t"))"},
      {render(Expr(Expr::ArrayLiteral{list(lit(1))})), "ArrayLiteral([Literal(Integer(1))])"},
      {render(Expr(Expr::Quantified{box(col("a")), BinOp::Eq, Quantifier::All, Expr::QuantifiedRight(col("arr"))})),
       R"(Quantified { left: Column("a"), op: Eq, quantifier: All, right: Array(Column("arr")) })"},
      {render(Expr(Expr::Quantified{box(col("a")), BinOp::Lt, Quantifier::Any,
                                    Expr::QuantifiedRight(Box<SelectStmt>(select_of(lit(1))))})),
       R"(Quantified { left: Column("a"), op: Lt, quantifier: Any, right: Subquery()" + kSelect1 + ") }"},
  });
}

TEST(Render, QueryRecords) {
  SelectStmt joined;
  joined.columns.push_back(SelectColumn::AllColumns{});
  joined.columns.push_back(SelectColumn::ExprItem{col("a"), "x"});
  joined.from = "a";
  joined.from_alias = "p";
  joined.joins.push_back(JoinClause{JoinType::Cross, TableRef{"b", std::nullopt, std::nullopt}, {}, std::nullopt});
  joined.joins.push_back(
      JoinClause{JoinType::Left, TableRef{"f", "q", list(lit(2))}, {}, Expr::binary(col("a"), BinOp::Eq, col("b"))});
  joined.distinct = true;
  joined.order_by.push_back(OrderByItem{lit(2), std::nullopt, 1, false, std::nullopt});
  joined.limit = lit(10);

  SelectStmt derived;
  derived.columns.push_back(SelectColumn::AllColumns{});
  derived.from_subquery = DerivedTable{Box<SelectQuery>(query_of(select_of(lit(1)))), true, "d"};

  JsonTableSpec json{col("doc"), "$[*]", {}};
  json.columns.push_back(JsonTableColumn::Named{"a", DataType(ValueKind::Integer), "$.a", true});
  json.columns.push_back(JsonTableColumn::Ordinality{"n"});
  json.columns.push_back(JsonTableColumn::Nested{"$.b", {}});

  SelectQuery with_delete;
  with_delete.ctes.push_back(CteDefinition{
      "d", {"k"}, SelectBody(DeleteStmt{"t", std::nullopt, all_columns()})});
  with_delete.recursive = true;
  with_delete.body = SelectBody(select_of(lit(1)));

  CompoundSelect union_all{SetOperator::Union, true, Box<SelectBody>(SelectBody(select_of(lit(1)))),
                           Box<SelectBody>(SelectBody(select_of(lit(2)))), {}, lit(5), std::nullopt};

  expect_all({
      {render(select_of(lit(1))), kSelect1},
      {render(joined),
       R"(SelectStmt { columns: [AllColumns, Expr { expr: Column("a"), alias: Some("x") }], from: "a", )"
       R"(from_alias: Some("p"), from_subquery: None, from_args: None, from_json_table: None, joins: [)"
       R"(JoinClause { join_type: Cross, table: TableRef { name: "b", alias: None, args: None }, subquery: None, )"
       R"(on_clause: None, from_item: false }, JoinClause { join_type: Left, table: TableRef { name: "f", )"
       R"(alias: Some("q"), args: Some([Literal(Integer(2))]) }, subquery: None, on_clause: Some(BinaryOp { )"
       R"(left: Column("a"), op: Eq, right: Column("b") }), from_item: false }], distinct: true, where_clause: None, order_by: [OrderByItem { )"
       "expr: Literal(Integer(2)), output_name: None, output_ordinal: Some(1), descending: false, "
       "nulls_first: None }], limit: Some(Literal(Integer(10))), offset: None, group_by: [], having: None }"},
      {render(derived),
       R"(SelectStmt { columns: [AllColumns], from: "", from_alias: None, from_subquery: Some(DerivedTable { )"
       "query: SelectQuery { ctes: [], recursive: false, body: Select(" +
           kSelect1 +
           R"() }, lateral: true, alias: "d" }), from_args: None, from_json_table: None, joins: [], )"
           "distinct: false, where_clause: None, order_by: [], limit: None, offset: None, group_by: [], "
           "having: None }"},
      {render(json),
       R"(JsonTableSpec { source: Column("doc"), root_path: "$[*]", columns: [Named { name: "a", ty: Integer, )"
       R"(path: "$.a", exists: true }, Ordinality { name: "n" }, Nested { path: "$.b", columns: [] }] })"},
      {render(with_delete),
       R"(SelectQuery { ctes: [CteDefinition { name: "d", column_aliases: ["k"], body: Delete(DeleteStmt { )"
       R"(table: "t", where_clause: None, returning: Some([AllColumns]) }) }], recursive: true, body: Select()" +
           kSelect1 + ") }"},
      {render(union_all), "CompoundSelect { op: Union, all: true, left: Select(" + kSelect1 + "), right: Select(" +
                              bare_select_text(2) + "), order_by: [], limit: Some(Literal(Integer(5))), offset: None }"},
      {render(SelectBody(std::move(union_all))).substr(0, 31), "Compound(CompoundSelect { op: U"},
      {render(SelectColumn(SelectColumn::AllFromOld{})), "AllFromOld"},
      {render(SelectColumn(SelectColumn::AllFromNew{})), "AllFromNew"},
      {render(WindowFrame{WindowFrameUnits::Range, WindowFrameBound::UnboundedPreceding{},
                          WindowFrameBound::Following{box(param(1))}}),
       "WindowFrame { units: Range, start: UnboundedPreceding, end: Following(Parameter(1)) }"},
      {render(WindowFrameBound(WindowFrameBound::UnboundedFollowing{})), "UnboundedFollowing"},
  });
}

TEST(Render, DmlRecords) {
  InsertStmt values;
  values.table = "t";
  values.columns = {"a"};
  std::vector<std::vector<Expr>> rows;
  rows.push_back(list(lit(1)));
  rows.push_back(list(lit(2)));
  values.source = InsertSource::Values{std::move(rows)};

  InsertStmt upsert;
  upsert.table = "t";
  upsert.source = Box<SelectQuery>(query_of(select_of(lit(1))));
  std::vector<Assignment> set;
  set.push_back({"a", Expr::qualified_column("excluded", "a")});
  upsert.on_conflict = OnConflictClause{ConflictTarget(ConflictTarget::Columns{{"id"}}),
                                        ConflictAction::DoUpdate{std::move(set), col("a")}};
  upsert.returning = std::vector<SelectColumn>{};
  upsert.returning->push_back(SelectColumn::AllFromNew{});

  InsertStmt ignore;
  ignore.table = "t";
  ignore.on_conflict = OnConflictClause{std::nullopt, ConflictAction::DoNothing{}};

  UpdateStmt update;
  update.table = "t";
  update.assignments.push_back({"a", lit(1)});
  update.where_clause = Expr::binary(col("id"), BinOp::Eq, param(1));
  update.returning = std::vector<SelectColumn>{};
  update.returning->push_back(item(col("a")));

  expect_all({
      {render(values),
       R"(InsertStmt { table: "t", columns: ["a"], source: Values([[Literal(Integer(1))], [Literal(Integer(2))]]), )"
       "on_conflict: None, returning: None }"},
      {render(upsert),
       R"(InsertStmt { table: "t", columns: [], source: Select(SelectQuery { ctes: [], recursive: false, body: )"
       "Select(" +
           kSelect1 +
           R"() }), on_conflict: Some(OnConflictClause { target: Some(Columns(["id"])), action: DoUpdate { )"
           R"(assignments: [("a", QualifiedColumn { table: "excluded", column: "a" })], )"
           R"(where_clause: Some(Column("a")) } }), returning: Some([AllFromNew]) })"},
      {render(ignore),
       R"(InsertStmt { table: "t", columns: [], source: Values([]), on_conflict: Some(OnConflictClause { )"
       "target: None, action: DoNothing }), returning: None }"},
      {render(ConflictTarget(ConflictTarget::Constraint{"uq"})), R"(Constraint("uq"))"},
      {render(update),
       R"(UpdateStmt { table: "t", assignments: [("a", Literal(Integer(1)))], where_clause: Some(BinaryOp { )"
       R"(left: Column("id"), op: Eq, right: Parameter(1) }), returning: Some([Expr { expr: Column("a"), )"
       "alias: None }]) }"},
      {render(DeleteStmt{"t", std::nullopt, std::nullopt}),
       R"(DeleteStmt { table: "t", where_clause: None, returning: None })"},
  });
}

TEST(Render, IndexKinds) {
  EXPECT_EQ(IndexKind::btree().debug_string(), "BTree");
  EXPECT_EQ(IndexKind::gin(GinOpClass::JsonbPathOps).debug_string(), "Inverted(Gin(JsonbPathOps))");
  EXPECT_EQ(IndexKind::fts(IndexKind::kFtsEnglish).debug_string(), "Inverted(Fts { config_id: 1 })");
  EXPECT_EQ(IndexKind::ann(AnnMetric::Cosine).debug_string(), "Inverted(Ann { metric: Cosine })");
}

TEST(Render, EveryStatementKindAndDdlPayload) {
  CreateTableStmt table;
  table.name = "t";
  ColumnSpec id = column_spec("id", DataType(ValueKind::Integer));
  id.nullable = false;
  id.is_primary_key = true;
  id.default_expr = lit(7);
  id.default_sql = "7";
  id.check_expr = Expr::binary(col("id"), BinOp::Gt, lit(0));
  id.check_sql = "id > 0";
  id.check_name = "pos";
  table.columns.push_back(std::move(id));
  ColumnSpec g = column_spec("g", DataType(ValueKind::Interval));
  g.generated_expr = col("id");
  g.generated_sql = "id";
  g.generated_kind = GeneratedKind::Virtual;
  g.collation = Collation::IntervalLength;
  table.columns.push_back(std::move(g));
  table.primary_key = {"id"};
  table.if_not_exists = true;
  table.check_constraints.push_back({std::nullopt, lit(1), "1"});
  table.foreign_keys.push_back({"fk", {"g"}, "p", {"k"}, ForeignKeyAction::Cascade, ForeignKeyAction::SetNull, true,
                                true});
  table.unique_indices.push_back({std::nullopt, {"g", "id"}});
  table.strict = true;
  table.temporary = true;
  const std::string table_text =
      R"(CreateTableStmt { name: "t", columns: [ColumnSpec { name: "id", data_type: Integer, nullable: false, )"
      R"(is_primary_key: true, default_expr: Some(Literal(Integer(7))), default_sql: Some("7"), check_expr: )"
      R"(Some(BinaryOp { left: Column("id"), op: Gt, right: Literal(Integer(0)) }), check_sql: Some("id > 0"), )"
      R"(check_name: Some("pos"), generated_expr: None, generated_sql: None, generated_kind: None, collation: )"
      R"(Binary }, ColumnSpec { name: "g", data_type: Interval, nullable: true, is_primary_key: false, )"
      R"(default_expr: None, default_sql: None, check_expr: None, check_sql: None, check_name: None, )"
      R"(generated_expr: Some(Column("id")), generated_sql: Some("id"), generated_kind: Some(Virtual), )"
      R"(collation: IntervalLength }], primary_key: ["id"], if_not_exists: true, check_constraints: [)"
      R"(TableCheckConstraint { name: None, expr: Literal(Integer(1)), sql: "1" }], foreign_keys: [ForeignKeyDef )"
      R"({ name: Some("fk"), columns: ["g"], foreign_table: "p", referred_columns: ["k"], on_delete: Cascade, )"
      R"(on_update: SetNull, deferrable: true, initially_deferred: true }], unique_indices: [UniqueIndexDef { )"
      R"(name: None, columns: ["g", "id"] }], strict: true, temporary: true })";

  CreateTableStmt bare;
  bare.name = "x";
  bare.columns.push_back(column_spec("a", DataType(ValueKind::Integer)));
  const std::string bare_text = R"(CreateTable(CreateTableStmt { name: "x", columns: [)" +
                                plain_column_text("a", "Integer") +
                                "], primary_key: [], if_not_exists: false, check_constraints: [], foreign_keys: [], "
                                "unique_indices: [], strict: false, temporary: false })";

  CreateIndexStmt index;
  index.index_name = "i";
  index.table_name = "t";
  index.columns = {"a", "lower(b)"};
  index.key_exprs.emplace_back(std::nullopt);
  index.key_exprs.emplace_back(IndexKeyExpr{Expr::function("lower", list(col("b"))), "lower(b)"});
  index.unique = true;
  index.predicate_sql = "a > 0";
  index.predicate_expr = Expr::binary(col("a"), BinOp::Gt, lit(0));
  index.collations = {std::nullopt, Collation::NoCase};
  index.kind = IndexKind::ann(AnnMetric::L2);
  index.ann_filter_cols = {"c"};
  index.concurrently = true;

  CreateMatviewStmt matview{"m", "SELECT 1", query_of(select_of(lit(1))), false, true};

  CreateTriggerStmt trigger;
  trigger.name = "tr";
  trigger.timing = TriggerTiming::InsteadOf;
  trigger.events.push_back(TriggerEvent::Update{{"a", "b"}});
  trigger.events.push_back(TriggerEvent::Insert{});
  trigger.events.push_back(TriggerEvent::Delete{});
  trigger.target = "v";
  trigger.granularity = TriggerGranularity::ForEachStatement;
  trigger.referencing = TransitionTables{"n", std::nullopt};
  trigger.when_sql = "$1";
  trigger.when_expr = param(1);
  trigger.body_sql = "DELETE FROM t";
  trigger.body.push_back(Statement(DeleteStmt{"t", std::nullopt, std::nullopt}));

  InsertStmt insert;
  insert.table = "t";

  std::vector<Statement> kinds;
  kinds.push_back(std::move(table));
  kinds.push_back(DropTableStmt{"t", true});
  kinds.push_back(std::move(index));
  kinds.push_back(DropIndexStmt{"i", false});
  kinds.push_back(CreateViewStmt{"v", "SELECT 1", {"x"}, true, false});
  kinds.push_back(DropViewStmt{"v", true});
  kinds.push_back(std::move(matview));
  kinds.push_back(RefreshMatviewStmt{"m", true});
  kinds.push_back(DropMatviewStmt{"v", false, true});
  kinds.push_back(ReindexTarget(ReindexTarget::TableOrIndex{"x"}));
  kinds.push_back(std::move(trigger));
  kinds.push_back(DropTriggerStmt{"tr", "t", true});
  kinds.push_back(AlterTableStmt{"t", AlterTableOp::DropColumn{"c", true}});
  kinds.push_back(std::move(insert));
  kinds.push_back(query_of(select_of(lit(1))));
  kinds.push_back(UpdateStmt{"t", {}, std::nullopt, std::nullopt});
  kinds.push_back(DeleteStmt{"t", std::nullopt, std::nullopt});
  kinds.push_back(TruncateStmt{{"a", "b"}});
  kinds.push_back(Statement::Begin{AccessMode::ReadWrite});
  kinds.push_back(Statement::Commit{});
  kinds.push_back(Statement::Rollback{});
  kinds.push_back(Statement::Savepoint{"a\"b'c"});
  kinds.push_back(Statement::ReleaseSavepoint{"s"});
  kinds.push_back(Statement::RollbackTo{"s"});
  kinds.push_back(Statement::SetTimezone{TimeZoneSpec::Named{"UTC"}, true});
  kinds.push_back(Statement::Explain{Box<Statement>(Statement::Explain{Box<Statement>(Statement::Commit{}), false}),
                                     true});

  const std::vector<std::string> want = {
      "CreateTable(" + table_text + ")",
      R"(DropTable(DropTableStmt { name: "t", if_exists: true }))",
      R"~(CreateIndex(CreateIndexStmt { index_name: "i", table_name: "t", columns: ["a", "lower(b)"], key_exprs: )~"
      R"([None, Some((Function { name: "lower", args: [Column("b")], distinct: false, filter: None }, )"
      R"~("lower(b)"))], unique: true, if_not_exists: false, predicate_sql: Some("a > 0"), predicate_expr: )~"
      R"(Some(BinaryOp { left: Column("a"), op: Gt, right: Literal(Integer(0)) }), collations: [None, )"
      R"(Some(NoCase)], kind: Inverted(Ann { metric: L2 }), ann_filter_cols: ["c"], concurrently: true }))",
      R"(DropIndex(DropIndexStmt { index_name: "i", if_exists: false }))",
      R"(CreateView(CreateViewStmt { name: "v", sql: "SELECT 1", column_aliases: ["x"], or_replace: true, )"
      "if_not_exists: false })",
      R"(DropView(DropViewStmt { name: "v", if_exists: true }))",
      R"(CreateMaterializedView(CreateMatviewStmt { name: "m", select_sql: "SELECT 1", select_parsed: )"
      "SelectQuery { ctes: [], recursive: false, body: Select(" +
          kSelect1 + ") }, with_data: false, if_not_exists: true })",
      R"(RefreshMaterializedView(RefreshMatviewStmt { name: "m", concurrently: true }))",
      R"(DropMaterializedView(DropMatviewStmt { name: "v", if_exists: false, cascade: true }))",
      R"(Reindex(TableOrIndex("x")))",
      R"(CreateTrigger(CreateTriggerStmt { name: "tr", timing: InsteadOf, events: [Update(["a", "b"]), Insert, )"
      R"(Delete], target: "v", granularity: ForEachStatement, referencing: Some(TransitionTables { )"
      R"(new_table_alias: Some("n"), old_table_alias: None }), when_sql: Some("$1"), when_expr: )"
      R"(Some(Parameter(1)), body_sql: "DELETE FROM t", body: [Delete(DeleteStmt { table: "t", where_clause: )"
      "None, returning: None })], if_not_exists: false })",
      R"(DropTrigger(DropTriggerStmt { name: "tr", table: Some("t"), if_exists: true }))",
      R"(AlterTable(AlterTableStmt { table: "t", op: DropColumn { name: "c", if_exists: true } }))",
      R"(Insert(InsertStmt { table: "t", columns: [], source: Values([]), on_conflict: None, returning: None }))",
      "Select(SelectQuery { ctes: [], recursive: false, body: Select(" + kSelect1 + ") })",
      R"(Update(UpdateStmt { table: "t", assignments: [], where_clause: None, returning: None }))",
      R"(Delete(DeleteStmt { table: "t", where_clause: None, returning: None }))",
      R"(Truncate(TruncateStmt { tables: ["a", "b"] }))",
      "Begin { access_mode: ReadWrite }",
      "Commit",
      "Rollback",
      R"(Savepoint("a\"b'c"))",
      R"(ReleaseSavepoint("s"))",
      R"(RollbackTo("s"))",
      R"(SetTimezone { zone: Named("UTC"), local: true })",
      "Explain { inner: Explain { inner: Commit, analyze: false }, analyze: true }",
  };
  ASSERT_EQ(kinds.size(), kStatementKindCount);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].kind()), i);
    EXPECT_EQ(render(kinds[i]), want[i]);
  }

  expect_all({
      {render(Statement(std::move(bare))), bare_text},
      {render(ReindexTarget(ReindexTarget::All{})), "All"},
      {render(ReindexTarget(ReindexTarget::Table{"t"})), R"(Table("t"))"},
      {render(ReindexTarget(ReindexTarget::Index{"i"})), R"(Index("i"))"},
      {render(AlterTableOp(AlterTableOp::AddColumn{column_spec("c", DataType::vector(4)), std::nullopt, false})),
       "AddColumn { column: " + plain_column_text("c", "Vector { dim: 4 }") +
           ", foreign_key: None, if_not_exists: false }"},
      {render(AlterTableOp(AlterTableOp::RenameColumn{"a", "b"})), R"(RenameColumn { old_name: "a", new_name: "b" })"},
      {render(AlterTableOp(AlterTableOp::RenameTable{"u"})), R"(RenameTable { new_name: "u" })"},
      {render(AlterTableOp(AlterTableOp::DisableTrigger{"tr"})), R"(DisableTrigger { name: "tr" })"},
      {render(AlterTableOp(AlterTableOp::EnableTrigger{"tr"})), R"(EnableTrigger { name: "tr" })"},
      {render(AlterTableOp(AlterTableOp::DisableAllTriggers{})), "DisableAllTriggers"},
      {render(AlterTableOp(AlterTableOp::EnableAllTriggers{})), "EnableAllTriggers"},
      {render(Statement(Statement::Begin{})), "Begin { access_mode: Default }"},
      {render(Statement(Statement::Begin{AccessMode::ReadOnly})), "Begin { access_mode: ReadOnly }"},
      {render(Statement(Statement::SetTimezone{TimeZoneSpec::OffsetSeconds{-3600}, false})),
       "SetTimezone { zone: OffsetSeconds(-3600), local: false }"},
      {render(Statement(Statement::SetTimezone{TimeZoneSpec::Default{}, false})),
       "SetTimezone { zone: Default, local: false }"},
      {render(Statement(Statement::SetTimezone{TimeZoneSpec::Local{}, true})),
       "SetTimezone { zone: Local, local: true }"},
  });
}

TEST(Render, ChainsOfAnyLengthRenderWithoutRecursion) {
  const std::string text = render(operator_chain(kDeep));
  const std::string head = "BinaryOp { left: BinaryOp { left: ";
  EXPECT_EQ(text.compare(0, head.size(), head), 0);
  const std::string tail = "right: Parameter(" + std::to_string(kDeep) + ") }";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
  EXPECT_EQ(compare_renderings(operator_chain(kDeep), operator_chain(kDeep)), 0);
  // One level less: "Parameter(1)" meets "BinaryOp { ..." at the innermost left.
  EXPECT_GT(compare_renderings(operator_chain(kDeep - 1), operator_chain(kDeep)), 0);
  EXPECT_LT(compare_renderings(col("a"), col("ab")), 0);
  const std::string unions = render(union_chain(kDeep / 4));
  EXPECT_EQ(unions.compare(0, 19, "Compound(CompoundSe"), 0);
}

}  // namespace
}  // namespace roz::sql
