#include "sql/datetime/datetime_pattern.h"

#include <cmath>

#include "sql/datetime/civil.h"
#include "sql/datetime/text_cursor.h"

namespace roz::sql {

namespace {

// The problem of a read that failed where the cursor stopped.
PatternProblem problem_at(const TextCursor& in) {
  return in.at_end() ? PatternProblem::PrematureEnd : PatternProblem::InvalidCharacters;
}

std::expected<std::int64_t, PatternProblem> digits(TextCursor& in, std::size_t min, std::size_t max) {
  auto v = in.digits(min, max);
  if (!v) return std::unexpected(problem_at(in));
  return *v;
}

std::expected<void, PatternProblem> literal(TextCursor& in, char c) {
  if (!in.take(c)) return std::unexpected(problem_at(in));
  return {};
}

}  // namespace

std::string_view pattern_problem_text(PatternProblem problem) {
  switch (problem) {
    case PatternProblem::PrematureEnd: return "premature end of input";
    case PatternProblem::InvalidCharacters: return "input contains invalid characters";
    case PatternProblem::TrailingInput: return "trailing input";
    case PatternProblem::OutOfRange: return "input is out of range";
  }
  return "input contains invalid characters";
}

std::expected<DateTimeFields, PatternProblem> read_with_pattern(std::string_view text, std::string_view pattern) {
  DateTimeFields fields;
  TextCursor in(text);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      if (auto ok = literal(in, pattern[i]); !ok) return std::unexpected(ok.error());
      continue;
    }
    const char conversion = pattern[++i];
    switch (conversion) {
      case 'Y': {
        const bool negative = in.take('-');
        if (!negative) in.take('+');
        auto v = digits(in, 1, 4);
        if (!v) return std::unexpected(v.error());
        fields.year = negative ? -*v : *v;
        break;
      }
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S': {
        auto v = digits(in, 1, 2);
        if (!v) return std::unexpected(v.error());
        unsigned& slot = conversion == 'm'   ? fields.month
                         : conversion == 'd' ? fields.day
                         : conversion == 'H' ? fields.hour
                         : conversion == 'M' ? fields.minute
                                             : fields.second;
        slot = static_cast<unsigned>(*v);
        break;
      }
      case '.': {
        // %.f
        if (i + 1 < pattern.size() && pattern[i + 1] == 'f') ++i;
        if (!in.take('.')) break;
        const std::size_t start = in.position();
        auto v = digits(in, 1, 9);
        if (!v) return std::unexpected(v.error());
        auto nanos = static_cast<std::uint32_t>(*v);
        for (std::size_t k = in.position() - start; k < 9; ++k) nanos *= 10;
        fields.nanos = nanos;
        break;
      }
      default:
        if (auto ok = literal(in, conversion); !ok) return std::unexpected(ok.error());
        break;
    }
  }
  if (!in.at_end()) return std::unexpected(PatternProblem::TrailingInput);
  return fields;
}

std::expected<void, PatternProblem> check_date_fields(const DateTimeFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) {
    return std::unexpected(PatternProblem::OutOfRange);
  }
  return {};
}

std::expected<void, PatternProblem> check_time_fields(const DateTimeFields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::unexpected(PatternProblem::OutOfRange);
  return {};
}

std::int64_t round_nanos_to_micros(std::int64_t nanos) {
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(nanos) / 1e9 * 1e6));
}

}  // namespace roz::sql
