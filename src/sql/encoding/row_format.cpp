#include "sql/encoding/row_format.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/fatal.h"
#include "sql/fts/tsvector.h"
#include "sql/json/jsonb.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

using platform::load_le;
using platform::store_le;

SqlError row_error(const char* text) { return SqlError::invalid_value(text); }

std::size_t bitmap_bytes(std::size_t columns) { return (columns + 7) / 8; }

// The size of an array element: marker, tag, (length,) payload.
std::size_t array_element_size(const Value& e) {
  if (e.is_null()) return 1;
  const std::uint8_t tag = value_tag(e.kind());
  if (is_fixed_width_tag(tag)) return 2 + fixed_cell_width(tag);
  return 6 + variable_cell_payload_size(e);
}

// Writes the cell of a non-NULL value at `at`, which has room for it;
// returns the position after it.
std::size_t write_cell(const Value& value, std::size_t size, std::span<std::uint8_t> out, std::size_t at) {
  const std::uint8_t tag = value_tag(value.kind());
  out[at++] = tag;
  if (!is_fixed_width_tag(tag)) {
    store_le<std::uint32_t>(out, at, static_cast<std::uint32_t>(size));
    at += 4;
  }
  write_cell_payload(value, out.subspan(at, size));
  return at + size;
}

std::size_t cell_size(const Value& value, std::size_t payload) {
  return 1 + (is_fixed_width_tag(value_tag(value.kind())) ? 0 : 4) + payload;
}

void append_cell(const Value& value, std::vector<std::uint8_t>& out) {
  const std::size_t payload = cell_payload_size(value);
  const std::size_t at = out.size();
  // Zero-filled: the array writer relies on it.
  out.resize(at + cell_size(value, payload));
  write_cell(value, payload, out, at);
}

bool valid_utf8_payload(std::span<const std::uint8_t> payload) { return is_valid_utf8(payload); }

// The checks of decode_column_value that a borrowed read shares.
std::expected<void, SqlError> check_cell(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  if (tag == 0 || tag > kTagVector) {
    return std::unexpected(SqlError::invalid_value("unknown column type tag: " + std::to_string(tag)));
  }
  if (is_fixed_width_tag(tag) && payload.size() != fixed_cell_width(tag)) {
    return std::unexpected(row_error("invalid fixed-width column length"));
  }
  if (tag == kTagText && !valid_utf8_payload(payload)) return std::unexpected(row_error("invalid UTF-8 in column"));
  if (tag == kTagJson && !valid_utf8_payload(payload)) {
    return std::unexpected(row_error("invalid UTF-8 in JSON column"));
  }
  return {};
}

Value decode_fixed(std::uint8_t tag, std::span<const std::uint8_t> p) {
  switch (tag) {
    case kTagBoolean: return Value::boolean(p[0] != 0);
    case kTagInteger: return Value::integer(static_cast<std::int64_t>(load_le<std::uint64_t>(p)));
    case kTagReal: return Value::real(std::bit_cast<double>(load_le<std::uint64_t>(p)));
    case kTagTime: return Value::time(static_cast<std::int64_t>(load_le<std::uint64_t>(p)));
    case kTagDate: return Value::date(static_cast<std::int32_t>(load_le<std::uint32_t>(p)));
    case kTagTimestamp: return Value::timestamp(static_cast<std::int64_t>(load_le<std::uint64_t>(p)));
    default:
      return Value::interval(static_cast<std::int32_t>(load_le<std::uint32_t>(p, 0)),
                             static_cast<std::int32_t>(load_le<std::uint32_t>(p, 4)),
                             static_cast<std::int64_t>(load_le<std::uint64_t>(p, 8)));
  }
}

