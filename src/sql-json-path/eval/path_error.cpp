#include "sql-json-path/eval/path_error.h"

namespace roz::jsonpath {

std::string Error::message() const {
  const std::string& a = first;
  const std::string& b = second;
  switch (code) {
    case ErrorCode::NoSuchKey: return "JSON object does not contain key \"" + a + "\"";
    case ErrorCode::ArrayAccessorNotArray: return "jsonpath array accessor can only be applied to an array";
    case ErrorCode::WildcardArrayAccessorNotArray:
      return "jsonpath wildcard array accessor can only be applied to an array";
    case ErrorCode::MemberAccessorNotObject: return "jsonpath member accessor can only be applied to an object";
    case ErrorCode::WildcardMemberAccessorNotObject:
      return "jsonpath wildcard member accessor can only be applied to an object";
    case ErrorCode::SubscriptOutOfBounds: return "jsonpath array subscript is out of bounds";
    case ErrorCode::SubscriptOutOfIntegerRange: return "jsonpath array subscript is out of integer range";
    case ErrorCode::SubscriptNotSingleNumber: return "jsonpath array subscript is not a single numeric value";
    case ErrorCode::VariableNotFound: return "could not find jsonpath variable \"" + a + "\"";
    case ErrorCode::VarsNotObject: return "\"vars\" argument is not an object";
    case ErrorCode::UnaryOperandNotNumeric: return "operand of unary jsonpath operator " + a + " is not a numeric value";
    case ErrorCode::LeftOperandNotSingleNumeric:
      return "left operand of jsonpath operator " + a + " is not a single numeric value";
    case ErrorCode::RightOperandNotSingleNumeric:
      return "right operand of jsonpath operator " + a + " is not a single numeric value";
    case ErrorCode::MethodNeedsNumeric: return "jsonpath item method ." + a + "() can only be applied to a numeric value";
    case ErrorCode::SizeNeedsArray: return "jsonpath item method .size() can only be applied to an array";
    case ErrorCode::KeyValueNeedsObject: return "jsonpath item method .keyvalue() can only be applied to an object";
    case ErrorCode::DivisionByZero: return "division by zero";
    case ErrorCode::NumericOverflow: return "value overflows numeric format";
    case ErrorCode::SingleBooleanExpected: return "single boolean result is expected";
    case ErrorCode::DatetimeNeedsString: return "jsonpath item method .datetime() can only be applied to a string";
    case ErrorCode::DatetimeFormatNotRecognized: return "datetime format is not recognized: " + a;
    case ErrorCode::ZonedButNotTimed: return "datetime format is zoned but not timed";
    case ErrorCode::InvalidDatetimeInput: return "invalid datetime input: " + a;
    case ErrorCode::InvalidFormatSeparator: return "invalid datetime format separator: " + a;
    case ErrorCode::InvalidFieldValue: return "invalid value " + a + " for " + b;
    case ErrorCode::TrailingCharacters: return "trailing characters remain in input string after datetime format";
    case ErrorCode::UnmatchedFormatCharacter: return "unmatched format character " + a;
    case ErrorCode::InputTooShort: return "input string is too short for datetime format";
    case ErrorCode::TimeZoneUsageRequired:
      return "cannot convert value from " + a + " to " + b + " without time zone usage";
    case ErrorCode::InvalidDatetimeTemplate: return "invalid datetime template: " + a;
    case ErrorCode::UnsupportedTemplateDirective: return "template directive " + a + " is not supported by jsonpath";
    case ErrorCode::MethodNeedsStringOrNumeric:
      return "jsonpath item method ." + a + "() can only be applied to a string or numeric value";
    case ErrorCode::InvalidMethodArgument:
      return "argument \"" + a + "\" of jsonpath item method ." + b + "() is invalid for type " + third;
    case ErrorCode::BooleanMethodType:
      return "jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value";
    case ErrorCode::StringMethodType:
      return "jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value";
    case ErrorCode::MethodNeedsString: return "jsonpath item method ." + a + "() can only be applied to a string";
    case ErrorCode::FormatNotRecognized: return a + " format is not recognized: \"" + b + "\"";
    case ErrorCode::NanOrInfinityNotAllowed: return "NaN or Infinity is not allowed for jsonpath item method ." + a + "()";
    case ErrorCode::NumericPrecisionOutOfRange:
      return "NUMERIC precision " + std::to_string(number) + " must be between 1 and 1000";
    case ErrorCode::NumericScaleOutOfRange:
      return "NUMERIC scale " + std::to_string(number) + " must be between -1000 and 1000";
    case ErrorCode::DecimalPrecisionNotInteger:
      return "precision of jsonpath item method .decimal() is out of range for type integer";
    case ErrorCode::DecimalScaleNotInteger:
      return "scale of jsonpath item method .decimal() is out of range for type integer";
    case ErrorCode::TimePrecisionNotInteger:
      return "time precision of jsonpath item method ." + a + "() is out of range for type integer";
    case ErrorCode::Interrupted: return "the operation was cancelled";
  }
  return "unknown jsonpath error";
}

}  // namespace roz::jsonpath
