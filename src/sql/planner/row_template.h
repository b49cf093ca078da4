// The encoded row template of a cached INSERT: the stored form of the row
// the statement inserts, as far as it is known before any parameter value.
//
// One slot per physical column: a literal (encoded once), NULL (only its
// bitmap bit), or a reserved INTEGER field (tag 4 and eight zero bytes)
// whose payload each execution writes. The bytes are a compact stored row:
// header word n | 0x8000, the null bitmap, then the non-NULL cells in slot
// order. `patches` gives, per reserved slot in slot order, the byte offset
// of its 8-byte payload.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct TemplateNull {};
struct TemplateUnset {};
using TemplateSlot = std::variant<Value, TemplateNull, TemplateUnset>;

struct TemplatePatch {
  std::uint64_t slot = 0;
  std::uint64_t offset = 0;
};

struct EncodedRowTemplate {
  std::vector<std::uint8_t> bytes;
  std::vector<TemplatePatch> patches;
};

// InvalidValue "encoded row exceeds 32767 physical columns" for 32768 slots
// or more.
std::expected<EncodedRowTemplate, SqlError> build_row_template(std::span<const TemplateSlot> slots);

// n reserved slots, the starting point of a template's slot list.
std::vector<TemplateSlot> unset_slots(std::size_t n);

}  // namespace roz::sql
