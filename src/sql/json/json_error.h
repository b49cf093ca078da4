// Errors of the JSON layer.
//
// The JSON text reader, the JSONB format, rendering, navigation and the path
// readers report a `JsonError`; the SQL-facing code maps it into `SqlError`
// (every kind but Interrupted becomes InvalidValue with `message()`;
// Interrupted becomes the storage error "the operation was cancelled"). All
// texts are produced here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace roz::sql::json {

// What the text reader found wrong; with its position in `JsonSyntaxError`.
enum class JsonSyntaxCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  ControlCharacterInString,
  KeyMustBeAString,
  // The hex escape of a leading surrogate not followed at once by one of a
  // trailing surrogate, and one of a trailing surrogate on its own.
  LoneLeadingSurrogate,
  LoneTrailingSurrogate,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  // Bytes inside a string that are not UTF-8; text handed over by SQL is
  // always UTF-8, so only raw inputs (protocol frames, HTTP bodies) meet it.
  InvalidUnicodeCodePoint,
};

struct JsonSyntaxError {
  JsonSyntaxCode code;
  std::size_t line;    // 1 + line feeds before the position
  std::size_t column;  // bytes since the last line feed before the position

  // The reader's message with its position: "expected value at line 1 column 1".
  std::string message() const;
  friend bool operator==(const JsonSyntaxError&, const JsonSyntaxError&) = default;
};

class JsonError {
 public:
  enum class Code : std::uint8_t {
    Syntax,                 // "invalid JSON: {reader message}"
    EmptyJsonb,
    InvalidJsonbTypeTag,
    TruncatedJsonbHeader,
    JsonbPayloadTruncated,
    NonFiniteJsonbNumber,
    JsonbStringNotUtf8,
    JsonbObjectKeyNotString,
    TrailingBytesInJsonb,
    UnsupportedNumber,      // detail: the number text
    NulInJsonbString,
    NestingTooDeep,
    NonFiniteNumber,
    PathMustBeArray,
    PathIndexOutOfRange,
    PathSegmentsNotStringsOrIntegers,
    UnterminatedIndex,
    ExpectedJsonTextArray,
    ArrayElementsMustBeStrings,
    RenderInvalidUtf8,      // detail: what is wrong
    CannotSerializeJsonTo,  // detail: the SQL type name
    ArrayLengthOfNonArray,
    ObjectLengthOfNonObject,
    ArrayPathKeyNotInteger,   // detail: the path element
    PathElementNotInteger,    // detail: the path element; with its position
    PathElementNull,          // with its position
    DeletePathInScalar,
    SetPathInScalar,
    DeleteFromScalar,
    DeleteFromObjectByIndex,
    BuildObjectOddArguments,
    ObjectExpectsTextArray,
    ObjectKeyMustBeString,
    ObjectKeysValuesLength,
    ObjectArgumentCount,
    CannotReplaceExistingKey,
    InvalidJsonPath,            // detail: the parser's message
    JsonPathEval,               // detail: the evaluator's message
    PathVarsNotObject,
    PathFunctionArgumentCount,  // detail: the function's lower-case name
    PathMatchNotOneBoolean,     // detail: the function's lower-case name
    PathMatchResultNotBoolean,  // detail: the function's lower-case name
    Interrupted,
  };

  static JsonError syntax(JsonSyntaxError error);
  static JsonError interrupted() { return JsonError(Code::Interrupted); }
  static JsonError with_detail(Code code, std::string detail);
  static JsonError path_element_not_integer(std::size_t position, std::string element);
  static JsonError path_element_null(std::size_t position);
  explicit JsonError(Code code) : code_(code) {}

  Code code() const { return code_; }
  bool is_interrupted() const { return code_ == Code::Interrupted; }
  // Only meaningful for Code::Syntax.
  const JsonSyntaxError& syntax_error() const { return syntax_; }
  const std::string& detail() const { return detail_; }

  // The text users see inside "invalid value: {}" (for Interrupted, the
  // storage error's text).
  std::string message() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  Code code_;
  JsonSyntaxError syntax_{};
  std::string detail_;
  std::size_t position_ = 0;
};

// Bound on container nesting for everything that is not JSON text (which
// has its own budget of 128): JSONB decoding and encoding, byte-level
// containment and conversions from SQL arrays. It keeps every recursive walk
// well inside a thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 1024;

}  // namespace roz::sql::json
