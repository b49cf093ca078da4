// The parser's class, shared by its sources (expressions, queries,
// statements, definitions). Not part of the parser's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/parser/token_reader.h"

namespace roz::sql::parser {

// Propagates the error of an expected<T, ParseError> expression, binding
// `var` to the value otherwise. `var` refers to the value inside the result
// rather than being a second copy of it: every level of nesting holds a few
// of these, and the stack a level takes is what bounds the depth a thread
// can parse. Move from `var` explicitly, also when returning it.
#define ROZ_PARSE_CONCAT_(a, b) a##b
#define ROZ_PARSE_CONCAT(a, b) ROZ_PARSE_CONCAT_(a, b)
#define ROZ_TRY(var, expr)                                                                   \
  auto ROZ_PARSE_CONCAT(try_, __LINE__) = (expr);                                            \
  if (!ROZ_PARSE_CONCAT(try_, __LINE__)) return std::unexpected(std::move(ROZ_PARSE_CONCAT(try_, __LINE__).error())); \
  auto& var = *ROZ_PARSE_CONCAT(try_, __LINE__)
#define ROZ_TRY_VOID(expr)                                                                   \
  do {                                                                                       \
    auto try_void_ = (expr);                                                                 \
    if (!try_void_) return std::unexpected(std::move(try_void_.error()));                    \
  } while (0)

// One nesting level for the rest of the scope; fails past the limit.
#define ROZ_NEST()                                                         \
  Depth ROZ_PARSE_CONCAT(nest_, __LINE__)(*this);                          \
  if (ROZ_PARSE_CONCAT(nest_, __LINE__).exceeded()) return std::unexpected(recursion_limit_error())

template <class T>
using Parsed = std::expected<T, ParseError>;

// A result made from `args` in the caller's slot: `return made<T>(...)`
// leaves no temporary T in the returning function's frame.
template <class T, class... Args>
Parsed<T> made(Args&&... args) {
  return Parsed<T>(std::in_place, std::forward<Args>(args)...);
}

class Parser : public TokenReader {
 public:
  Parser(std::vector<Token> tokens, const Dialect& dialect);

  Parsed<std::vector<Statement>> parse_statements();
  Parsed<Expr> parse_standalone_expression();

