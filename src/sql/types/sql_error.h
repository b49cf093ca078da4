// SqlError: the one error value of the SQL engine.
//
// Every fallible operation of the value layer, the evaluator, the front end,
// the catalog, the connection and the executors returns its result or one
// `SqlError`. It has 51 kinds, declared in a fixed order (the host binding and
// the rendering depend on it). Each kind carries nothing, one text, two
// counts, a text and one or two counts, two texts, or, for `Storage`, a whole
// `io::StorageError` from the layers below. Cancellation is `Storage` holding
// `Interrupted`.
//
// The value is small (a kind byte and a pointer to the payload, absent for the
// kinds without one), so `std::expected<Value, SqlError>` stays cheap on hot
// paths; copies are deep. Messages are produced here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "io/storage_error.h"

namespace roz::sql {

enum class SqlErrorKind : std::uint8_t {
  Parse,
  Plan,
  TableNotFound,
  TableAlreadyExists,
  ColumnNotFound,
  DuplicateKey,
  NotNullViolation,
  TypeMismatch,
  PrimaryKeyRequired,
  DuplicateColumn,
  RowTooLarge,
  KeyTooLarge,
  Unsupported,
  InvalidValue,
  DivisionByZero,
  IntegerOverflow,
  AmbiguousColumn,
  IndexNotFound,
  IndexAlreadyExists,
  UniqueViolation,
  CheckViolation,
  ForeignKeyViolation,
  TransactionAlreadyActive,
  NoActiveTransaction,
  SavepointNotFound,
  SubqueryMultipleColumns,
  SubqueryMultipleRows,
  QueryReturnedNoRows,
  ParameterCountMismatch,
  CompoundColumnCountMismatch,
  CteColumnAliasMismatch,
  DuplicateCteName,
  RecursiveCteNoUnion,
  RecursiveCteMaxIterations,
  WindowFunctionRequiresOrderBy,
  ViewNotFound,
  ViewAlreadyExists,
  CannotModifyView,
  CircularViewReference,
  Storage,
  InvalidDateLiteral,
  InvalidTimeLiteral,
  InvalidTimestampLiteral,
  InvalidIntervalLiteral,
  InvalidExtractField,
  InvalidDateTruncUnit,
  TimeZoneUnsupported,
  InvalidTimezone,
  CannotInsertIntoGeneratedColumn,
  CannotUpdateGeneratedColumn,
  GeneratedColumnReference,
  MatviewNotPopulated,
};

inline constexpr std::size_t kSqlErrorKindCount = 52;

class SqlError {
 public:
  // One factory per kind, named after it.
  static SqlError parse(std::string text) { return with_text(SqlErrorKind::Parse, std::move(text)); }
  static SqlError plan(std::string text) { return with_text(SqlErrorKind::Plan, std::move(text)); }
  static SqlError table_not_found(std::string table) {
    return with_text(SqlErrorKind::TableNotFound, std::move(table));
  }
  static SqlError table_already_exists(std::string table) {
    return with_text(SqlErrorKind::TableAlreadyExists, std::move(table));
  }
  static SqlError column_not_found(std::string column) {
    return with_text(SqlErrorKind::ColumnNotFound, std::move(column));
  }
  static SqlError duplicate_key() { return SqlError(SqlErrorKind::DuplicateKey); }
  static SqlError not_null_violation(std::string column) {
    return with_text(SqlErrorKind::NotNullViolation, std::move(column));
  }
  static SqlError type_mismatch(std::string expected, std::string got);
  static SqlError primary_key_required() { return SqlError(SqlErrorKind::PrimaryKeyRequired); }
  static SqlError duplicate_column(std::string column) {
    return with_text(SqlErrorKind::DuplicateColumn, std::move(column));
  }
  static SqlError row_too_large(std::uint64_t size, std::uint64_t max) {
    return with_counts(SqlErrorKind::RowTooLarge, size, max);
  }
  static SqlError key_too_large(std::uint64_t size, std::uint64_t max) {
    return with_counts(SqlErrorKind::KeyTooLarge, size, max);
  }
  static SqlError unsupported(std::string text) { return with_text(SqlErrorKind::Unsupported, std::move(text)); }
  static SqlError invalid_value(std::string text) { return with_text(SqlErrorKind::InvalidValue, std::move(text)); }
  // A broken internal invariant met where the process must not stop (the
  // engine runs inside a host process): `InvalidValue` "internal error: {}".
  static SqlError internal_fault(std::string_view what) {
    return invalid_value("internal error: " + std::string(what));
  }
  static SqlError division_by_zero() { return SqlError(SqlErrorKind::DivisionByZero); }
  static SqlError integer_overflow() { return SqlError(SqlErrorKind::IntegerOverflow); }
  static SqlError ambiguous_column(std::string column) {
    return with_text(SqlErrorKind::AmbiguousColumn, std::move(column));
  }
  static SqlError index_not_found(std::string index) {
    return with_text(SqlErrorKind::IndexNotFound, std::move(index));
  }
  static SqlError index_already_exists(std::string index) {
    return with_text(SqlErrorKind::IndexAlreadyExists, std::move(index));
  }
  static SqlError unique_violation(std::string index) {
    return with_text(SqlErrorKind::UniqueViolation, std::move(index));
  }
  // A collision on an index the engine made for a UNIQUE constraint: the
  // index name stays the payload, but the user never named it, so the
  // message names the table and the key ("unique constraint violated on
  // table '{}' ({})", the key as the constraint lists it).
  static SqlError constraint_unique_violation(std::string index, std::string table, std::string key);
  static SqlError check_violation(std::string constraint) {
    return with_text(SqlErrorKind::CheckViolation, std::move(constraint));
  }
  static SqlError foreign_key_violation(std::string text) {
    return with_text(SqlErrorKind::ForeignKeyViolation, std::move(text));
  }
  static SqlError transaction_already_active() { return SqlError(SqlErrorKind::TransactionAlreadyActive); }
  static SqlError no_active_transaction() { return SqlError(SqlErrorKind::NoActiveTransaction); }
  static SqlError savepoint_not_found(std::string name) {
    return with_text(SqlErrorKind::SavepointNotFound, std::move(name));
  }
  static SqlError subquery_multiple_columns() { return SqlError(SqlErrorKind::SubqueryMultipleColumns); }
  static SqlError subquery_multiple_rows() { return SqlError(SqlErrorKind::SubqueryMultipleRows); }
  static SqlError query_returned_no_rows() { return SqlError(SqlErrorKind::QueryReturnedNoRows); }
  static SqlError parameter_count_mismatch(std::uint64_t expected, std::uint64_t got) {
    return with_counts(SqlErrorKind::ParameterCountMismatch, expected, got);
  }
  static SqlError compound_column_count_mismatch(std::uint64_t left, std::uint64_t right) {
    return with_counts(SqlErrorKind::CompoundColumnCountMismatch, left, right);
  }
  static SqlError cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got);
  static SqlError duplicate_cte_name(std::string name) {
    return with_text(SqlErrorKind::DuplicateCteName, std::move(name));
  }
  static SqlError recursive_cte_no_union(std::string name) {
    return with_text(SqlErrorKind::RecursiveCteNoUnion, std::move(name));
  }
  static SqlError recursive_cte_max_iterations(std::string name, std::uint64_t limit);
  static SqlError window_function_requires_order_by(std::string function) {
    return with_text(SqlErrorKind::WindowFunctionRequiresOrderBy, std::move(function));
  }
  static SqlError view_not_found(std::string view) { return with_text(SqlErrorKind::ViewNotFound, std::move(view)); }
  static SqlError view_already_exists(std::string view) {
    return with_text(SqlErrorKind::ViewAlreadyExists, std::move(view));
  }
  static SqlError cannot_modify_view(std::string view) {
    return with_text(SqlErrorKind::CannotModifyView, std::move(view));
  }
  static SqlError circular_view_reference(std::string view) {
    return with_text(SqlErrorKind::CircularViewReference, std::move(view));
  }
  static SqlError storage(io::StorageError error);
  // Cancellation: `Storage` holding `Interrupted`.
  static SqlError interrupted() { return storage(io::StorageError::Interrupted{}); }
  static SqlError invalid_date_literal(std::string text) {
    return with_text(SqlErrorKind::InvalidDateLiteral, std::move(text));
  }
  static SqlError invalid_time_literal(std::string text) {
    return with_text(SqlErrorKind::InvalidTimeLiteral, std::move(text));
  }
  static SqlError invalid_timestamp_literal(std::string text) {
    return with_text(SqlErrorKind::InvalidTimestampLiteral, std::move(text));
  }
  static SqlError invalid_interval_literal(std::string text) {
    return with_text(SqlErrorKind::InvalidIntervalLiteral, std::move(text));
  }
  static SqlError invalid_extract_field(std::string field) {
    return with_text(SqlErrorKind::InvalidExtractField, std::move(field));
  }
  static SqlError invalid_date_trunc_unit(std::string unit) {
    return with_text(SqlErrorKind::InvalidDateTruncUnit, std::move(unit));
  }
  static SqlError time_zone_unsupported(std::string text) {
    return with_text(SqlErrorKind::TimeZoneUnsupported, std::move(text));
  }
  static SqlError invalid_timezone(std::string zone) {
    return with_text(SqlErrorKind::InvalidTimezone, std::move(zone));
  }
  static SqlError cannot_insert_into_generated_column(std::string column) {
    return with_text(SqlErrorKind::CannotInsertIntoGeneratedColumn, std::move(column));
  }
  static SqlError cannot_update_generated_column(std::string column) {
    return with_text(SqlErrorKind::CannotUpdateGeneratedColumn, std::move(column));
  }
  static SqlError generated_column_reference(std::string column) {
    return with_text(SqlErrorKind::GeneratedColumnReference, std::move(column));
  }
  // A read of a materialized view created WITH NO DATA and not refreshed since.
  static SqlError matview_not_populated(std::string view) {
    return with_text(SqlErrorKind::MatviewNotPopulated, std::move(view));
  }
  // The same kind for a generation expression that names its own column:
  // "GENERATED column '{}' cannot reference itself".
  static SqlError generated_column_self_reference(std::string column);

