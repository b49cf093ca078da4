// The list of the record types that the record engines (deep copy, rendering,
// expression walks) are built for; each engine instantiates itself once per
// entry, so a new record type is added here and nowhere else.
#pragma once

#define ROZ_FOR_EACH_STMT_RECORD(X)                                                                                   \
  X(Expr)                                                                                                             \
  X(Expr::CaseBranch)                                                                                                 \
  X(SelectQuery)                                                                                                      \
  X(SelectBody)                                                                                                       \
  X(SelectStmt)                                                                                                       \
  X(CompoundSelect)                                                                                                   \
  X(CteDefinition)                                                                                                    \
  X(OrderByItem)                                                                                                      \
  X(SelectColumn)                                                                                                     \
  X(DerivedTable)                                                                                                     \
  X(TableRef)                                                                                                         \
  X(JoinClause)                                                                                                       \
  X(JsonTableColumn)                                                                                                  \
  X(JsonTableSpec)                                                                                                    \
  X(WindowFrameBound)                                                                                                 \
  X(WindowFrame)                                                                                                      \
  X(WindowSpec)                                                                                                       \
  X(Assignment)                                                                                                       \
  X(InsertSource)                                                                                                     \
  X(ConflictTarget)                                                                                                   \
  X(ConflictAction)                                                                                                   \
  X(OnConflictClause)                                                                                                 \
  X(InsertStmt)                                                                                                       \
  X(UpdateStmt)                                                                                                       \
  X(DeleteStmt)                                                                                                       \
  X(ColumnSpec)                                                                                                       \
  X(TableCheckConstraint)                                                                                             \
  X(UniqueIndexDef)                                                                                                   \
  X(ForeignKeyDef)                                                                                                    \
  X(CreateTableStmt)                                                                                                  \
  X(DropTableStmt)                                                                                                    \
  X(TruncateStmt)                                                                                                     \
  X(IndexKeyExpr)                                                                                                     \
  X(CreateIndexStmt)                                                                                                  \
  X(DropIndexStmt)                                                                                                    \
  X(CreateViewStmt)                                                                                                   \
  X(DropViewStmt)                                                                                                     \
  X(CreateMatviewStmt)                                                                                                \
  X(RefreshMatviewStmt)                                                                                               \
  X(DropMatviewStmt)                                                                                                  \
  X(ReindexTarget)                                                                                                    \
  X(TriggerEvent)                                                                                                     \
  X(TransitionTables)                                                                                                 \
  X(CreateTriggerStmt)                                                                                                \
  X(DropTriggerStmt)                                                                                                  \
  X(AlterTableOp)                                                                                                     \
  X(AlterTableStmt)                                                                                                   \
  X(TimeZoneSpec)                                                                                                     \
  X(Statement)                                                                                                        \
  X(ExprKey)
