// Number texts of the document model and their machine values.
//
// A number from a 64-bit integer is its plain decimal form. A number from a
// finite double is the shortest digit string that reads back as the same
// double, laid out as d.ddd in plain decimal when its decimal exponent E is
// within -5..15 (whole numbers get ".0"), otherwise as d.ddde±E with no
// leading exponent zeros; zero is 0.0 and negative zero -0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roz::sql::json {

std::string number_text_from_int(std::int64_t value);

// The value must be finite (callers report their own error otherwise).
std::string number_text_from_double(double value);

// An optional leading + or -, then one or more ASCII digits and nothing
// else, within the signed 64-bit range.
std::optional<std::int64_t> parse_int64_text(std::string_view text);

// A JSON number text (the reader's grammar, exponent sign optional) to the
// nearest double, ties to even. None when the text is not such a number or
// the value is not finite (overflow). Underflow gives a (signed) zero or a
// subnormal, the nearest double.
std::optional<double> parse_finite_double(std::string_view text);

}  // namespace roz::sql::json
