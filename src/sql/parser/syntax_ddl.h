// The definitions of the syntax tree: column definitions, constraints,
// CREATE TABLE, CREATE INDEX, CREATE VIEW and MATERIALIZED VIEW, CREATE
// TRIGGER, ALTER TABLE and DROP.
//
// A trigger body holds statements, which are declared with the statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/syntax_query.h"

namespace roz::sql::parser {

enum class ReferentialAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ConstraintCharacteristics {
  std::optional<bool> deferrable;          // DEFERRABLE / NOT DEFERRABLE
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED / IMMEDIATE
  bool operator==(const ConstraintCharacteristics&) const = default;
};

struct ForeignKeyReference {
  ObjectName table;
  std::vector<Ident> columns;
  std::string match;  // MATCH FULL / PARTIAL / SIMPLE, in capitals; empty when absent
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  bool operator==(const ForeignKeyReference&) const = default;
};

struct ColumnOption {
  enum class Kind : std::uint8_t {
    Null, NotNull, Default, PrimaryKey, Unique, References, Check, Collate, Generated,
    CharacterSet, Comment, OnUpdate, AutoIncrement,
  };
  enum class Storage : std::uint8_t { None, Stored, Virtual };
  Kind kind = Kind::Null;
  std::optional<Ident> constraint_name;  // CONSTRAINT name before the option
  ExprBox expr;                          // Default, Check, Generated, OnUpdate
  std::optional<bool> nulls_distinct;    // Unique: NULLS [NOT] DISTINCT
  std::optional<bool> ascending;         // PrimaryKey: ASC / DESC
  ForeignKeyReference references;
  ConstraintCharacteristics characteristics;
  ObjectName name;                       // Collate, CharacterSet
  Value comment;
  // Generated: GENERATED {ALWAYS | BY DEFAULT} AS (expr) | AS IDENTITY [(...)], or AS (expr)
  bool generated_keyword = true;
  bool by_default = false;
  bool identity = false;
  std::vector<Token> identity_options;
  Storage storage = Storage::None;
  Keyword auto_increment = Keyword::None;  // AUTO_INCREMENT or AUTOINCREMENT
  bool operator==(const ColumnOption&) const;
};

struct ColumnDef {
  Ident name;
  DataType data_type;
  std::vector<ColumnOption> options;
  bool operator==(const ColumnDef&) const = default;
};

struct TableConstraint {
  enum class Kind : std::uint8_t { Unique, PrimaryKey, ForeignKey, Check, Index };
  Kind kind = Kind::Unique;
  std::optional<Ident> name;
  ExprList columns;                     // Unique, PrimaryKey, Index (columns or expressions)
  std::vector<Ident> fk_columns;        // ForeignKey
  ForeignKeyReference references;
  ExprBox check;
  std::optional<bool> nulls_distinct;   // UNIQUE NULLS [NOT] DISTINCT
  ConstraintCharacteristics characteristics;
  bool key_keyword = false;             // Index: KEY instead of INDEX
  std::optional<Ident> index_name;      // Index
  bool operator==(const TableConstraint&) const = default;
};

struct CreateTable {
  enum class Temp : std::uint8_t { None, Temp, Temporary };
  bool or_replace = false;
  Temp temporary = Temp::None;
  bool unlogged = false;
  bool if_not_exists = false;
  ObjectName name;
  bool has_columns = false;  // a parenthesised element list was written
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  std::optional<ObjectName> like;   // LIKE t (also inside the parentheses)
  std::optional<ObjectName> clone;  // CLONE t
  ExprList with_options;            // WITH (k = v)
  bool strict = false;
  bool without_rowid = false;
  Box<Query> query;                 // AS query
  bool operator==(const CreateTable&) const = default;
};

struct IndexColumn {
  OrderByExpr column;
  std::optional<ObjectName> operator_class;
  bool operator==(const IndexColumn&) const = default;
};

struct CreateIndex {
  std::optional<ObjectName> name;
  ObjectName table;
  bool only = false;
  std::optional<Ident> using_method;  // the name as written; printed in capitals when known
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::vector<Ident> include;
  std::optional<bool> nulls_distinct;
  ExprList with;
  ExprBox predicate;
  bool operator==(const CreateIndex&) const = default;
};

// The index method as printed: a known method's keyword in capitals (BTREE,
// HASH, GIN, GIST, SPGIST, BRIN, BLOOM), any other name as written.
std::string index_method_text(const Ident& method);

struct ViewColumn {
  Ident name;
  Box<DataType> data_type;  // optional
  bool operator==(const ViewColumn&) const = default;
};

struct CreateView {
  bool or_replace = false;
  bool materialized = false;
  bool temporary = false;
  bool recursive = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ViewColumn> columns;
  ExprList options;                     // WITH (k = v)
  Box<Query> query;
  std::optional<bool> with_data;        // WITH DATA / WITH NO DATA (materialized only)
  std::optional<Keyword> check_option;  // WITH [LOCAL | CASCADED] CHECK OPTION: LOCAL, CASCADED or CHECK
  bool operator==(const CreateView&) const = default;
};

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert, Update, Delete, Truncate };
  Kind kind = Kind::Insert;
  std::vector<Ident> columns;  // UPDATE OF a, b
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  bool new_table = true;  // NEW TABLE or OLD TABLE
  bool as_keyword = true;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct CreateTrigger {
  enum class Period : std::uint8_t { None, Before, After, InsteadOf, For };
  enum class ForEach : std::uint8_t { None, Row, Statement };
  enum class Body : std::uint8_t { Statements, Execute };
  bool or_replace = false;
  bool constraint_trigger = false;
  ObjectName name;
  Period period = Period::None;
  std::vector<TriggerEvent> events;
  ObjectName table;
  std::optional<ObjectName> referenced_table;  // FROM t
  ConstraintCharacteristics characteristics;
  std::vector<TriggerReferencing> referencing;
  ForEach for_each = ForEach::None;
  bool each_keyword = true;
  ExprBox condition;  // WHEN
  Body body_kind = Body::Statements;
  bool begin_end = true;  // BEGIN ... END around the statements
  std::vector<Statement> statements;
  bool procedure_keyword = false;  // EXECUTE PROCEDURE instead of FUNCTION
  ObjectName exec_name;
  ExprList exec_args;
  bool operator==(const CreateTrigger&) const;
};

