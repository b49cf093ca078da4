// The payload records of the schema statements and of TRUNCATE.
//
// Each bound expression is kept beside the SQL text it was bound from: the
// catalog stores the text and binds it again when the schema is loaded. The
// records own everything they hold, trigger bodies (converted statements)
// included, and name tables, indexes, views and triggers by string. The
// DDL executors turn them into the catalog's records (a `ColumnSpec` into a
// column definition, a `ForeignKeyDef` into a stored foreign key). Field order
// is rendering order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/stmt/expr.h"
#include "sql/stmt/record_traits.h"
#include "sql/types/collation.h"
#include "sql/types/data_type.h"

namespace roz::sql {

struct Statement;

ROZ_ENUM(GeneratedKind, Stored, Virtual);
ROZ_ENUM(ForeignKeyAction, NoAction, Restrict, Cascade, SetNull, SetDefault);
ROZ_ENUM(GinOpClass, JsonbOps, JsonbPathOps);
ROZ_ENUM(AnnMetric, L2, Inner, Cosine);
ROZ_ENUM(TriggerTiming, Before, After, InsteadOf);
ROZ_ENUM(TriggerGranularity, ForEachRow, ForEachStatement);

// The method of an index and its option, as two bytes: the kind (0xFF for a
// plain B-tree, else 0 GIN, 1 full-text, 2 ANN) and its parameter (the GIN
// operator class, the text-search configuration id, the ANN metric). The
// catalog's index definitions keep the same two bytes.
class IndexKind {
 public:
  static constexpr std::uint8_t kBTreeTag = 0xFF;
  static constexpr std::uint8_t kGinTag = 0;
  static constexpr std::uint8_t kFtsTag = 1;
  static constexpr std::uint8_t kAnnTag = 2;

  // Full-text configuration ids.
  static constexpr std::uint8_t kFtsSimple = 0;
  static constexpr std::uint8_t kFtsEnglish = 1;

  constexpr IndexKind() = default;
  static constexpr IndexKind btree() { return {}; }
  static constexpr IndexKind gin(GinOpClass op_class) { return {kGinTag, static_cast<std::uint8_t>(op_class)}; }
  static constexpr IndexKind fts(std::uint8_t config_id) { return {kFtsTag, config_id}; }
  static constexpr IndexKind ann(AnnMetric metric) { return {kAnnTag, static_cast<std::uint8_t>(metric)}; }
  // The pair of bytes of a stored definition; none for a kind or parameter
  // that names nothing (a B-tree carries parameter 0).
  static std::optional<IndexKind> from_bytes(std::uint8_t tag, std::uint8_t param);

  constexpr std::uint8_t tag() const { return tag_; }
  constexpr std::uint8_t param() const { return param_; }
  constexpr bool is_btree() const { return tag_ == kBTreeTag; }
  constexpr bool is_inverted() const { return tag_ != kBTreeTag; }
  std::optional<GinOpClass> gin_op_class() const;
  std::optional<std::uint8_t> fts_config_id() const;
  std::optional<AnnMetric> ann_metric() const;

  // BTree, Inverted(Gin(JsonbPathOps)), Inverted(Fts { config_id: 1 }),
  // Inverted(Ann { metric: Cosine }).
  std::string debug_string() const;

  friend constexpr bool operator==(IndexKind, IndexKind) = default;

 private:
  constexpr IndexKind(std::uint8_t tag, std::uint8_t param) : tag_(tag), param_(param) {}

  std::uint8_t tag_ = kBTreeTag;
  std::uint8_t param_ = 0;
};

// One column definition; also the payload of ALTER TABLE ... ADD COLUMN.
struct ColumnSpec {
  std::string name;
  DataType data_type;
  bool nullable = true;
  bool is_primary_key = false;
  std::optional<Expr> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Expr> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Expr> generated_expr;
  std::optional<std::string> generated_sql;
  // Present exactly for generated columns.
  std::optional<GeneratedKind> generated_kind;
  // `Binary` without COLLATE, except `IntervalLength` for INTERVAL columns.
  Collation collation = Collation::Binary;
  ROZ_RECORD(ColumnSpec, name, data_type, nullable, is_primary_key, default_expr, default_sql, check_expr, check_sql,
             check_name, generated_expr, generated_sql, generated_kind, collation);
};

struct TableCheckConstraint {
  std::optional<std::string> name;
  Expr expr;
  std::string sql;
  ROZ_RECORD(TableCheckConstraint, name, expr, sql);
};

struct UniqueIndexDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  ROZ_RECORD(UniqueIndexDef, name, columns);
};

struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
  ROZ_RECORD(ForeignKeyDef, name, columns, foreign_table, referred_columns, on_delete, on_update, deferrable,
             initially_deferred);
};

struct CreateTableStmt {
  std::string name;
  std::vector<ColumnSpec> columns;
  // In key order, from column or table constraints alike.
  std::vector<std::string> primary_key;
  bool if_not_exists = false;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<UniqueIndexDef> unique_indices;
  bool strict = false;
  bool temporary = false;
  ROZ_RECORD(CreateTableStmt, name, columns, primary_key, if_not_exists, check_constraints, foreign_keys,
             unique_indices, strict, temporary);
};

struct DropTableStmt {
  std::string name;
  bool if_exists = false;
  ROZ_RECORD(DropTableStmt, name, if_exists);
};

struct TruncateStmt {
  std::vector<std::string> tables;
  ROZ_RECORD(TruncateStmt, tables);
};

// The bound expression of an expression key and its SQL text.
struct IndexKeyExpr {
  Expr expr;
  std::string sql;
  ROZ_PAIR(expr, sql);
};