// The extent of the cell at `position`; kept in this file so that the row
// walks below inline it.
inline std::expected<CellExtent, SqlError> cell_at(std::span<const std::uint8_t> row, std::size_t position,
                                                   bool compact) {
  if (position >= row.size()) return std::unexpected(row_error("truncated column data"));
  const std::uint8_t tag = row[position];
  std::size_t start = position + 1;
  std::size_t length;
  if (compact && is_fixed_width_tag(tag)) {
    length = fixed_cell_width(tag);
  } else {
    if (row.size() - start < 4) return std::unexpected(row_error("truncated column data"));
    length = load_le<std::uint32_t>(row, start);
    start += 4;
  }
  if (row.size() - start < length) return std::unexpected(row_error("truncated column value"));
  return CellExtent{tag, start, start + length};
}

// The position after the cell at `at`, or 0 when the cell runs past the
// row (no cell ends at 0). The walks below step over cells with it and ask
// `cell_at` for the error only when it fails.
inline std::size_t cell_end(std::span<const std::uint8_t> row, std::size_t at, bool compact) {
  const std::size_t size = row.size();
  if (at >= size) return 0;
  const std::uint8_t tag = row[at];
  if (compact && is_fixed_width_tag(tag)) {
    const std::size_t end = at + 1 + fixed_cell_width(tag);
    return end <= size ? end : 0;
  }
  if (size - at < 5) return 0;
  const std::size_t length = load_le<std::uint32_t>(row, at + 1);
  if (size - at - 5 < length) return 0;
  return at + 5 + length;
}

// The cursor after stepping over the cells of columns [from, to).
inline std::expected<std::size_t, SqlError> skip_cells(std::span<const std::uint8_t> row, std::size_t from,
                                                       std::size_t to, std::size_t cursor, bool compact) {
  for (std::size_t column = from; column < to; ++column) {
    if (row_bitmap_is_null(row, column)) continue;
    const std::size_t end = cell_end(row, cursor, compact);
    if (end == 0) return std::unexpected(cell_at(row, cursor, compact).error());
    cursor = end;
  }
  return cursor;
}

}  // namespace

SqlError too_many_row_columns() {
  return SqlError::invalid_value("encoded row exceeds " + std::to_string(kMaxRowColumns) + " physical columns");
}

std::expected<void, SqlError> check_storable(const Value& value) {
  if (value.kind() == ValueKind::Text || value.kind() == ValueKind::Json) {
    if (const auto bad = first_invalid_utf8(value.as_bytes())) {
      return std::unexpected(SqlError::invalid_value(std::string(value.kind() == ValueKind::Text ? "TEXT" : "JSON") +
                                                     " value is not valid UTF-8 at byte " + std::to_string(*bad)));
    }
    return {};
  }
  // JSONB and TSVECTOR hold text inside their binary forms; their readers
  // refuse text that is not UTF-8, so it is refused here, where it would
  // be stored.
  if (value.kind() == ValueKind::Jsonb) {
    if (const auto bad = json::first_jsonb_string_not_utf8(value.as_bytes())) {
      return std::unexpected(SqlError::invalid_value("JSONB string is not valid UTF-8 at byte " + std::to_string(*bad)));
    }
    return {};
  }
  if (value.kind() == ValueKind::TsVector) {
    if (const auto bad = fts::first_lexeme_not_utf8(value.as_bytes())) {
      return std::unexpected(
          SqlError::invalid_value("TSVECTOR lexeme is not valid UTF-8 at byte " + std::to_string(*bad)));
    }
    return {};
  }
  if (value.kind() == ValueKind::Vector && value.as_vector().size() > kMaxVectorDimension) {
    return std::unexpected(SqlError::invalid_value("vector of " + std::to_string(value.as_vector().size()) +
                                                   " elements cannot be stored; the maximum is " +
                                                   std::to_string(kMaxVectorDimension)));
  }
  if (value.kind() == ValueKind::Array) {
    for (const Value& e : value.as_array()) {
      if (auto ok = check_storable(e); !ok) return ok;
    }
  }
  return {};
}