struct AlterTableOperation {
  enum class Kind : std::uint8_t {
    AddColumn, AddConstraint, DropColumn, DropConstraint, RenameColumn, RenameTable,
    RenameConstraint, AlterColumn, EnableTrigger, DisableTrigger, EnableRowLevelSecurity,
    DisableRowLevelSecurity, OwnerTo,
  };
  enum class ColumnChange : std::uint8_t { SetNotNull, DropNotNull, SetDefault, DropDefault, SetDataType };
  enum class Behavior : std::uint8_t { None, Cascade, Restrict };
  Kind kind = Kind::AddColumn;
  bool column_keyword = false;
  bool if_exists = false;  // also IF NOT EXISTS of ADD COLUMN
  ColumnDef column_def;
  TableConstraint constraint;
  bool not_valid = false;
  std::vector<Ident> names;  // DropColumn; DropConstraint, RenameColumn/Constraint, triggers: names[0] (and [1])
  Behavior behavior = Behavior::None;
  ObjectName new_table_name;
  ColumnChange change = ColumnChange::SetNotNull;
  ExprBox expr;               // SET DEFAULT, TYPE ... USING
  DataType data_type;
  bool set_data_keyword = false;  // SET DATA TYPE instead of TYPE
  bool operator==(const AlterTableOperation&) const = default;
};

struct AlterTable {
  ObjectName name;
  bool if_exists = false;
  bool only = false;
  std::vector<AlterTableOperation> operations;
  bool operator==(const AlterTable&) const = default;
};

struct Drop {
  enum class ObjectType : std::uint8_t {
    Table, View, MaterializedView, Index, Schema, Database, Role, Sequence, Type, User,
    Extension, Domain,
  };
  ObjectType object_type = ObjectType::Table;
  bool temporary = false;
  bool concurrently = false;
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false;
  bool restrict = false;
  bool purge = false;
  std::optional<ObjectName> table;  // DROP INDEX i ON t
  bool operator==(const Drop&) const = default;
};

struct DropTrigger {
  bool if_exists = false;
  ObjectName name;
  std::optional<ObjectName> table;
  AlterTableOperation::Behavior behavior = AlterTableOperation::Behavior::None;
  bool operator==(const DropTrigger&) const = default;
};

}  // namespace roz::sql::parser
