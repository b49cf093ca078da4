// The statements of the syntax tree: INSERT, UPDATE, DELETE, TRUNCATE,
// transactions and savepoints, SET, EXPLAIN, the statements known only by
// their first words, and `Statement`, the variant of every statement kind
// (queries and definitions included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/syntax_ddl.h"

namespace roz::sql::parser {

struct Assignment {
  std::vector<ObjectName> targets;  // one target, or a parenthesised tuple
  bool tuple = false;
  ExprBox value;
  bool operator==(const Assignment&) const = default;
};

struct OnConflict {
  enum class Target : std::uint8_t { None, Columns, OnConstraint };
  enum class Action : std::uint8_t { DoNothing, DoUpdate };
  Target target = Target::None;
  std::vector<Ident> columns;
  ObjectName constraint;
  Action action = Action::DoNothing;
  std::vector<Assignment> assignments;
  ExprBox selection;
  bool operator==(const OnConflict&) const = default;
};

struct Insert {
  enum class Or : std::uint8_t { None, Replace, Rollback, Abort, Fail, Ignore };
  enum class Priority : std::uint8_t { None, LowPriority, Delayed, HighPriority };
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  bool replace_into = false;
  Or or_policy = Or::None;
  Priority priority = Priority::None;
  bool ignore = false;
  bool overwrite = false;
  bool table_keyword = false;          // INSERT INTO TABLE t / INSERT OVERWRITE TABLE t
  bool into = true;
  ObjectName table;
  Box<Expr> table_function;            // INSERT INTO TABLE FUNCTION f(...)
  std::optional<Ident> table_alias;    // INSERT INTO t AS a
  std::vector<Ident> columns;
  std::optional<ExprList> partitioned; // PARTITION (...)
  std::vector<Ident> after_columns;    // columns written after PARTITION
  Box<Query> source;                   // empty: DEFAULT VALUES (or SET assignments)
  std::vector<Assignment> assignments; // INSERT ... SET a = 1
  std::optional<ObjectName> row_alias;  // VALUES (...) AS new [(cols)]
  std::vector<Ident> row_alias_columns;
  std::optional<std::vector<Assignment>> on_duplicate_key_update;
  std::optional<OnConflict> on_conflict;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<std::vector<Setting>> settings;
  std::optional<FormatClause> format;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  Insert::Or or_policy = Insert::Or::None;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::vector<TableWithJoins> from;
  bool from_before_set = false;
  ExprBox selection;
  std::optional<std::vector<SelectItem>> returning;
  ExprBox limit;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::optional<std::string> optimizer_hint;  // the text of "/*+ ... */" right after the keyword
  std::vector<ObjectName> tables;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;
  std::vector<TableWithJoins> from;
  std::optional<std::vector<TableWithJoins>> using_tables;
  ExprBox selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  ExprBox limit;
  bool operator==(const Delete&) const = default;
};


struct Truncate {
  struct Target {
    ObjectName name;
    bool only = false;
    bool operator==(const Target&) const = default;
  };
  enum class Identity : std::uint8_t { None, Restart, Continue };
  bool table_keyword = false;
  bool if_exists = false;
  std::vector<Target> tables;
  Identity identity = Identity::None;
  AlterTableOperation::Behavior behavior = AlterTableOperation::Behavior::None;
  std::optional<ExprList> partitions;
  std::optional<Ident> on_cluster;
  bool operator==(const Truncate&) const = default;
};

struct TransactionMode {
  enum class Kind : std::uint8_t { ReadOnly, ReadWrite, Isolation, Deferrable, NotDeferrable };
  enum class Level : std::uint8_t { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
  Kind kind = Kind::ReadWrite;
  Level level = Level::Serializable;
  bool operator==(const TransactionMode&) const = default;
};

enum class TransactionKeyword : std::uint8_t { None, Transaction, Work };

struct StartTransaction {
  bool begin = true;  // BEGIN, or START TRANSACTION
  TransactionKeyword keyword = TransactionKeyword::None;
  Keyword modifier = Keyword::None;  // DEFERRED, IMMEDIATE, EXCLUSIVE
  std::vector<TransactionMode> modes;
  bool operator==(const StartTransaction&) const = default;
};

struct Commit {
  bool end = false;  // END instead of COMMIT
  TransactionKeyword keyword = TransactionKeyword::None;
  std::optional<bool> chain;  // AND CHAIN = true, AND NO CHAIN = false
  bool operator==(const Commit&) const = default;
};

struct Rollback {
  TransactionKeyword keyword = TransactionKeyword::None;
  std::optional<bool> chain;
  std::optional<Ident> savepoint;  // ROLLBACK TO [SAVEPOINT] name
  bool savepoint_keyword = false;
  bool operator==(const Rollback&) const = default;
};

struct Savepoint { Ident name; bool operator==(const Savepoint&) const = default; };

struct ReleaseSavepoint {
  Ident name;
  bool savepoint_keyword = false;
  bool operator==(const ReleaseSavepoint&) const = default;
};

enum class SetScope : std::uint8_t { None, Session, Local, Global };

struct SetTimeZone {  // SET [LOCAL | SESSION] TIME ZONE value
  SetScope scope = SetScope::None;
  ExprBox value;
  bool operator==(const SetTimeZone&) const = default;
};

struct SetVariable {  // SET [scope] name {= | TO} value, ...
  SetScope scope = SetScope::None;
  ObjectName variable;
  bool to_keyword = false;
  ExprList values;
  bool operator==(const SetVariable&) const = default;
};

struct UtilityOption {  // EXPLAIN (name [arg], ...)
  Ident name;
  ExprBox arg;
  bool operator==(const UtilityOption&) const = default;
};

struct Explain {
  enum class Alias : std::uint8_t { Explain, Describe, Desc };
  Alias alias = Alias::Explain;
  bool analyze = false;
  bool verbose = false;
  bool query_plan = false;  // EXPLAIN QUERY PLAN
  bool estimate = false;    // EXPLAIN ESTIMATE
  std::optional<Ident> format;
  bool format_assignment = false;  // FORMAT=JSON
  std::optional<std::vector<UtilityOption>> options;
  Box<Statement> statement;
  bool operator==(const Explain&) const = default;
};

// The EXPLAIN format clause as printed: "FORMAT JSON" or "FORMAT=JSON".
std::string explain_format_text(const Explain& explain);

// Any statement the grammar knows only by its first words (GRANT, COPY,
// CREATE FUNCTION, ...), kept as its tokens.
struct OtherStatement {
  std::vector<Token> tokens;
  bool operator==(const OtherStatement& o) const;
};

struct Statement {
  using Node = std::variant<Query, Insert, Update, Delete, CreateTable, CreateIndex, CreateView,
                            CreateTrigger, AlterTable, Drop, DropTrigger, Truncate, StartTransaction,
                            Commit, Rollback, Savepoint, ReleaseSavepoint, SetTimeZone, SetVariable,
                            Explain, OtherStatement>;
  Node node;

  Statement() = default;
  // From any node kind, moved straight into place (no temporary node).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Statement>)
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit by design
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }

  bool operator==(const Statement&) const = default;
};

}  // namespace roz::sql::parser
