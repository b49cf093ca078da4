// Stored values: the strict decoders that turn one SQL value read back from
// an atom or region row into the engine's field type, and the debug form in
// which their refusals show a value of the wrong kind.
//
// The schema fixes every column's type, so a value of another kind means a
// damaged or foreign table: the decoders refuse it with `Invalid` and never
// convert. NULL has a meaning only where a decoder says so. They are pure
// functions of one value and never touch the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mem/memory_error.h"
#include "sql/json/json_value.h"
#include "sql/types/value.h"

namespace roz::mem {

using JsonValue = sql::json::JsonValue;

template <typename T>
using Result = std::expected<T, MemoryError>;

// The binding of a sealed atom to its key slot.
struct AtomKeyRef {
  std::uint64_t atom_id = 0;
  std::uint64_t key_gen = 0;
  std::uint32_t key_slot = 0;
  friend bool operator==(const AtomKeyRef&, const AtomKeyRef&) = default;
};

// "Integer(5)", "Text(\"a\")", "Blob([1, 2])", "Real(2.0)", ...
std::string value_debug(const sql::Value& value);
// The text as a double-quoted literal with backslash escapes, as in the
// debug form.
std::string quoted_text(std::string_view text);
// A 64-bit float as its shortest exact decimal, never in exponent form;
// "NaN", "inf", "-inf".
std::string plain_number(double value);

Result<std::int64_t> decode_stored_integer(const sql::Value& value);
// A view into `value`, which must outlive it.
Result<std::string_view> decode_stored_text_ref(const sql::Value& value);
Result<std::string> decode_stored_text(const sql::Value& value);
Result<JsonValue> decode_stored_payload(const sql::Value& value);
Result<float> decode_stored_f32(const sql::Value& value);
Result<std::int64_t> decode_stored_timestamp(const sql::Value& value);
Result<std::optional<std::int64_t>> decode_nullable_timestamp(const sql::Value& value);
Result<bool> decode_stored_bool(const sql::Value& value);
// INTEGER 0 or 1, the refusal naming the column.
Result<bool> decode_stored_flag(std::string_view column, const sql::Value& value);
Result<AtomKeyRef> decode_atom_key_ref(std::int64_t atom_id, const sql::Value& key_slot, const sql::Value& key_gen);

}  // namespace roz::mem
