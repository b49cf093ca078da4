#include "sql/stmt/expr.h"

#include <array>

#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

constexpr std::array<std::string_view, kBinOpCount> kBinOpSql = {
    "+",  "-",  "*",  "/",  "%",  "=",  "<>", "<",     ">",     "<=",  ">=",  "AND", "OR",  "||",  "->",  "->>",
    "#>", "#>>", "@>", "<@", "?", "?|", "?&", "#-", "@?", "@@", "@?_tz", "@@_tz", "<->", "<#>", "<=>"};

}  // namespace

std::string_view sql_form(BinOp op) { return kBinOpSql[static_cast<std::size_t>(op)]; }
std::string_view enum_name(Collation c) { return collation_name(c); }

std::uint8_t ConversionFamilies::bit_of(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Date: return kDate;
    case ValueKind::Time: return kTime;
    case ValueKind::Timestamp: return kTimestamp;
    case ValueKind::Interval: return kInterval;
    case ValueKind::Text: return kText;
    case ValueKind::Integer: return kInteger;
    default: return 0;
  }
}

ConversionFamilies conversion_families(const ValueSet& values) noexcept {
  ConversionFamilies families;
  for (const Value& v : values) families.bits |= ConversionFamilies::bit_of(v.kind());
  return families;
}

bool in_set_probe_needs_conversion(const Value& probe, ConversionFamilies families, Collation collation) noexcept {
  using F = ConversionFamilies;
  const std::uint8_t bits = families.bits;
  switch (probe.kind()) {
    case ValueKind::Text:
      if (collation == Collation::NoCase || collation == Collation::Rtrim) return true;
      [[fallthrough]];
    case ValueKind::Integer: return (bits & (F::kDate | F::kTime | F::kTimestamp | F::kInterval)) != 0;
    case ValueKind::Time: return (bits & (F::kText | F::kInteger)) != 0;
    case ValueKind::Date: return (bits & (F::kText | F::kInteger | F::kTimestamp)) != 0;
    case ValueKind::Timestamp: return (bits & (F::kText | F::kInteger | F::kDate)) != 0;
    case ValueKind::Interval: return (bits & (F::kText | F::kInteger | F::kInterval)) != 0;
    case ValueKind::Array: return probe.contains_interval();
    default: return false;
  }
}

Expr Expr::clone() const { return deep_copy(*this); }

}  // namespace roz::sql
