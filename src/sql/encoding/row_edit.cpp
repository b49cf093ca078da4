#include "sql/encoding/row_edit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::sql {

namespace {

using platform::store_le;

std::size_t bitmap_bytes(std::size_t columns) { return (columns + 7) / 8; }

SqlError edit_error(const char* text) { return SqlError::invalid_value(text); }

bool cell_is_fixed(std::uint8_t tag) { return is_fixed_width_tag(tag); }

}  // namespace

void RowLayoutCache::reset() {
  state_ = State::Unparsed;
  column_count_ = 0;
  next_position_ = 0;
  locations_.clear();
}

std::expected<std::optional<CellLocation>, SqlError> RowLayoutCache::locate(std::span<const std::uint8_t> row,
                                                                            std::size_t n) {
  if (state_ == State::Unparsed) {
    auto header = read_row_header(row);
    if (!header) return std::unexpected(std::move(header.error()));
    state_ = header->compact ? State::Compact : State::Earlier;
    column_count_ = header->column_count;
    next_position_ = header->cells_start;
  }
  if (n >= column_count_) return std::nullopt;
  while (locations_.size() <= n) {
    const std::size_t column = locations_.size();
    if (row_bitmap_is_null(row, column)) {
      locations_.emplace_back();
      continue;
    }
    auto cell = read_column_value(row, next_position_, compact());
    if (!cell) return std::unexpected(std::move(cell.error()));
    locations_.push_back(CellLocation{next_position_, cell->payload_start, cell->payload_end});
    next_position_ = cell->payload_end;
  }
  return locations_[n];
}

std::span<std::uint8_t> EditableRow::mutable_bytes() {
  if (auto* slice = std::get_if<std::span<std::uint8_t>>(&bytes_)) return *slice;
  return std::get<std::vector<std::uint8_t>>(bytes_);
}

std::vector<std::uint8_t>& EditableRow::buffer() {
  platform::check(!is_borrowed(), "EditableRow::buffer: the row is borrowed");
  return std::get<std::vector<std::uint8_t>>(bytes_);
}

std::expected<Value, SqlError> read_row_column_value(EditableRow& row, std::size_t n) {
  auto location = row.cache().locate(row.bytes(), n);
  if (!location) return std::unexpected(std::move(location.error()));
  if (!*location) return Value();
  const CellLocation& at = **location;
  return decode_column_value(row.bytes()[at.cell], row.bytes().subspan(at.payload_start, at.payload_end - at.payload_start));
}

std::expected<ColumnRef, SqlError> read_row_column_ref(EditableRow& row, std::size_t n) {
  auto location = row.cache().locate(row.bytes(), n);
  if (!location) return std::unexpected(std::move(location.error()));
  if (!*location) return ColumnRef{};
  const CellLocation& at = **location;
  return decode_column_ref(row.bytes()[at.cell], row.bytes().subspan(at.payload_start, at.payload_end - at.payload_start));
}

bool cell_fits_in_place(std::span<const std::uint8_t> row, const CellLocation& location, bool compact,
                        const Value& value) {
  if (value.is_null()) return false;
  if (!check_storable(value)) return false;
  if (cell_payload_size(value) != location.payload_end - location.payload_start) return false;
  // A compact fixed-width cell has no length field and a variable-width one
  // has; the earlier layout gives every cell one, so there only size matters.
  return !compact || cell_is_fixed(row[location.cell]) == cell_is_fixed(value_tag(value.kind()));
}

bool overwrite_cell_in_place(std::span<std::uint8_t> row, const CellLocation& location, bool compact,
                             const Value& value) {
  if (!cell_fits_in_place(row, location, compact, value)) return false;
  const std::size_t size = cell_payload_size(value);
  row[location.cell] = value_tag(value.kind());
  std::span<std::uint8_t> payload = row.subspan(location.payload_start, size);
  if (value.kind() == ValueKind::Array) std::fill(payload.begin(), payload.end(), std::uint8_t{0});
  write_cell_payload(value, payload);
  return true;
}

std::expected<bool, SqlError> overwrite_located_cell(std::span<std::uint8_t> row, std::size_t cell_position,
                                                     bool compact, const Value& value) {
  auto cell = read_column_value(row, cell_position, compact);
  if (!cell) return std::unexpected(edit_error("truncated column data"));
  return overwrite_cell_in_place(row, CellLocation{cell_position, cell->payload_start, cell->payload_end}, compact,
                                 value);
}

