// The failure of a path evaluation: 44 kinds, numbered 0 to 43, each with
// one fixed message.
//
// The numbers are part of the interface: callers single out 8 (an unknown
// variable), 28 (time-zone usage) and 43 (cancelled), which silent mode
// never hides. An error
// owns its texts; `message()` is the one place the messages are written.
#pragma once

#include <cstdint>
#include <string>

namespace roz::jsonpath {

enum class ErrorCode : std::uint8_t {
  NoSuchKey = 0,
  ArrayAccessorNotArray = 1,
  WildcardArrayAccessorNotArray = 2,
  MemberAccessorNotObject = 3,
  WildcardMemberAccessorNotObject = 4,
  SubscriptOutOfBounds = 5,
  SubscriptOutOfIntegerRange = 6,
  SubscriptNotSingleNumber = 7,
  VariableNotFound = 8,
  VarsNotObject = 9,
  UnaryOperandNotNumeric = 10,
  LeftOperandNotSingleNumeric = 11,
  RightOperandNotSingleNumeric = 12,
  MethodNeedsNumeric = 13,
  SizeNeedsArray = 14,
  KeyValueNeedsObject = 15,
  DivisionByZero = 16,
  NumericOverflow = 17,
  SingleBooleanExpected = 18,
  DatetimeNeedsString = 19,
  DatetimeFormatNotRecognized = 20,
  ZonedButNotTimed = 21,
  InvalidDatetimeInput = 22,
  InvalidFormatSeparator = 23,
  InvalidFieldValue = 24,
  TrailingCharacters = 25,
  UnmatchedFormatCharacter = 26,
  InputTooShort = 27,
  TimeZoneUsageRequired = 28,
  InvalidDatetimeTemplate = 29,
  UnsupportedTemplateDirective = 30,
  MethodNeedsStringOrNumeric = 31,
  InvalidMethodArgument = 32,
  BooleanMethodType = 33,
  StringMethodType = 34,
  MethodNeedsString = 35,
  FormatNotRecognized = 36,
  NanOrInfinityNotAllowed = 37,
  NumericPrecisionOutOfRange = 38,
  NumericScaleOutOfRange = 39,
  DecimalPrecisionNotInteger = 40,
  DecimalScaleNotInteger = 41,
  TimePrecisionNotInteger = 42,
  Interrupted = 43,
};

struct Error {
  ErrorCode code = ErrorCode::NumericOverflow;
  // Payloads in the order the message shows them; an operator is its
  // one-character symbol in `first`.
  std::string first;
  std::string second;
  std::string third;
  std::int64_t number = 0;  // 38 and 39

  static Error make(ErrorCode code, std::string first = {}, std::string second = {}, std::string third = {}) {
    return Error{code, std::move(first), std::move(second), std::move(third), 0};
  }
  static Error with_number(ErrorCode code, std::int64_t number) { return Error{code, {}, {}, {}, number}; }

  std::uint8_t number_of_kind() const { return static_cast<std::uint8_t>(code); }
  // Silent mode discards every error except these.
  bool survives_silent_mode() const {
    return code == ErrorCode::VariableNotFound || code == ErrorCode::TimeZoneUsageRequired ||
           code == ErrorCode::Interrupted;
  }
  std::string message() const;
};

}  // namespace roz::jsonpath
