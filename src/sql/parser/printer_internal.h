// The printer's class, shared by its sources: the writers of expressions
// (printer_expr.cpp), queries (printer_query.cpp), definitions
// (printer_ddl.cpp) and the other statements (printer_statement.cpp). Not
// part of the printer's interface (printer.h).
//
// A `Printer` appends to `out`; every writer writes one node kind in its one
// canonical spelling, walking operand chains with loops.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/syntax_tree.h"

namespace roz::sql::parser {

class Printer {
 public:
  std::string out;

  // Names, literals, data types, expressions, calls, windows, tokens (printer_expr.cpp).
  void put(std::string_view s) { out += s; }
  // A "." written next would be read as part of a number just written
  // ("1." or "2..").
  bool after_number() const {
    return !out.empty() && ((out.back() >= '0' && out.back() <= '9') || out.back() == '.');
  }
  void ident(const Ident& id);
  void name(const ObjectName& n);
  void idents(const std::vector<Ident>& list);
  void names(const std::vector<ObjectName>& list);
  void value(const Value& v);
  void field(const DateTimeField& f);
  void interval_qualifier(const IntervalQualifier& q);
  void data_type(const DataType& t);
  // The chain child for printing: every operand slot except that of a
  // prefix operator, whose spacing depends on how its operand starts.
  static const Expr* chain_child(const Expr& e);
  void expr(const Expr& root);
  // " KEYWORD expr" when the optional child is present.
  void clause(std::string_view keyword, const ExprBox& child);
  void expr_list(const ExprList& list);
  void prefix(const Expr& e);
  void suffix(const Expr& e);
  template <class T>
  void suffix_of(const T&) {}
  void suffix_of(const BinaryOp& n);
  void suffix_of(const Factorial&);
  void suffix_of(const Nested&);
  void suffix_of(const IsTest& n);
  void suffix_of(const IsDistinctFrom& n);
  void suffix_of(const IsNormalized& n);
  void suffix_of(const InList& n);
  void suffix_of(const InSubquery& n);
  void suffix_of(const InUnnest& n);
  void suffix_of(const Between& n);
  void suffix_of(const Like& n);
  void suffix_of(const MemberOf& n);
  void suffix_of(const Cast& n);
  void suffix_of(const Collate& n);
  void suffix_of(const AtTimeZone& n);
  void suffix_of(const Subscript& n);
  void suffix_of(const FieldAccess& n);
  void suffix_of(const Quantified& n);
  void leaf(const Expr& e);
  template <class T>
  void leaf_of(const T&) {}  // chain kinds never reach here as leaves
  void leaf_of(const Identifier& n);
  void leaf_of(const CompoundIdentifier& n);
  void leaf_of(const Literal& n);
  void leaf_of(const TypedString& n);
  void leaf_of(const DefaultExpr&);
  void leaf_of(const UnaryOp& n);
  void leaf_of(const Extract& n);
  void leaf_of(const CeilFloor& n);
  void leaf_of(const Position& n);
  void leaf_of(const Substring& n);
  void leaf_of(const Trim& n);
  void leaf_of(const Overlay& n);
  void leaf_of(const Convert& n);
  void leaf_of(const Case& n);
  void leaf_of(const Exists& n);
  void leaf_of(const Subquery& n);
  void leaf_of(const GroupingSets& n);
  void leaf_of(const Tuple& n);
  void leaf_of(const Array& n);
  void leaf_of(const Interval& n);
  void leaf_of(const MatchAgainst& n);
  void leaf_of(const Function& f);
  void function_arg(const FunctionArg& a);
  void function_args(const std::vector<FunctionArg>& args);
  void function_arguments(const FunctionArguments& a);
  void frame_bound(const WindowFrameBound& b);
  void window_spec(const WindowSpec& s);
  void order_by_expr(const OrderByExpr& o);
  void order_by_list(const std::vector<OrderByExpr>& list);
  void token(const Token& t);
  void tokens(const std::vector<Token>& list);

  // FROM sources, SELECT blocks, set operations, queries (printer_query.cpp).
  // After SELECT, INSERT, UPDATE, DELETE: " /*+text*/".
  void hint(const std::optional<std::string>& text);
  void wildcard_options(const WildcardOptions& o);
  void select_item(const SelectItem& item);
  void select_items(const std::vector<SelectItem>& items);
  void table_alias(const std::optional<TableAlias>& alias);
  void settings(const std::vector<Setting>& list);
  void json_on_clause(const JsonTableColumn::OnClause& c);
  void json_columns(const std::vector<JsonTableColumn>& columns);
  void table_sample(const std::optional<TableSample>& sample);
  void table_factor(const TableFactor& f);
  void table_with_joins(const TableWithJoins& t);
  void from_list(const std::vector<TableWithJoins>& list);
  void select(const Select& s);
  void set_expr(const SetExpr& root);
  void set_leaf(const SetExpr& e);
  void query(const Query& q);

  // DML, transactions, SET, EXPLAIN, the dispatch over statements (printer_statement.cpp).
  void assignment(const Assignment& a);
  void assignments(const std::vector<Assignment>& list);
  void returning(const std::optional<std::vector<SelectItem>>& items);
  void or_policy(Insert::Or p);
  void insert(const Insert& ins);
  void update(const Update& up);
  void delete_statement(const Delete& del);
  void transaction_keyword(TransactionKeyword k);
  void chain(std::optional<bool> c);
  void scope(SetScope s);
  void statement(const Statement& st);
  void statement_of(const Query& q);
  void statement_of(const Insert& n);
  void statement_of(const Update& n);
  void statement_of(const Delete& n);
  void statement_of(const Truncate& n);
  void statement_of(const StartTransaction& n);
  void statement_of(const Commit& n);
  void statement_of(const Rollback& n);
  void statement_of(const Savepoint& n);
  void statement_of(const ReleaseSavepoint& n);
  void statement_of(const SetTimeZone& n);
  void statement_of(const SetVariable& n);
  void statement_of(const Explain& n);
  void statement_of(const OtherStatement& n);

  // Definitions (printer_ddl.cpp).
  void characteristics(const ConstraintCharacteristics& c);
  void references(const ForeignKeyReference& r);
  void column_option(const ColumnOption& o);
  void column_def(const ColumnDef& c);
  void table_constraint(const TableConstraint& c);
  void create_table(const CreateTable& ct);
  void create_index(const CreateIndex& ci);
  void create_view(const CreateView& cv);
  void create_trigger(const CreateTrigger& tr);
  void alter_operation(const AlterTableOperation& op);
  void drop(const Drop& d);
  void statement_of(const CreateTable& n);
  void statement_of(const CreateIndex& n);
  void statement_of(const CreateView& n);
  void statement_of(const CreateTrigger& n);
  void statement_of(const AlterTable& n);
  void statement_of(const Drop& n);
  void statement_of(const DropTrigger& n);
};

}  // namespace roz::sql::parser