std::size_t variable_cell_payload_size(const Value& value) {
  if (value.has_byte_payload()) return value.as_bytes().size();
  switch (value.kind()) {
    case ValueKind::Vector: return 4 * value.as_vector().size() + 2;
    case ValueKind::Array: {
      std::size_t size = 4;
      for (const Value& e : value.as_array()) size += array_element_size(e);
      return size;
    }
    // The callers size fixed-width tags themselves and come here for the
    // byte, vector and array kinds only.
    default:
      platform::fatal(
          "internal error: entered unreachable code: variable_cell_payload_size called on fixed-width value");
  }
}

std::size_t cell_payload_size(const Value& value) {
  const std::uint8_t tag = value_tag(value.kind());
  platform::check(tag != kTagNull, "cell_payload_size: NULL has no cell");
  return is_fixed_width_tag(tag) ? fixed_cell_width(tag) : variable_cell_payload_size(value);
}

void write_cell_payload(const Value& value, std::span<std::uint8_t> dest) {
  if (value.has_byte_payload()) {
    std::span<const std::uint8_t> bytes = value.as_bytes();
    platform::check(dest.size() >= bytes.size(), "write_cell_payload: destination too small");
    if (!bytes.empty()) std::memcpy(dest.data(), bytes.data(), bytes.size());
    return;
  }
  switch (value.kind()) {
    // A NULL is a bitmap bit, never a cell: every writer tests is_null (or
    // the cell's tag) before writing a payload.
    case ValueKind::Null: platform::fatal("write_cell_payload: NULL has no payload");
    case ValueKind::Boolean: dest[0] = value.as_boolean() ? 1 : 0; return;
    case ValueKind::Integer: store_le<std::uint64_t>(dest, 0, static_cast<std::uint64_t>(value.as_integer())); return;
    case ValueKind::Real: store_le<std::uint64_t>(dest, 0, std::bit_cast<std::uint64_t>(value.as_real())); return;
    case ValueKind::Time: store_le<std::uint64_t>(dest, 0, static_cast<std::uint64_t>(value.as_time())); return;
    case ValueKind::Date: store_le<std::uint32_t>(dest, 0, static_cast<std::uint32_t>(value.as_date())); return;
    case ValueKind::Timestamp:
      store_le<std::uint64_t>(dest, 0, static_cast<std::uint64_t>(value.as_timestamp()));
      return;
    case ValueKind::Interval: {
      const Interval iv = value.as_interval();
      store_le<std::uint32_t>(dest, 0, static_cast<std::uint32_t>(iv.months));
      store_le<std::uint32_t>(dest, 4, static_cast<std::uint32_t>(iv.days));
      store_le<std::uint64_t>(dest, 8, static_cast<std::uint64_t>(iv.micros));
      return;
    }
    case ValueKind::Vector: {
      std::span<const float> c = value.as_vector();
      platform::check(dest.size() >= 4 * c.size() + 2, "write_cell_payload: destination too small");
      store_le<std::uint16_t>(dest, 0, static_cast<std::uint16_t>(c.size()));
      for (std::size_t i = 0; i < c.size(); ++i) store_le<std::uint32_t>(dest, 2 + 4 * i, std::bit_cast<std::uint32_t>(c[i]));
      return;
    }
    case ValueKind::Array: encode_array_payload(value.as_array(), dest.first(variable_cell_payload_size(value))); return;
    default: return;  // the byte kinds, above
  }
}

void encode_array_payload(std::span<const Value> elements, std::span<std::uint8_t> dest) {
  platform::check(dest.size() >= 4, "encode_array_payload: array payload should fit");
  store_le<std::uint32_t>(dest, 0, static_cast<std::uint32_t>(elements.size()));
  std::size_t at = 4;
  for (const Value& e : elements) {
    const std::size_t size = array_element_size(e);
    platform::check(at + size <= dest.size(), "encode_array_payload: array payload should fit");
    if (e.is_null()) {
      dest[at] = 0xFF;
    } else {
      const std::uint8_t tag = value_tag(e.kind());
      dest[at] = 0x00;
      dest[at + 1] = tag;
      if (is_fixed_width_tag(tag)) {
        write_cell_payload(e, dest.subspan(at + 2, size - 2));
      } else {
        store_le<std::uint32_t>(dest, at + 2, static_cast<std::uint32_t>(size - 6));
        write_cell_payload(e, dest.subspan(at + 6, size - 6));
      }
    }
    at += size;
  }
}