  // A storage error converts to `Storage` holding it unchanged.
  SqlError(io::StorageError error);  // NOLINT: implicit by design

  SqlError(const SqlError& other);
  SqlError(SqlError&& other) noexcept;
  SqlError& operator=(const SqlError& other);
  SqlError& operator=(SqlError&& other) noexcept;
  ~SqlError();

  SqlErrorKind kind() const { return kind_; }
  std::string_view variant_name() const;

  // The payload fields, by the names of the kinds that carry them; each is
  // empty (or 0) for a kind without that field.
  //   text(): the one text of a single-text kind; `expected` of TypeMismatch;
  //           the CTE name of CteColumnAliasMismatch and RecursiveCteMaxIterations.
  //   got_text(): `got` of TypeMismatch; the table of a constraint's
  //           UniqueViolation (empty for a named index's).
  //   key_text(): the key of a constraint's UniqueViolation.
  //   first(), second(): the counts in declaration order (size and max;
  //           expected and got; left and right; for RecursiveCteMaxIterations
  //           first() is the limit).
  std::string_view text() const;
  std::string_view got_text() const;
  std::string_view key_text() const;
  std::uint64_t first() const;
  std::uint64_t second() const;
  const io::StorageError* storage_error() const;
  bool is_interrupted() const;

  // The display text users read, e.g. "invalid value: truncated real"; a
  // TEMP table is named as its user wrote it.
  std::string message() const;
  // Variant and payload, for internal-fault texts and test failures:
  // `TypeMismatch { expected: "INTEGER", got: "TEXT" }`, `Storage(Interrupted)`.
  std::string diagnostic() const;

 private:
  struct Payload;

  std::string render() const;
  explicit SqlError(SqlErrorKind kind);
  SqlError(SqlErrorKind kind, std::unique_ptr<Payload> payload);
  static SqlError with_text(SqlErrorKind kind, std::string text);
  static SqlError with_counts(SqlErrorKind kind, std::uint64_t first, std::uint64_t second);

  SqlErrorKind kind_;
  std::unique_ptr<Payload> payload_;
};

}  // namespace roz::sql