struct CreateIndexStmt {
  std::string index_name;
  std::string table_name;
  // Per key part: the column name, or the SQL text of an expression key.
  std::vector<std::string> columns;
  // Parallel to `columns`: absent for a plain column key.
  std::vector<std::optional<IndexKeyExpr>> key_exprs;
  bool unique = false;
  bool if_not_exists = false;
  std::optional<std::string> predicate_sql;
  std::optional<Expr> predicate_expr;
  // Parallel to `columns`: the COLLATE of each key part, when written.
  std::vector<std::optional<Collation>> collations;
  IndexKind kind;
  std::vector<std::string> ann_filter_cols;
  bool concurrently = false;
  ROZ_RECORD(CreateIndexStmt, index_name, table_name, columns, key_exprs, unique, if_not_exists, predicate_sql,
             predicate_expr, collations, kind, ann_filter_cols, concurrently);
};

struct DropIndexStmt {
  std::string index_name;
  bool if_exists = false;
  ROZ_RECORD(DropIndexStmt, index_name, if_exists);
};

struct CreateViewStmt {
  std::string name;
  std::string sql;
  std::vector<std::string> column_aliases;
  bool or_replace = false;
  bool if_not_exists = false;
  ROZ_RECORD(CreateViewStmt, name, sql, column_aliases, or_replace, if_not_exists);
};

struct DropViewStmt {
  std::string name;
  bool if_exists = false;
  ROZ_RECORD(DropViewStmt, name, if_exists);
};

struct CreateMatviewStmt {
  std::string name;
  std::string select_sql;
  SelectQuery select_parsed;
  // False for WITH NO DATA.
  bool with_data = true;
  bool if_not_exists = false;
  ROZ_RECORD(CreateMatviewStmt, name, select_sql, select_parsed, with_data, if_not_exists);
};

struct RefreshMatviewStmt {
  std::string name;
  bool concurrently = false;
  ROZ_RECORD(RefreshMatviewStmt, name, concurrently);
};

struct DropMatviewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
  ROZ_RECORD(DropMatviewStmt, name, if_exists, cascade);
};

// What REINDEX rebuilds; `TableOrIndex` (a bare name) is resolved when it runs.
struct ReindexTarget : SumAccess<ReindexTarget> {
  struct All {
    ROZ_KIND_UNIT();
  };
  struct Table {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct Index {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct TableOrIndex {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  using Node = std::variant<All, Table, Index, TableOrIndex>;
  Node node;
  ROZ_SUM(All, Table, Index, TableOrIndex);
  ROZ_SUM_CONSTRUCTORS(ReindexTarget);
};

struct TriggerEvent : SumAccess<TriggerEvent> {
  struct Insert {
    ROZ_KIND_UNIT();
  };
  // UPDATE OF columns; empty for a plain UPDATE.
  struct Update {
    std::vector<std::string> columns;
    ROZ_KIND_TUPLE(columns);
  };
  struct Delete {
    ROZ_KIND_UNIT();
  };
  using Node = std::variant<Insert, Update, Delete>;
  Node node;
  ROZ_SUM(Insert, Update, Delete);
  ROZ_SUM_CONSTRUCTORS(TriggerEvent);
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
  ROZ_RECORD(TransitionTables, new_table_alias, old_table_alias);
};

struct CreateTriggerStmt {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  // At least one, in written order.
  std::vector<TriggerEvent> events;
  std::string target;
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::optional<Expr> when_expr;
  std::string body_sql;
  std::vector<Statement> body;
  bool if_not_exists = false;
  ROZ_RECORD(CreateTriggerStmt, name, timing, events, target, granularity, referencing, when_sql, when_expr, body_sql,
             body, if_not_exists);
};

struct DropTriggerStmt {
  std::string name;
  std::optional<std::string> table;
  bool if_exists = false;
  ROZ_RECORD(DropTriggerStmt, name, table, if_exists);
};

// The one action of an ALTER TABLE.
struct AlterTableOp : SumAccess<AlterTableOp> {
  // No member initializers in the first kind (see `JsonTableColumn`).
  struct AddColumn {
    ColumnSpec column;
    // A REFERENCES clause on the new column.
    std::optional<ForeignKeyDef> foreign_key;
    bool if_not_exists;
    ROZ_KIND(column, foreign_key, if_not_exists);
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
    ROZ_KIND(name, if_exists);
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
    ROZ_KIND(old_name, new_name);
  };
  struct RenameTable {
    std::string new_name;
    ROZ_KIND(new_name);
  };
  struct DisableTrigger {
    std::string name;
    ROZ_KIND(name);
  };
  struct EnableTrigger {
    std::string name;
    ROZ_KIND(name);
  };
  struct DisableAllTriggers {
    ROZ_KIND_UNIT();
  };
  struct EnableAllTriggers {
    ROZ_KIND_UNIT();
  };
  using Node = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, DisableTrigger, EnableTrigger,
                            DisableAllTriggers, EnableAllTriggers>;
  Node node;
  ROZ_SUM(AddColumn, DropColumn, RenameColumn, RenameTable, DisableTrigger, EnableTrigger, DisableAllTriggers,
          EnableAllTriggers);
  ROZ_SUM_CONSTRUCTORS(AlterTableOp);
};

struct AlterTableStmt {
  std::string table;
  AlterTableOp op;
  ROZ_RECORD(AlterTableStmt, table, op);
};

}  // namespace roz::sql

// Trigger bodies are statements.
#include "sql/stmt/statement.h"  // IWYU pragma: export
