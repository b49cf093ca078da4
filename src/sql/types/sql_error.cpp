#include "sql/types/sql_error.h"


#include <array>
#include <optional>

#include "sql/stmt/debug_text.h"
#include "sql/types/temp_table_name.h"

namespace roz::sql {

namespace {

enum class Shape : std::uint8_t {
  None,
  Text,
  TwoTexts,        // expected, got
  TwoCounts,       // named by `fields`
  TextTwoCounts,   // name, expected, got
  TextCount,       // positional: name, limit
  Storage,
};

struct KindInfo {
  std::string_view name;
  Shape shape;
  std::string_view message;  // "{}" marks each payload, in field order
  std::string_view field1 = {};
  std::string_view field2 = {};
};

constexpr std::array<KindInfo, kSqlErrorKindCount> kKinds = {{
    {"Parse", Shape::Text, "parse error: {}"},
    {"Plan", Shape::Text, "plan error: {}"},
    {"TableNotFound", Shape::Text, "table '{}' not found"},
    {"TableAlreadyExists", Shape::Text, "table '{}' already exists"},
    {"ColumnNotFound", Shape::Text, "column '{}' not found"},
    {"DuplicateKey", Shape::None, "duplicate primary key"},
    {"NotNullViolation", Shape::Text, "NOT NULL constraint failed: {}"},
    {"TypeMismatch", Shape::TwoTexts, "type mismatch: expected {}, got {}", "expected", "got"},
    {"PrimaryKeyRequired", Shape::None, "primary key required"},
    {"DuplicateColumn", Shape::Text, "duplicate column: {}"},
    {"RowTooLarge", Shape::TwoCounts, "row too large: encoded size {} exceeds limit {}", "size", "max"},
    {"KeyTooLarge", Shape::TwoCounts, "key too large: encoded size {} exceeds limit {}", "size", "max"},
    {"Unsupported", Shape::Text, "unsupported: {}"},
    {"InvalidValue", Shape::Text, "invalid value: {}"},
    {"DivisionByZero", Shape::None, "division by zero"},
    {"IntegerOverflow", Shape::None, "integer overflow"},
    {"AmbiguousColumn", Shape::Text, "column '{}' is ambiguous"},
    {"IndexNotFound", Shape::Text, "index '{}' not found"},
    {"IndexAlreadyExists", Shape::Text, "index '{}' already exists"},
    {"UniqueViolation", Shape::Text, "unique constraint violated on index '{}'"},
    {"CheckViolation", Shape::Text, "CHECK constraint failed: {}"},
    {"ForeignKeyViolation", Shape::Text, "FOREIGN KEY constraint violated: {}"},
    {"TransactionAlreadyActive", Shape::None, "transaction already active"},
    {"NoActiveTransaction", Shape::None, "no active transaction"},
    {"SavepointNotFound", Shape::Text, "savepoint '{}' does not exist"},
    {"SubqueryMultipleColumns", Shape::None, "subquery must return exactly one column"},
    {"SubqueryMultipleRows", Shape::None, "scalar subquery returned more than one row"},
    {"QueryReturnedNoRows", Shape::None, "query returned no rows"},
    {"ParameterCountMismatch", Shape::TwoCounts, "parameter count mismatch: expected {}, got {}", "expected", "got"},
    {"CompoundColumnCountMismatch", Shape::TwoCounts, "compound column count mismatch: left has {}, right has {}",
     "left", "right"},
    {"CteColumnAliasMismatch", Shape::TextTwoCounts, "CTE '{}' column alias count mismatch: expected {}, got {}",
     "expected", "got"},
    {"DuplicateCteName", Shape::Text, "duplicate CTE name: '{}'"},
    {"RecursiveCteNoUnion", Shape::Text, "recursive CTE '{}' requires UNION or UNION ALL"},
    {"RecursiveCteMaxIterations", Shape::TextCount, "recursive CTE '{}' exceeded maximum iterations ({})"},
    {"WindowFunctionRequiresOrderBy", Shape::Text, "window function '{}' requires ORDER BY"},
    {"ViewNotFound", Shape::Text, "view '{}' not found"},
    {"ViewAlreadyExists", Shape::Text, "view '{}' already exists"},
    {"CannotModifyView", Shape::Text, "cannot modify view '{}'"},
    {"CircularViewReference", Shape::Text, "circular or too deeply nested view reference: '{}'"},
    {"Storage", Shape::Storage, "storage error: {}"},
    {"InvalidDateLiteral", Shape::Text, "invalid DATE literal: {}"},
    {"InvalidTimeLiteral", Shape::Text, "invalid TIME literal: {}"},
    {"InvalidTimestampLiteral", Shape::Text, "invalid TIMESTAMP literal: {}"},
    {"InvalidIntervalLiteral", Shape::Text, "invalid INTERVAL literal: {}"},
    {"InvalidExtractField", Shape::Text, "invalid EXTRACT field: {}"},
    {"InvalidDateTruncUnit", Shape::Text, "invalid DATE_TRUNC unit: {}"},
    {"TimeZoneUnsupported", Shape::Text, "time zone not supported: {}"},
    {"InvalidTimezone", Shape::Text, "invalid timezone: {}"},
    {"CannotInsertIntoGeneratedColumn", Shape::Text, "cannot insert into generated column '{}'"},
    {"CannotUpdateGeneratedColumn", Shape::Text, "cannot update generated column '{}'"},
    {"GeneratedColumnReference", Shape::Text, "GENERATED column '{}' cannot reference another generated column"},
    {"MatviewNotPopulated", Shape::Text, "materialized view \"{}\" has not been populated"},
}};

const KindInfo& info(SqlErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// UniqueViolation on a constraint's own index names the table and the key.
constexpr std::string_view kConstraintUniqueViolation = "unique constraint violated on table '{}' ({})";

// GeneratedColumnReference has a second text, chosen by its count field.
constexpr std::uint64_t kSelfReferenceForm = 1;
constexpr std::string_view kGeneratedSelfReference = "GENERATED column '{}' cannot reference itself";

// Fills the "{}" marks of a message, left to right.
std::string fill(std::string_view format, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto part = parts.begin();
  std::size_t pos = 0;
  while (true) {
    const std::size_t mark = format.find("{}", pos);
    if (mark == std::string_view::npos || part == parts.end()) break;
    out.append(format.substr(pos, mark - pos));
    out.append(*part++);
    pos = mark + 2;
  }
  out.append(format.substr(pos));
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

}  // namespace

struct SqlError::Payload {
  std::string text;
  std::string got;
  std::string key;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::optional<io::StorageError> storage;
};

SqlError::SqlError(SqlErrorKind kind) : kind_(kind) {}
SqlError::SqlError(SqlErrorKind kind, std::unique_ptr<Payload> payload) : kind_(kind), payload_(std::move(payload)) {}
SqlError::SqlError(io::StorageError error)
    : kind_(SqlErrorKind::Storage), payload_(std::make_unique<Payload>()) {
  payload_->storage.emplace(std::move(error));
}
SqlError::SqlError(const SqlError& other)
    : kind_(other.kind_), payload_(other.payload_ ? std::make_unique<Payload>(*other.payload_) : nullptr) {}
SqlError::SqlError(SqlError&& other) noexcept = default;
SqlError& SqlError::operator=(const SqlError& other) {
  if (this != &other) *this = SqlError(other);
  return *this;
}
SqlError& SqlError::operator=(SqlError&& other) noexcept = default;
SqlError::~SqlError() = default;

SqlError SqlError::with_text(SqlErrorKind kind, std::string text) {
  auto payload = std::make_unique<Payload>();
  payload->text = std::move(text);
  return SqlError(kind, std::move(payload));
}

SqlError SqlError::with_counts(SqlErrorKind kind, std::uint64_t first, std::uint64_t second) {
  auto payload = std::make_unique<Payload>();
  payload->first = first;
  payload->second = second;
  return SqlError(kind, std::move(payload));
}

SqlError SqlError::type_mismatch(std::string expected, std::string got) {
  auto payload = std::make_unique<Payload>();
  payload->text = std::move(expected);
  payload->got = std::move(got);
  return SqlError(SqlErrorKind::TypeMismatch, std::move(payload));
}

SqlError SqlError::constraint_unique_violation(std::string index, std::string table, std::string key) {
  SqlError e = with_text(SqlErrorKind::UniqueViolation, std::move(index));
  e.payload_->got = std::move(table);
  e.payload_->key = std::move(key);
  return e;
}

SqlError SqlError::cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
  SqlError e = with_counts(SqlErrorKind::CteColumnAliasMismatch, expected, got);
  e.payload_->text = std::move(name);
  return e;
}

SqlError SqlError::recursive_cte_max_iterations(std::string name, std::uint64_t limit) {
  SqlError e = with_counts(SqlErrorKind::RecursiveCteMaxIterations, limit, 0);
  e.payload_->text = std::move(name);
  return e;
}

SqlError SqlError::generated_column_self_reference(std::string column) {
  SqlError e = generated_column_reference(std::move(column));
  e.payload_->first = kSelfReferenceForm;
  return e;
}

SqlError SqlError::storage(io::StorageError error) { return SqlError(std::move(error)); }

std::string_view SqlError::variant_name() const { return info(kind_).name; }
std::string_view SqlError::text() const { return payload_ ? std::string_view(payload_->text) : std::string_view(); }
std::string_view SqlError::got_text() const {
  return payload_ ? std::string_view(payload_->got) : std::string_view();
}
std::string_view SqlError::key_text() const {
  return payload_ ? std::string_view(payload_->key) : std::string_view();
}
std::uint64_t SqlError::first() const { return payload_ ? payload_->first : 0; }
std::uint64_t SqlError::second() const { return payload_ ? payload_->second : 0; }

const io::StorageError* SqlError::storage_error() const {
  return payload_ && payload_->storage ? &*payload_->storage : nullptr;
}

bool SqlError::is_interrupted() const {
  const io::StorageError* s = storage_error();
  return s != nullptr && s->is<io::StorageError::Interrupted>();
}

std::string SqlError::message() const {
  // A TEMP table reads as the user named it, never as its stored name.
  std::string rendered = render();
  if (rendered.find(kTempTablePrefix) == std::string::npos) return rendered;
  return with_user_table_names(rendered);
}

std::string SqlError::render() const {
  const KindInfo& k = info(kind_);
  if (kind_ == SqlErrorKind::GeneratedColumnReference && first() == kSelfReferenceForm) {
    return fill(kGeneratedSelfReference, {text()});
  }
  if (kind_ == SqlErrorKind::UniqueViolation && !got_text().empty()) {
    return fill(kConstraintUniqueViolation, {got_text(), key_text()});
  }
  switch (k.shape) {
    case Shape::None: return std::string(k.message);
    case Shape::Text: return fill(k.message, {text()});
    case Shape::TwoTexts: return fill(k.message, {text(), got_text()});
    case Shape::TwoCounts: return fill(k.message, {std::to_string(first()), std::to_string(second())});
    case Shape::TextTwoCounts:
      return fill(k.message, {text(), std::to_string(first()), std::to_string(second())});
    case Shape::TextCount: return fill(k.message, {text(), std::to_string(first())});
    case Shape::Storage:
      // A cancel and a spoiled transaction read as every layer says them,
      // without the "storage error: " that would tell of a storage failure
      // that did not happen.
      if (is_interrupted() || storage_error()->is<io::StorageError::TransactionFailed>()) {
        return storage_error()->message();
      }
      return fill(k.message, {storage_error()->message()});
  }
  return std::string(k.message);
}

std::string SqlError::diagnostic() const {
  const KindInfo& k = info(kind_);
  const std::string name(k.name);
  switch (k.shape) {
    case Shape::None: return name;
    case Shape::Text: return name + "(" + quoted(text()) + ")";
    case Shape::TwoTexts:
      return name + " { " + std::string(k.field1) + ": " + quoted(text()) + ", " + std::string(k.field2) + ": " +
             quoted(got_text()) + " }";
    case Shape::TwoCounts:
      return name + " { " + std::string(k.field1) + ": " + std::to_string(first()) + ", " + std::string(k.field2) +
             ": " + std::to_string(second()) + " }";
    case Shape::TextTwoCounts:
      return name + " { name: " + quoted(text()) + ", " + std::string(k.field1) + ": " + std::to_string(first()) +
             ", " + std::string(k.field2) + ": " + std::to_string(second()) + " }";
    case Shape::TextCount: return name + "(" + quoted(text()) + ", " + std::to_string(first()) + ")";
    case Shape::Storage: return name + "(" + storage_error()->diagnostic() + ")";
  }
  return name;
}

}  // namespace roz::sql