std::expected<void, SqlError> encode_column_value(const Value& value, std::vector<std::uint8_t>& out) {
  platform::check(!value.is_null(), "internal error: entered unreachable code");
  if (auto ok = check_storable(value); !ok) return ok;
  append_cell(value, out);
  return {};
}

std::expected<void, SqlError> encode_row(std::span<const Value> values, std::vector<std::uint8_t>& out) {
  if (values.size() > kMaxRowColumns) return std::unexpected(too_many_row_columns());
  for (const Value& v : values) {
    if (auto ok = check_storable(v); !ok) return ok;
  }
  // Size the row first, so that it is written into one zero-filled buffer.
  const std::size_t n = values.size();
  std::size_t total = 2 + bitmap_bytes(n);
  for (const Value& v : values) {
    if (!v.is_null()) total += cell_size(v, cell_payload_size(v));
  }
  out.assign(total, 0);
  store_le<std::uint16_t>(out, 0, static_cast<std::uint16_t>(n | kCompactRowFlag));
  std::size_t at = 2 + bitmap_bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i].is_null()) {
      out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else {
      at = write_cell(values[i], cell_payload_size(values[i]), out, at);
    }
  }
  return {};
}

std::expected<void, SqlError> encode_row_with_template(const RowTemplate& row_template, std::span<const Value> values,
                                                       std::vector<std::uint8_t>& out) {
  if (values.size() > kMaxRowColumns) return std::unexpected(too_many_row_columns());
  for (const RowTemplate::IntegerSlot& slot : row_template.integer_slots) {
    platform::check(slot.position < values.size(), "encode_row_with_template: slot beyond the row");
    if (values[slot.position].kind() != ValueKind::Integer) return encode_row(values, out);
  }
  out.assign(row_template.bytes.begin(), row_template.bytes.end());
  for (const RowTemplate::IntegerSlot& slot : row_template.integer_slots) {
    const Value& v = values[slot.position];
    platform::check(slot.offset + 8 <= out.size(), "encode_row_with_template: slot beyond the template");
    store_le<std::uint64_t>(out, slot.offset, static_cast<std::uint64_t>(v.as_integer()));
  }
  return {};
}

std::expected<RowHeader, SqlError> read_row_header(std::span<const std::uint8_t> row) {
  if (row.size() < 2) return std::unexpected(row_error("row data too short"));
  const std::uint16_t header = load_le<std::uint16_t>(row);
  const std::size_t n = header & 0x7FFF;
  const std::size_t cells = 2 + bitmap_bytes(n);
  if (row.size() < cells) return std::unexpected(row_error("truncated null bitmap"));
  return RowHeader{n, (header & kCompactRowFlag) != 0, cells};
}

std::expected<CellExtent, SqlError> read_column_value(std::span<const std::uint8_t> row, std::size_t position,
                                                      bool compact) {
  return cell_at(row, position, compact);
}

std::expected<void, SqlError> locate_cells(std::span<const std::uint8_t> row, std::span<const std::uint16_t> slots,
                                           std::span<LocatedCell> out) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  std::size_t cursor = header->cells_start;
  std::size_t column = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t slot = slots[i];
    if (slot >= header->column_count) {
      for (; i < slots.size(); ++i) out[i] = LocatedCell{};
      break;
    }
    auto skipped = skip_cells(row, column, slot, cursor, header->compact);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    cursor = *skipped;
    column = slot + 1;
    if (row_bitmap_is_null(row, slot)) {
      out[i] = LocatedCell{LocatedCell::State::Null, {}};
      continue;
    }
    auto cell = cell_at(row, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
    out[i] = LocatedCell{LocatedCell::State::Present, *cell};
  }
  return {};
}

