// One converted SQL statement: a closed set of 26 kinds.
//
// Kinds 0 to 12 are schema statements, 13 to 17 data statements, 18 to 24
// transaction control and session settings, 25 is EXPLAIN; the connection
// classifies statements by these ranges. A kind carries nothing, one payload
// record (the DDL, query and DML records) or a few fields of its own. A
// statement owns all of it, nested statements of EXPLAIN and of trigger
// bodies included, and refers to no schema object or transaction. A
// statement shared by the statement cache is not changed while shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sql/stmt/ddl.h"
#include "sql/stmt/dml.h"
#include "sql/stmt/query.h"
#include "sql/stmt/record_traits.h"

namespace roz::sql {

ROZ_ENUM(AccessMode, Default, ReadWrite, ReadOnly);

// The zone of SET TIME ZONE.
struct TimeZoneSpec : SumAccess<TimeZoneSpec> {
  struct Default {
    ROZ_KIND_UNIT();
  };
  struct Local {
    ROZ_KIND_UNIT();
  };
  // A zone given as a string literal or an identifier.
  struct Named {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  // A fixed offset from UTC in seconds.
  struct OffsetSeconds {
    std::int32_t seconds = 0;
    ROZ_KIND_TUPLE(seconds);
  };
  using Node = std::variant<Default, Local, Named, OffsetSeconds>;
  Node node;
  ROZ_SUM(Default, Local, Named, OffsetSeconds);
  ROZ_SUM_CONSTRUCTORS(TimeZoneSpec);
};

enum class StatementKind : std::uint8_t {
  CreateTable,
  DropTable,
  CreateIndex,
  DropIndex,
  CreateView,
  DropView,
  CreateMaterializedView,
  RefreshMaterializedView,
  DropMaterializedView,
  Reindex,
  CreateTrigger,
  DropTrigger,
  AlterTable,
  Insert,
  Select,
  Update,
  Delete,
  Truncate,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  RollbackTo,
  SetTimezone,
  Explain,
};
inline constexpr std::size_t kStatementKindCount = 26;

struct Statement : SumAccess<Statement> {
  struct Begin {
    AccessMode access_mode = AccessMode::Default;
    ROZ_KIND(access_mode);
  };
  struct Commit {
    ROZ_KIND_UNIT();
  };
  struct Rollback {
    ROZ_KIND_UNIT();
  };
  struct Savepoint {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct ReleaseSavepoint {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct RollbackTo {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct SetTimezone {
    TimeZoneSpec zone;
    // SET LOCAL: until the end of the current transaction.
    bool local = false;
    ROZ_KIND(zone, local);
  };
  struct Explain {
    Box<Statement> inner;
    bool analyze = false;
    ROZ_KIND(inner, analyze);
  };

  using Node = std::variant<CreateTableStmt, DropTableStmt, CreateIndexStmt, DropIndexStmt, CreateViewStmt,
                            DropViewStmt, CreateMatviewStmt, RefreshMatviewStmt, DropMatviewStmt, ReindexTarget,
                            CreateTriggerStmt, DropTriggerStmt, AlterTableStmt, InsertStmt, SelectQuery, UpdateStmt,
                            DeleteStmt, TruncateStmt, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint,
                            RollbackTo, SetTimezone, Explain>;
  Node node;
  ROZ_SUM(CreateTable, DropTable, CreateIndex, DropIndex, CreateView, DropView, CreateMaterializedView,
          RefreshMaterializedView, DropMaterializedView, Reindex, CreateTrigger, DropTrigger, AlterTable, Insert,
          Select, Update, Delete, Truncate, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo,
          SetTimezone, Explain);
  ROZ_SUM_CONSTRUCTORS(Statement);

  StatementKind kind() const noexcept { return static_cast<StatementKind>(node.index()); }

  // The deep copy.
  Statement clone() const;
};

static_assert(std::variant_size_v<Statement::Node> == kStatementKindCount);

}  // namespace roz::sql