  // ------------------------------------------------------- expressions --
  Parsed<Expr> parse_expr();
  // When the keywords come next: consume them and parse an expression into `slot`.
  Parsed<void> parse_expr_after(std::initializer_list<Keyword> keywords, ExprBox& slot);
  std::optional<IntervalQualifier> parse_interval_qualifier();
  Parsed<Insert::Or> parse_or_policy();
  Parsed<Expr> parse_subexpr(int min_strength);
  // The operators after an operand already read, as parse_subexpr would read them.
  Parsed<Expr> parse_subexpr_from(Expr&& left, int min_strength);
  Parsed<Expr> parse_prefix();
  Parsed<Expr> parse_infix(Expr&& left, int strength);
  Parsed<Expr> parse_postfix(Expr&& left);
  Parsed<Expr> parse_keyword_infix(Expr&& left, int strength);
  int next_strength();
  Parsed<ExprList> parse_expr_list();                 // a, b, c (at least one)
  Parsed<ExprList> parse_parenthesized_expr_list();   // ( a, b ) possibly empty
  // "(" in an expression: a Subquery when it holds a query, else the
  // Nested or Tuple it makes.
  Parsed<Expr> parse_parenthesized_or_subquery();
  Parsed<Expr> parse_parenthesized_expr(const Token& open);
  Parsed<Expr> parse_literal_expr();
  Parsed<Expr> parse_symbol_prefix();
  bool query_follows_parenthesis() const;
  Parsed<Expr> parse_tuple_rest(Expr&& first, const Token& open);
  Parsed<Expr> parse_word_expr();
  Parsed<Expr> parse_function_call(ObjectName&& name);
  Parsed<FunctionArguments> parse_function_arguments();
  // After "(": the arguments and clauses up to ")"; `first`, when given, is
  // the first argument's expression, already read.
  Parsed<FunctionArguments> parse_function_arguments_inside(std::optional<Expr>&& first);
  // After the argument list: a second list, WITHIN GROUP, FILTER, OVER.
  Parsed<Expr> finish_function_call(ObjectName&& name, FunctionArguments&& args, const Token& where);
  // Whether the argument after "(" is read by parse_expr alone (no "*",
  // t.*, DISTINCT, ALL, query, clause or ")").
  bool plain_argument_follows() const;
  Parsed<FunctionArg> parse_function_arg();
  Parsed<FunctionArg> finish_function_arg(Expr&& first);
  Parsed<std::optional<ObjectName>> parse_qualified_wildcard();  // name.* (consumed) or none
  Parsed<Expr> parse_case();
  Parsed<Expr> parse_cast(Cast::Kind kind);
  Parsed<Expr> parse_extract();
  Parsed<DateTimeField> parse_date_time_field(bool allow_custom);
  std::optional<DateTimeField> parse_known_date_time_field();
  Parsed<Expr> parse_interval();
  Parsed<std::optional<Expr>> try_special_function(Keyword keyword);
  Parsed<std::optional<Expr>> try_typed_string();
  Parsed<Value> parse_literal_value();
  Parsed<WindowSpec> parse_window_spec();
  Parsed<WindowFrameBound> parse_frame_bound();
  Parsed<Expr> parse_quantified_right(Expr&& left, BinaryOperator op, std::string&& op_text, int strength);
  Parsed<Expr> parse_quantified(Expr&& left, BinaryOperator op, std::string&& op_text);
  Parsed<Expr> parse_grouping_element();

  // ------------------------------------------------------------ types --
  Parsed<DataType> parse_data_type();
  Parsed<std::vector<std::string>> parse_type_args();

  // ---------------------------------------------------------- queries --
  Parsed<Box<Query>> parse_query();
  Parsed<Box<SetExpr>> parse_set_expr(int min_strength);
  Parsed<Box<SetExpr>> parse_set_operations(Box<SetExpr>&& left, int min_strength);
  // ORDER BY and the clauses after a query's body.
  Parsed<void> parse_query_clauses(Query& q);
  // After a parenthesised query `inner` that itself stands in parentheses:
  // the query it starts, with the outer ")" consumed, when a set operation,
  // a clause of the query or that ")" follows; otherwise none, with nothing
  // consumed and `inner` as it was.
  Parsed<std::optional<Box<Query>>> parse_query_continuing(Box<Query>& inner);
  Parsed<Box<SetExpr>> parse_set_primary();
  Parsed<Box<SetExpr>> parse_other_set_primary();  // VALUES, TABLE t, FROM-first, statements
  Parsed<void> parse_select(Select& s);
  Parsed<void> parse_from_first_select(Select& s);
  Parsed<std::vector<SelectItem>> parse_projection();
  Parsed<SelectItem> parse_select_item();
  Parsed<WildcardOptions> parse_wildcard_options();
  Parsed<With> parse_with();
  Parsed<std::vector<OrderByExpr>> parse_order_by_list();
  Parsed<OrderByExpr> parse_order_by_expr();
  Parsed<TableWithJoins> parse_table_with_joins();
  Parsed<void> parse_table_with_joins(TableWithJoins& twj);  // read in place
  Parsed<std::vector<TableWithJoins>> parse_from_list();
  Parsed<void> parse_table_factor(TableFactor& factor);
  Parsed<void> parse_other_table_factor(TableFactor& factor);  // all but "("
  // "(" in FROM: a derived table (true) or a parenthesised join (false), without its alias.
  Parsed<bool> parse_parenthesized_source(TableFactor& out);
  // The alias (and for a derived table the sample) after a parenthesised source.
  Parsed<void> finish_parenthesized_source(TableFactor& factor);
  Parsed<void> parse_joins(TableWithJoins& twj);
  Parsed<std::optional<TableAlias>> parse_optional_table_alias(bool allow_columns);
  Parsed<void> parse_table_factor_suffix(TableFactor& factor);
  Parsed<std::vector<JsonTableColumn>> parse_json_table_columns();
  Parsed<std::optional<Ident>> parse_optional_column_alias();
  Parsed<std::vector<SelectItem>> parse_returning_items();
  bool at_query_start(std::size_t ahead = 0) const;
  bool starts_query_in_parens() const;