namespace {

// `locate_cell` on plain offsets: none when anything is out of bounds, and
// the checked walk then finds the error.
std::optional<LocatedCell> locate_cell_unchecked(std::span<const std::uint8_t> row, std::size_t slot) {
  const std::size_t size = row.size();
  if (size < 2) return std::nullopt;
  const std::uint16_t header = load_le<std::uint16_t>(row);
  const std::size_t count = header & 0x7FFF;
  const bool compact = (header & kCompactRowFlag) != 0;
  std::size_t cursor = 2 + bitmap_bytes(count);
  if (size < cursor) return std::nullopt;
  if (slot >= count) return LocatedCell{};
  for (std::size_t column = 0; column < slot; ++column) {
    if (row_bitmap_is_null(row, column)) continue;
    cursor = cell_end(row, cursor, compact);
    if (cursor == 0) return std::nullopt;
  }
  if (row_bitmap_is_null(row, slot)) return LocatedCell{LocatedCell::State::Null, {}};
  const std::size_t end = cell_end(row, cursor, compact);
  if (end == 0) return std::nullopt;
  const std::size_t start = compact && is_fixed_width_tag(row[cursor]) ? cursor + 1 : cursor + 5;
  return LocatedCell{LocatedCell::State::Present, CellExtent{row[cursor], start, end}};
}

}  // namespace

std::expected<LocatedCell, SqlError> locate_cell(std::span<const std::uint8_t> row, std::size_t slot) {
  if (auto located = locate_cell_unchecked(row, slot)) return *located;
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  if (slot >= header->column_count) return LocatedCell{};
  auto cursor = skip_cells(row, 0, slot, header->cells_start, header->compact);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  if (row_bitmap_is_null(row, slot)) return LocatedCell{LocatedCell::State::Null, {}};
  auto cell = cell_at(row, *cursor, header->compact);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return LocatedCell{LocatedCell::State::Present, *cell};
}

std::expected<Value, SqlError> decode_column_value(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  if (tag == kTagInteger && payload.size() == 8) {
    return Value::integer(static_cast<std::int64_t>(load_le<std::uint64_t>(payload)));
  }
  if (tag == kTagArray) return decode_array_column(payload);
  if (tag == kTagVector) return decode_vector_column(payload);
  if (auto ok = check_cell(tag, payload); !ok) return std::unexpected(std::move(ok.error()));
  if (is_fixed_width_tag(tag)) return decode_fixed(tag, payload);
  return Value::bytes_of(*tag_kind(tag), payload);
}

std::expected<Value, SqlError> decode_array_column(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected(row_error("truncated array length"));
  const std::uint32_t count = load_le<std::uint32_t>(payload);
  // Each element takes at least one byte.
  if (count > payload.size() - 4) return std::unexpected(row_error("truncated array elements"));
  std::vector<Value> elements;
  elements.reserve(count);
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at >= payload.size()) return std::unexpected(row_error("truncated array elements"));
    const std::uint8_t marker = payload[at];
    if (marker == 0xFF) {
      elements.emplace_back();
      at += 1;
      continue;
    }
    if (marker != 0x00) return std::unexpected(row_error("invalid array element marker"));
    if (at + 1 >= payload.size()) return std::unexpected(row_error("truncated array element"));
    const std::uint8_t tag = payload[at + 1];
    std::size_t start = at + 2;
    std::size_t length;
    if (is_fixed_width_tag(tag)) {
      length = fixed_cell_width(tag);
      if (payload.size() - start < length) return std::unexpected(row_error("truncated fixed-width array element"));
    } else {
      if (payload.size() - start < 4) return std::unexpected(row_error("truncated array element length"));
      length = load_le<std::uint32_t>(payload, start);
      start += 4;
      if (payload.size() - start < length) {
        return std::unexpected(row_error("truncated variable-width array element"));
      }
    }
    auto element = decode_column_value(tag, payload.subspan(start, length));
    if (!element) return std::unexpected(std::move(element.error()));
    elements.push_back(std::move(*element));
    at = start + length;
  }
  return Value::array(std::move(elements));
}

