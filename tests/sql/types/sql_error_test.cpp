#include "sql/types/sql_error.h"

#include <gtest/gtest.h>

#include <set>

namespace roz::sql {
namespace {

using io::StorageError;

TEST(SqlError, EveryKindRendersItsMessage) {
  struct Case {
    SqlError error;
    SqlErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {SqlError::parse("x"), SqlErrorKind::Parse, "parse error: x"},
      {SqlError::plan("x"), SqlErrorKind::Plan, "plan error: x"},
      {SqlError::table_not_found("t"), SqlErrorKind::TableNotFound, "table 't' not found"},
      {SqlError::table_already_exists("t"), SqlErrorKind::TableAlreadyExists, "table 't' already exists"},
      {SqlError::column_not_found("c"), SqlErrorKind::ColumnNotFound, "column 'c' not found"},
      {SqlError::duplicate_key(), SqlErrorKind::DuplicateKey, "duplicate primary key"},
      {SqlError::not_null_violation("t.c"), SqlErrorKind::NotNullViolation, "NOT NULL constraint failed: t.c"},
      {SqlError::type_mismatch("INTEGER", "TEXT"), SqlErrorKind::TypeMismatch,
       "type mismatch: expected INTEGER, got TEXT"},
      {SqlError::primary_key_required(), SqlErrorKind::PrimaryKeyRequired, "primary key required"},
      {SqlError::duplicate_column("c"), SqlErrorKind::DuplicateColumn, "duplicate column: c"},
      {SqlError::row_too_large(1073741825, 1073741824), SqlErrorKind::RowTooLarge,
       "row too large: encoded size 1073741825 exceeds limit 1073741824"},
      {SqlError::key_too_large(9000, 8000), SqlErrorKind::KeyTooLarge,
       "key too large: encoded size 9000 exceeds limit 8000"},
      {SqlError::unsupported("GLOBAL JOIN"), SqlErrorKind::Unsupported, "unsupported: GLOBAL JOIN"},
      {SqlError::invalid_value("invalid JSON: x"), SqlErrorKind::InvalidValue, "invalid value: invalid JSON: x"},
      {SqlError::division_by_zero(), SqlErrorKind::DivisionByZero, "division by zero"},
      {SqlError::integer_overflow(), SqlErrorKind::IntegerOverflow, "integer overflow"},
      {SqlError::ambiguous_column("id"), SqlErrorKind::AmbiguousColumn, "column 'id' is ambiguous"},
      {SqlError::index_not_found("i"), SqlErrorKind::IndexNotFound, "index 'i' not found"},
      {SqlError::index_already_exists("i"), SqlErrorKind::IndexAlreadyExists, "index 'i' already exists"},
      {SqlError::unique_violation("i"), SqlErrorKind::UniqueViolation, "unique constraint violated on index 'i'"},
      {SqlError::constraint_unique_violation("__uq_t_0", "t", "a, \"desc\""), SqlErrorKind::UniqueViolation,
       "unique constraint violated on table 't' (a, \"desc\")"},
      {SqlError::check_violation("c > 0"), SqlErrorKind::CheckViolation, "CHECK constraint failed: c > 0"},
      {SqlError::foreign_key_violation("x"), SqlErrorKind::ForeignKeyViolation, "FOREIGN KEY constraint violated: x"},
      {SqlError::transaction_already_active(), SqlErrorKind::TransactionAlreadyActive, "transaction already active"},
      {SqlError::no_active_transaction(), SqlErrorKind::NoActiveTransaction, "no active transaction"},
      {SqlError::savepoint_not_found("s"), SqlErrorKind::SavepointNotFound, "savepoint 's' does not exist"},
      {SqlError::subquery_multiple_columns(), SqlErrorKind::SubqueryMultipleColumns,
       "subquery must return exactly one column"},
      {SqlError::subquery_multiple_rows(), SqlErrorKind::SubqueryMultipleRows,
       "scalar subquery returned more than one row"},
      {SqlError::query_returned_no_rows(), SqlErrorKind::QueryReturnedNoRows, "query returned no rows"},
      {SqlError::parameter_count_mismatch(2, 3), SqlErrorKind::ParameterCountMismatch,
       "parameter count mismatch: expected 2, got 3"},
      {SqlError::compound_column_count_mismatch(1, 2), SqlErrorKind::CompoundColumnCountMismatch,
       "compound column count mismatch: left has 1, right has 2"},
      {SqlError::cte_column_alias_mismatch("w", 2, 1), SqlErrorKind::CteColumnAliasMismatch,
       "CTE 'w' column alias count mismatch: expected 2, got 1"},
      {SqlError::duplicate_cte_name("w"), SqlErrorKind::DuplicateCteName, "duplicate CTE name: 'w'"},
      {SqlError::recursive_cte_no_union("w"), SqlErrorKind::RecursiveCteNoUnion,
       "recursive CTE 'w' requires UNION or UNION ALL"},
      {SqlError::recursive_cte_max_iterations("w", 1000), SqlErrorKind::RecursiveCteMaxIterations,
       "recursive CTE 'w' exceeded maximum iterations (1000)"},
      {SqlError::window_function_requires_order_by("lag"), SqlErrorKind::WindowFunctionRequiresOrderBy,
       "window function 'lag' requires ORDER BY"},
      {SqlError::view_not_found("v"), SqlErrorKind::ViewNotFound, "view 'v' not found"},
      {SqlError::view_already_exists("v"), SqlErrorKind::ViewAlreadyExists, "view 'v' already exists"},
      {SqlError::cannot_modify_view("v"), SqlErrorKind::CannotModifyView, "cannot modify view 'v'"},
      {SqlError::circular_view_reference("v"), SqlErrorKind::CircularViewReference,
       "circular or too deeply nested view reference: 'v'"},
      {SqlError::interrupted(), SqlErrorKind::Storage, "the operation was cancelled"},
      {SqlError(StorageError::TableNotFound{"t"}), SqlErrorKind::Storage, "storage error: table not found: t"},
      {SqlError(StorageError::KeyTooLarge{5, 4}), SqlErrorKind::Storage,
       "storage error: key too large: 5 bytes (max 4)"},
      {SqlError::invalid_date_literal("x"), SqlErrorKind::InvalidDateLiteral, "invalid DATE literal: x"},
      {SqlError::invalid_time_literal("x"), SqlErrorKind::InvalidTimeLiteral, "invalid TIME literal: x"},
      {SqlError::invalid_timestamp_literal("x"), SqlErrorKind::InvalidTimestampLiteral,
       "invalid TIMESTAMP literal: x"},
      {SqlError::invalid_interval_literal("x"), SqlErrorKind::InvalidIntervalLiteral, "invalid INTERVAL literal: x"},
      {SqlError::invalid_extract_field("x"), SqlErrorKind::InvalidExtractField, "invalid EXTRACT field: x"},
      {SqlError::invalid_date_trunc_unit("x"), SqlErrorKind::InvalidDateTruncUnit, "invalid DATE_TRUNC unit: x"},
      {SqlError::time_zone_unsupported("x"), SqlErrorKind::TimeZoneUnsupported, "time zone not supported: x"},
      {SqlError::invalid_timezone("Mars/Base"), SqlErrorKind::InvalidTimezone, "invalid timezone: Mars/Base"},
      {SqlError::cannot_insert_into_generated_column("g"), SqlErrorKind::CannotInsertIntoGeneratedColumn,
       "cannot insert into generated column 'g'"},
      {SqlError::cannot_update_generated_column("g"), SqlErrorKind::CannotUpdateGeneratedColumn,
       "cannot update generated column 'g'"},
      {SqlError::generated_column_reference("g"), SqlErrorKind::GeneratedColumnReference,
       "GENERATED column 'g' cannot reference another generated column"},
      {SqlError::generated_column_self_reference("g"), SqlErrorKind::GeneratedColumnReference,
       "GENERATED column 'g' cannot reference itself"},
      {SqlError::matview_not_populated("mv"), SqlErrorKind::MatviewNotPopulated,
       "materialized view \"mv\" has not been populated"},
  };
  std::set<SqlErrorKind> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    seen.insert(c.kind);
  }
  EXPECT_EQ(seen.size(), kSqlErrorKindCount);
}

TEST(SqlError, StorageErrorTravelsWhole) {
  const StorageError inner = StorageError::io(io::IoErrorKind::NotFound, "gone");
  const SqlError e = inner;
  ASSERT_NE(e.storage_error(), nullptr);
  EXPECT_EQ(e.message(), "storage error: " + inner.message());
  EXPECT_FALSE(e.is_interrupted());
  EXPECT_TRUE(SqlError::interrupted().is_interrupted());
  EXPECT_FALSE(SqlError::invalid_value("the operation was cancelled").is_interrupted());
}

TEST(SqlError, Diagnostics) {
  EXPECT_EQ(SqlError::division_by_zero().diagnostic(), "DivisionByZero");
  EXPECT_EQ(SqlError::unsupported("GLOBAL \"JOIN\"\n").diagnostic(), "Unsupported(\"GLOBAL \\\"JOIN\\\"\\n\")");
  EXPECT_EQ(SqlError::type_mismatch("INTEGER", "TEXT").diagnostic(),
            "TypeMismatch { expected: \"INTEGER\", got: \"TEXT\" }");
  EXPECT_EQ(SqlError::row_too_large(9000, 8000).diagnostic(), "RowTooLarge { size: 9000, max: 8000 }");
  EXPECT_EQ(SqlError::cte_column_alias_mismatch("w", 2, 1).diagnostic(),
            "CteColumnAliasMismatch { name: \"w\", expected: 2, got: 1 }");
  EXPECT_EQ(SqlError::recursive_cte_max_iterations("w", 9).diagnostic(), "RecursiveCteMaxIterations(\"w\", 9)");
  EXPECT_EQ(SqlError::interrupted().diagnostic(), "Storage(Interrupted)");
}

// A constraint's collision keeps the index name as its text, for callers
// that look the index up, though its message names the table.
TEST(SqlError, AConstraintsUniqueViolationKeepsItsIndexName) {
  const SqlError e = SqlError::constraint_unique_violation("__uq_t_0", "t", "u");
  const SqlError copy = e;
  EXPECT_EQ(copy.text(), "__uq_t_0");
  EXPECT_EQ(copy.got_text(), "t");
  EXPECT_EQ(copy.key_text(), "u");
  EXPECT_EQ(copy.message(), "unique constraint violated on table 't' (u)");
  EXPECT_EQ(copy.diagnostic(), "UniqueViolation(\"__uq_t_0\")");
}

TEST(SqlError, CopiesAreIndependent) {
  SqlError a = SqlError::type_mismatch("INTEGER", "TEXT");
  SqlError b = a;
  a = SqlError::division_by_zero();
  EXPECT_EQ(b.message(), "type mismatch: expected INTEGER, got TEXT");
  EXPECT_EQ(b.text(), "INTEGER");
  EXPECT_EQ(b.got_text(), "TEXT");
  SqlError c = std::move(b);
  EXPECT_EQ(c.kind(), SqlErrorKind::TypeMismatch);
  EXPECT_EQ(a.message(), "division by zero");
}

}  // namespace
}  // namespace roz::sql
