#include "sql/json/json_error.h"

#include <string>

namespace roz::sql::json {

namespace {

const char* reader_text(JsonSyntaxCode code) {
  switch (code) {
    case JsonSyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case JsonSyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonSyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case JsonSyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonSyntaxCode::ExpectedColon: return "expected `:`";
    case JsonSyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonSyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonSyntaxCode::ExpectedIdent: return "expected ident";
    case JsonSyntaxCode::ExpectedValue: return "expected value";
    case JsonSyntaxCode::InvalidEscape: return "invalid escape";
    case JsonSyntaxCode::InvalidNumber: return "invalid number";
    case JsonSyntaxCode::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntaxCode::KeyMustBeAString: return "key must be a string";
    case JsonSyntaxCode::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case JsonSyntaxCode::LoneTrailingSurrogate: return "lone trailing surrogate in hex escape";
    case JsonSyntaxCode::TrailingComma: return "trailing comma";
    case JsonSyntaxCode::TrailingCharacters: return "trailing characters";
    case JsonSyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
    case JsonSyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
  }
  return "invalid JSON";
}

}  // namespace

std::string JsonSyntaxError::message() const {
  return std::string(reader_text(code)) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError JsonError::syntax(JsonSyntaxError error) {
  JsonError e(Code::Syntax);
  e.syntax_ = error;
  return e;
}

JsonError JsonError::with_detail(Code code, std::string detail) {
  JsonError e(code);
  e.detail_ = std::move(detail);
  return e;
}

JsonError JsonError::path_element_not_integer(std::size_t position, std::string element) {
  JsonError e = with_detail(Code::PathElementNotInteger, std::move(element));
  e.position_ = position;
  return e;
}

JsonError JsonError::path_element_null(std::size_t position) {
  JsonError e(Code::PathElementNull);
  e.position_ = position;
  return e;
}

std::string JsonError::message() const {
  switch (code_) {
    case Code::Syntax: return "invalid JSON: " + syntax_.message();
    case Code::EmptyJsonb: return "empty JSONB";
    case Code::InvalidJsonbTypeTag: return "invalid JSONB type tag";
    case Code::TruncatedJsonbHeader: return "truncated JSONB header";
    case Code::JsonbPayloadTruncated: return "JSONB payload truncated";
    case Code::NonFiniteJsonbNumber: return "non-finite JSONB number";
    case Code::JsonbStringNotUtf8: return "JSONB string not UTF-8";
    case Code::JsonbObjectKeyNotString: return "JSONB object key not string";
    case Code::TrailingBytesInJsonb: return "trailing bytes in JSONB";
    case Code::UnsupportedNumber: return "unsupported number: " + detail_;
    case Code::NulInJsonbString: return "unsupported Unicode escape sequence \\u0000";
    case Code::NestingTooDeep:
      return "JSON document nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    case Code::NonFiniteNumber: return "non-finite number";
    case Code::PathMustBeArray: return "path must be a JSON array";
    case Code::PathIndexOutOfRange: return "path index out of range";
    case Code::PathSegmentsNotStringsOrIntegers: return "path segments must be strings or integers";
    case Code::UnterminatedIndex: return "unterminated index";
    case Code::ExpectedJsonTextArray: return "expected JSON text array";
    case Code::ArrayElementsMustBeStrings: return "array elements must be strings";
    case Code::RenderInvalidUtf8: return "JSON render produced invalid UTF-8: " + detail_;
    case Code::CannotSerializeJsonTo: return "cannot serialize JSON to " + detail_;
    case Code::ArrayLengthOfNonArray: return "jsonb_array_length called on non-array";
    case Code::ObjectLengthOfNonObject: return "jsonb_object_length called on non-object";
    case Code::ArrayPathKeyNotInteger: return "array path key not integer: " + detail_;
    case Code::PathElementNotInteger:
      return "path element at position " + std::to_string(position_) + " is not an integer: \"" + detail_ + "\"";
    case Code::PathElementNull: return "path element at position " + std::to_string(position_) + " is null";
    case Code::DeletePathInScalar: return "cannot delete path in scalar";
    case Code::SetPathInScalar: return "cannot set path in scalar";
    case Code::DeleteFromScalar: return "cannot delete from scalar";
    case Code::DeleteFromObjectByIndex: return "cannot delete from object using integer index";
    case Code::BuildObjectOddArguments: return "jsonb_build_object requires an even number of arguments";
    case Code::ObjectExpectsTextArray: return "json_object expects text array";
    case Code::ObjectKeyMustBeString: return "json_object key must be string";
    case Code::ObjectKeysValuesLength: return "json_object: keys and values must be same length";
    case Code::ObjectArgumentCount: return "json_object requires 1 or 2 arguments";
    case Code::CannotReplaceExistingKey: return "cannot replace existing key; jsonb_set replaces a key's value";
    case Code::InvalidJsonPath: return "invalid JSON path: " + detail_;
    case Code::JsonPathEval: return "JSON path eval: " + detail_;
    case Code::PathVarsNotObject: return "jsonpath vars argument must be a JSONB object";
    case Code::PathFunctionArgumentCount: return detail_ + ": expected 2..=4 arguments";
    case Code::PathMatchNotOneBoolean: return detail_ + ": expected exactly one boolean result";
    case Code::PathMatchResultNotBoolean: return detail_ + ": result is not a boolean";
    case Code::Interrupted: return "the operation was cancelled";
  }
  return "invalid JSON";
}

}  // namespace roz::sql::json