std::expected<bool, SqlError> try_overwrite_column_in_place(std::span<std::uint8_t> row, std::size_t n,
                                                            const Value& value) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  if (n >= header->column_count || value.is_null() || row_bitmap_is_null(row, n)) return false;
  std::size_t cursor = header->cells_start;
  for (std::size_t i = 0; i < n; ++i) {
    if (row_bitmap_is_null(row, i)) continue;
    auto cell = read_column_value(row, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
  }
  return overwrite_located_cell(row, cursor, header->compact, value);
}

std::expected<void, SqlError> replace_row_column(std::span<const std::uint8_t> row, std::size_t n,
                                                 const Value& value, std::vector<std::uint8_t>& out) {
  auto header = read_row_header(row);
  if (!header) return std::unexpected(std::move(header.error()));
  if (n >= kMaxRowColumns) {
    return std::unexpected(
        SqlError::invalid_value("encoded row column index must be less than " + std::to_string(kMaxRowColumns)));
  }
  if (!value.is_null()) {
    if (auto ok = check_storable(value); !ok) return ok;
  }
  const std::size_t old_count = header->column_count;
  const std::size_t new_count = std::max(n + 1, old_count);
  out.clear();
  out.resize(2);
  store_le<std::uint16_t>(out, 0, static_cast<std::uint16_t>(new_count | kCompactRowFlag));
  out.insert(out.end(), row.begin() + 2, row.begin() + static_cast<std::ptrdiff_t>(header->cells_start));
  out.resize(2 + bitmap_bytes(new_count), 0xFF);
  if (old_count % 8 != 0 && n >= old_count) {
    // The columns above the old count in its last byte now exist, as NULLs.
    out[2 + old_count / 8] |= static_cast<std::uint8_t>(0xFF << (old_count % 8));
  }
  const auto bit = static_cast<std::uint8_t>(1u << (n % 8));
  if (value.is_null()) {
    out[2 + n / 8] |= bit;
  } else {
    out[2 + n / 8] &= static_cast<std::uint8_t>(~bit);
  }
  std::size_t cursor = header->cells_start;
  for (std::size_t i = 0; i < new_count; ++i) {
    if (i < old_count && !row_bitmap_is_null(row, i)) {
      auto cell = read_column_value(row, cursor, header->compact);
      if (!cell) return std::unexpected(std::move(cell.error()));
      cursor = cell->payload_end;
      if (i != n) {
        const std::size_t length = cell->payload_end - cell->payload_start;
        // An earlier-layout cell with a fixed-width tag loses its length
        // field here; a length that disagrees with the width would misalign
        // every later cell of the new row.
        if (cell_is_fixed(cell->tag)) {
          if (length != fixed_cell_width(cell->tag)) {
            return std::unexpected(edit_error("invalid fixed-width column length"));
          }
          out.push_back(cell->tag);
        } else {
          out.push_back(cell->tag);
          const std::size_t at = out.size();
          out.resize(at + 4);
          store_le<std::uint32_t>(out, at, static_cast<std::uint32_t>(length));
        }
        out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(cell->payload_start),
                   row.begin() + static_cast<std::ptrdiff_t>(cell->payload_end));
      }
    }
    if (i == n && !value.is_null()) {
      if (auto ok = encode_column_value(value, out); !ok) return ok;
    }
  }
  return {};
}

std::expected<void, SqlError> set_row_column(EditableRow& row, std::size_t n, const Value& value,
                                             std::vector<std::uint8_t>& scratch) {
  RowLayoutCache& cache = row.cache();
  if (!value.is_null()) {
    auto location = cache.locate(row.bytes(), n);
    if (!location) return std::unexpected(std::move(location.error()));
    if (*location && overwrite_cell_in_place(row.mutable_bytes(), **location, cache.compact(), value)) return {};
  }
  if (auto ok = replace_row_column(row.bytes(), n, value, scratch); !ok) return ok;
  if (row.is_borrowed()) {
    std::span<std::uint8_t> slice = row.mutable_bytes();
    if (scratch.size() != slice.size()) {
      return std::unexpected(edit_error("fixed-width UPDATE changed the encoded row length"));
    }
    std::memcpy(slice.data(), scratch.data(), scratch.size());
  } else {
    row.buffer().swap(scratch);
  }
  cache.reset();
  return {};
}

}  // namespace roz::sql
