#include "sql/planner/row_template.h"

#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"

namespace roz::sql {

std::expected<EncodedRowTemplate, SqlError> build_row_template(std::span<const TemplateSlot> slots) {
  const std::size_t n = slots.size();
  if (n > kMaxRowColumns) return std::unexpected(too_many_row_columns());
  const std::size_t bitmap = (n + 7) / 8;
  EncodedRowTemplate out;
  out.bytes.reserve(2 + bitmap + 9 * n);
  const auto header = static_cast<std::uint16_t>(n | kCompactRowFlag);
  out.bytes.push_back(static_cast<std::uint8_t>(header & 0xFF));
  out.bytes.push_back(static_cast<std::uint8_t>(header >> 8));
  out.bytes.resize(2 + bitmap, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const TemplateSlot& slot = slots[i];
    const auto* value = std::get_if<Value>(&slot);
    if (std::holds_alternative<TemplateNull>(slot) || (value != nullptr && value->is_null())) {
      out.bytes[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else if (std::holds_alternative<TemplateUnset>(slot)) {
      out.bytes.push_back(kTagInteger);
      out.patches.push_back({i, out.bytes.size()});
      out.bytes.resize(out.bytes.size() + 8, 0);
    } else {
      if (auto encoded = encode_column_value(*value, out.bytes); !encoded) return std::unexpected(encoded.error());
    }
  }
  return out;
}

std::vector<TemplateSlot> unset_slots(std::size_t n) { return std::vector<TemplateSlot>(n, TemplateUnset{}); }

}  // namespace roz::sql
