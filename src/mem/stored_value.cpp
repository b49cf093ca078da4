#include "mem/stored_value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "mem/payload_json.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"
#include "tavex-ann/text.h"

namespace roz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

std::unexpected<MemoryError> refuse(std::string message) { return std::unexpected(MemoryError::invalid(std::move(message))); }

// The number inside a debug form: a whole number keeps ".0"; very large and
// very small magnitudes use an exponent without "+" or padding.
template <typename F>
std::string debug_number(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) return tavex::text::exponential(value);
  std::string s = tavex::text::plain(value);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

std::string plain_number(double value) { return tavex::text::plain(value); }

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string value_debug(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return "Null";
    case ValueKind::Integer: return format_text("Integer({})", value.as_integer());
    case ValueKind::Real: return "Real(" + debug_number(value.as_real()) + ")";
    case ValueKind::Text: {
      std::string out = "Text(";
      append_quoted(out, value.as_text());
      return out + ")";
    }
    case ValueKind::Json: {
      std::string out = "Json(";
      append_quoted(out, value.as_text());
      return out + ")";
    }
    case ValueKind::Blob: return "Blob(" + byte_list(value.as_bytes()) + ")";
    case ValueKind::Jsonb: return "Jsonb(" + byte_list(value.as_bytes()) + ")";
    case ValueKind::TsVector: return "TsVector(" + byte_list(value.as_bytes()) + ")";
    case ValueKind::TsQuery: return "TsQuery(" + byte_list(value.as_bytes()) + ")";
    case ValueKind::Boolean: return value.as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case ValueKind::Time: return format_text("Time({})", value.as_time());
    case ValueKind::Date: return format_text("Date({})", value.as_date());
    case ValueKind::Timestamp: return format_text("Timestamp({})", value.as_timestamp());
    case ValueKind::Interval: {
      const sql::Interval i = value.as_interval();
      return format_text("Interval {{ months: {}, days: {}, micros: {} }}", i.months, i.days, i.micros);
    }
    case ValueKind::Array: {
      std::string out = "Array([";
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += value_debug(element);
      }
      return out + "])";
    }
    case ValueKind::Vector: {
      std::string out = "Vector([";
      bool first = true;
      for (float component : value.as_vector()) {
        if (!first) out += ", ";
        first = false;
        out += debug_number(component);
      }
      return out + "])";
    }
  }
  return "Null";
}

Result<std::int64_t> decode_stored_integer(const Value& value) {
  if (value.kind() != ValueKind::Integer) return refuse("expected integer, got " + value_debug(value));
  return value.as_integer();
}

Result<std::string_view> decode_stored_text_ref(const Value& value) {
  if (value.kind() != ValueKind::Text) return refuse("expected text, got " + value_debug(value));
  return value.as_text();
}

Result<std::string> decode_stored_text(const Value& value) {
  if (value.is_null()) return std::string();
  if (value.kind() != ValueKind::Text) return refuse("stored text has unexpected type: " + value_debug(value));
  return std::string(value.as_text());
}

Result<JsonValue> decode_stored_payload(const Value& value) {
  if (value.is_null()) return JsonValue::null();
  if (value.kind() != ValueKind::Text) return refuse("stored payload has unexpected type: " + value_debug(value));
  auto parsed = sql::json::parse_json_text(value.as_text());
  if (!parsed) {
    return refuse("stored payload is invalid JSON: " + json_error_text(parsed.error()));
  }
  return std::move(*parsed);
}

Result<float> decode_stored_f32(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return 0.0f;
    case ValueKind::Integer: return static_cast<float>(value.as_integer());
    case ValueKind::Real: {
      const double d = value.as_real();
      const float f = static_cast<float>(d);
      if (!std::isfinite(d) || !std::isfinite(f)) {
        return refuse("stored number is outside the finite f32 range: " + plain_number(d));
      }
      return f;
    }
    default: return refuse("stored number has unexpected type: " + value_debug(value));
  }
}

Result<std::int64_t> decode_stored_timestamp(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return std::int64_t{0};
    case ValueKind::Integer: return value.as_integer();
    case ValueKind::Timestamp: return value.as_timestamp();
    default: return refuse("stored timestamp has unexpected type: " + value_debug(value));
  }
}

Result<std::optional<std::int64_t>> decode_nullable_timestamp(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return std::optional<std::int64_t>();
    case ValueKind::Integer: return std::optional<std::int64_t>(value.as_integer());
    case ValueKind::Timestamp: return std::optional<std::int64_t>(value.as_timestamp());
    default: return refuse("expected nullable stored timestamp, got " + value_debug(value));
  }
}

Result<bool> decode_stored_flag(std::string_view column, const Value& value) {
  if (value.kind() == ValueKind::Integer && (value.as_integer() == 0 || value.as_integer() == 1)) {
    return value.as_integer() == 1;
  }
  return refuse(format_text("stored {} must be INTEGER 0 or 1, got {}", column, value_debug(value)));
}

Result<bool> decode_stored_bool(const Value& value) { return decode_stored_flag("boolean", value); }

Result<AtomKeyRef> decode_atom_key_ref(std::int64_t atom_id, const Value& key_slot, const Value& key_gen) {
  auto slot = decode_stored_integer(key_slot);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (*slot < 0 || *slot > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(format_text("atom {} key_slot is out of range", atom_id));
  }
  if (atom_id < 0) return refuse(format_text("atom id {} is out of range", atom_id));
  auto gen = decode_stored_integer(key_gen);
  if (!gen) return std::unexpected(std::move(gen.error()));
  if (*gen < 0) return refuse(format_text("atom {} key generation is out of range", atom_id));
  return AtomKeyRef{static_cast<std::uint64_t>(atom_id), static_cast<std::uint64_t>(*gen),
                    static_cast<std::uint32_t>(*slot)};
}

}  // namespace roz::mem