  // ------------------------------------------------------- statements --
  Parsed<Statement> parse_statement();
  Parsed<Statement> parse_insert();
  Parsed<Statement> parse_update();
  Parsed<Statement> parse_delete();
  Parsed<Statement> parse_create();
  Parsed<Statement> parse_create_table(bool or_replace, CreateTable::Temp temporary, bool unlogged);
  Parsed<Statement> parse_create_index(bool unique);
  Parsed<Statement> parse_create_view(bool or_replace, bool materialized, bool temporary, bool recursive);
  Parsed<Statement> parse_create_trigger(bool or_replace, bool constraint_trigger);
  Parsed<Statement> parse_alter();
  Parsed<AlterTableOperation> parse_alter_table_operation();
  Parsed<Statement> parse_drop();
  Parsed<Statement> parse_truncate();
  Parsed<Statement> parse_begin();
  Parsed<Statement> parse_commit();
  Parsed<Statement> parse_rollback();
  Parsed<Statement> parse_set();
  Parsed<Statement> parse_explain();
  Parsed<Statement> parse_other_statement(std::size_t start);
  Parsed<Statement> parse_nested_statement();
  Parsed<Expr> parse_set_value();
  Parsed<std::vector<Assignment>> parse_assignments();
  Parsed<Assignment> parse_assignment();
  Parsed<std::vector<Setting>> parse_settings();
  Parsed<ColumnDef> parse_column_def();
  Parsed<std::optional<ColumnOption>> parse_column_option();
  Parsed<TableConstraint> parse_table_constraint();
  Parsed<ForeignKeyReference> parse_references();
  Parsed<std::optional<ReferentialAction>> parse_referential_action();
  void parse_characteristics(ConstraintCharacteristics& c);
  Parsed<std::vector<Ident>> parse_parenthesized_idents();
  Parsed<std::vector<ObjectName>> parse_object_name_list();
  bool parse_if_exists();
  bool parse_if_not_exists();
  TransactionKeyword parse_transaction_keyword();
  Parsed<std::optional<bool>> parse_chain();

  // ------------------------------------------------------------ helpers --
  // Nesting guard: counts one level for as long as it lives. A level is
  // refused past the nesting limit, and also where the stack of the
  // calling thread has come down to the parser's floor.
  class Depth {
   public:
    explicit Depth(Parser& p) : p_(p) { ++p_.depth_; }
    ~Depth() { --p_.depth_; }
    bool exceeded() const {
      return p_.depth_ > kNestingLimit || reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < p_.stack_floor_;
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

   private:
    Parser& p_;
  };

  bool in_column_definition() const { return coldef_depth_ >= 0 && coldef_depth_ == depth_; }
  bool word_is(std::size_t ahead, std::string_view upper) const;  // unquoted, ASCII case ignored
  bool other() const { return dialect_.other_syntax; }
  // Words that cannot be a bare (AS-less) alias here.
  bool is_bare_alias_excluded(const Token& t, bool table_alias) const;
  bool at_projection_end() const;

  int depth_ = 0;
  int coldef_depth_ = -1;
  std::uintptr_t stack_floor_ = 0;  // 0: the stack is not known, only the depth counts
};

}  // namespace roz::sql::parser