std::expected<Value, SqlError> decode_vector_column(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::unexpected(row_error("truncated vector"));
  const std::size_t d = load_le<std::uint16_t>(payload);
  if (payload.size() < 4 * d + 2) return std::unexpected(row_error("truncated vector payload"));
  std::vector<float> components(d);
  for (std::size_t i = 0; i < d; ++i) components[i] = std::bit_cast<float>(load_le<std::uint32_t>(payload, 2 + 4 * i));
  return Value::vector(components);
}

std::expected<void, SqlError> decode_row_columns(std::span<const std::uint8_t> row,
                                                 std::span<const std::uint16_t> positions,
                                                 std::span<const std::size_t> slots, std::span<Value> out) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  std::size_t cursor = header->cells_start;
  std::size_t wanted = 0;
  for (std::size_t j = 0; j < header->column_count && wanted < positions.size(); ++j) {
    const bool is_wanted = positions[wanted] == j;
    const bool is_null = row_bitmap_is_null(row, j);
    if (is_null) {
      if (is_wanted) out[slots[wanted++]] = Value();
      continue;
    }
    if (!is_wanted) {
      const std::size_t end = cell_end(row, cursor, header->compact);
      if (end == 0) return std::unexpected(cell_at(row, cursor, header->compact).error());
      cursor = end;
      continue;
    }
    auto cell = cell_at(row, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
    auto value = decode_column_value(cell->tag, cell->payload(row));
    if (!value) return std::unexpected(std::move(value.error()));
    out[slots[wanted++]] = std::move(*value);
  }
  return {};
}

std::expected<void, SqlError> check_exact_row(std::span<const std::uint8_t> row) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::size_t n = header->column_count;
  if (n % 8 != 0 && (row[2 + n / 8] >> (n % 8)) != 0) {
    return std::unexpected(row_error("row null bitmap marks columns past its last"));
  }
  auto end = skip_cells(row, 0, n, header->cells_start, header->compact);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end != row.size()) {
    return std::unexpected(SqlError::invalid_value("row has " + std::to_string(row.size() - *end) +
                                                   " bytes after its last column"));
  }
  return {};
}

std::expected<std::vector<Value>, SqlError> decode_full_row(std::span<const std::uint8_t> row) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  std::vector<Value> out(header->column_count);
  std::size_t cursor = header->cells_start;
  for (std::size_t i = 0; i < header->column_count; ++i) {
    if (row_bitmap_is_null(row, i)) continue;
    auto cell = cell_at(row, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
    auto value = decode_column_value(cell->tag, cell->payload(row));
    if (!value) return std::unexpected(std::move(value.error()));
    out[i] = std::move(*value);
  }
  return out;
}

std::expected<ColumnRef, SqlError> decode_column_ref(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  if (tag == kTagInteger && payload.size() == 8) {
    return ColumnRef{ValueKind::Integer, Value::integer(static_cast<std::int64_t>(load_le<std::uint64_t>(payload))), {}};
  }
  if (tag != kTagArray && tag != kTagVector) {
    if (auto ok = check_cell(tag, payload); !ok) return std::unexpected(std::move(ok.error()));
  }
  ColumnRef ref;
  ref.kind = *tag_kind(tag);
  if (is_fixed_width_tag(tag)) {
    ref.scalar = decode_fixed(tag, payload);
  } else {
    ref.bytes = payload;
  }
  return ref;
}

std::expected<Value, SqlError> ColumnRef::to_value() const {
  if (kind == ValueKind::Array) return decode_array_column(bytes);
  if (kind == ValueKind::Vector) return decode_vector_column(bytes);
  if (is_fixed_width_tag(value_tag(kind)) || kind == ValueKind::Null) return scalar;
  return Value::bytes_of(kind, bytes);
}

}  // namespace roz::sql
