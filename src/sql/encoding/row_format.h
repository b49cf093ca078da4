// The stored row: the encoded value of a table's B-tree entry, holding the
// columns that are not in the primary key, by physical column position.
//
// Layout, integers little-endian:
//   u16 header       bits 0-14: column count N (0..32767); bit 15: compact layout
//   ceil(N/8) bytes  null bitmap, least significant bit first (bit set = NULL)
//   cells            one per non-NULL column, ascending: a tag byte
//                    (value_tags.h), then the payload
// In the compact layout, which every row written now uses, tags 3..9 are
// followed directly by their fixed-width payload; every other tag (and every
// tag in the earlier layout, which stays readable) by a u32 length and then
// the payload. Bitmap bits above column N-1 and bytes after the last cell
// mean nothing. A row may hold fewer columns than its table has now (rows
// older than an added column); columns at or past N are missing.
//
// Array payload: u32 element count, then per element 0xFF for NULL or 0x00,
// the element's tag and its payload (fixed-width tags always without a
// length, whatever the row's layout; others with a u32 length). Vector
// payload: u16 dimension d, then d binary32 values. The dimension field is 16
// bits, so a vector of more than 65535 components cannot be stored: the
// encoders refuse it with `InvalidValue` instead of letting the count wrap.
//
// All functions are pure over caller-owned buffers. Decoding failures are
// `InvalidValue` errors with fixed texts; nothing is repaired or skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "sql/encoding/value_tags.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

inline constexpr std::size_t kMaxRowColumns = 32767;
inline constexpr std::uint16_t kCompactRowFlag = 0x8000;
// The write paths refuse longer encoded rows with `RowTooLarge`.
inline constexpr std::uint64_t kMaxEncodedRowBytes = 1ULL << 30;

// `InvalidValue` "encoded row exceeds 32767 physical columns".
SqlError too_many_row_columns();

// Refuses a value the row format cannot represent or its decoders would
// refuse: a vector of more than 65535 components, TEXT or JSON that is not
// valid UTF-8 ("TEXT value is not valid UTF-8 at byte {}"), a JSONB string
// or key or a TSVECTOR lexeme that is not ("JSONB string is not valid UTF-8
// at byte {}", "TSVECTOR lexeme is not valid UTF-8 at byte {}", the byte
// counted inside that string), also inside an array.
std::expected<void, SqlError> check_storable(const Value& value);

// Writes one compact row of `values` (physical order) into `out`, cleared
// first. 32768 or more values is a broken invariant (schemas never allow it).
std::expected<void, SqlError> encode_row(std::span<const Value> values, std::vector<std::uint8_t>& out);
// Appends the cell of one non-NULL value: tag, u32 length for the
// variable-width kinds, payload.
std::expected<void, SqlError> encode_column_value(const Value& value, std::vector<std::uint8_t>& out);
// The payload size of a variable-width value (Text, Blob, Json, Jsonb,
// TsVector, TsQuery, Array, Vector).
std::size_t variable_cell_payload_size(const Value& value);
// The payload size of any non-NULL value.
std::size_t cell_payload_size(const Value& value);
// Writes an array payload into a zero-filled region of exactly its size.
void encode_array_payload(std::span<const Value> elements, std::span<std::uint8_t> dest);
// Writes the payload of a non-NULL value into `dest` (at least that large).
void write_cell_payload(const Value& value, std::span<std::uint8_t> dest);

// A compact row with its constants encoded and its varying Integer columns
// written as tag 4 and eight placeholder bytes; built by cached INSERT plans.
struct RowTemplate {
  struct IntegerSlot {
    std::uint16_t position;  // physical column
    std::uint32_t offset;    // of the 8-byte payload within `bytes`
  };
  std::vector<std::uint8_t> bytes;
  std::vector<IntegerSlot> integer_slots;
};

// The bytes encode_row gives for `values`, whose slots outside the
// template's Integer slots hold its constants; an Integer slot holding
// anything else (NULL too) sends the row to encode_row.
std::expected<void, SqlError> encode_row_with_template(const RowTemplate& row_template, std::span<const Value> values,
                                                       std::vector<std::uint8_t>& out);

struct RowHeader {
  std::size_t column_count;
  bool compact;
  std::size_t cells_start;  // first byte after the bitmap
};

// "row data too short", "truncated null bitmap".
std::expected<RowHeader, SqlError> read_row_header(std::span<const std::uint8_t> row);

inline bool row_bitmap_is_null(std::span<const std::uint8_t> row, std::size_t column) {
  return (row[2 + column / 8] >> (column % 8) & 1) != 0;
}

// The extent of one cell; the next cell starts at `payload_end`. The tag is
// not validated here.
struct CellExtent {
  std::uint8_t tag;
  std::size_t payload_start;
  std::size_t payload_end;

  std::span<const std::uint8_t> payload(std::span<const std::uint8_t> row) const {
    return row.subspan(payload_start, payload_end - payload_start);
  }
};

std::expected<CellExtent, SqlError> read_column_value(std::span<const std::uint8_t> row, std::size_t position,
                                                      bool compact);

// Where one stored column sits in a row: its cell, a NULL, or missing (the
// row predates the column).
struct LocatedCell {
  enum class State : std::uint8_t { Present, Null, Missing };
  State state = State::Missing;
  CellExtent cell{};  // Present only; the tag is not validated
};

// Locates the stored columns `slots` (strictly ascending) in one pass over
// the row header and the cells before them: out[i] for slots[i]. The row
// format's header and cell errors are returned.
std::expected<void, SqlError> locate_cells(std::span<const std::uint8_t> row, std::span<const std::uint16_t> slots,
                                           std::span<LocatedCell> out);
// The same for one column.
std::expected<LocatedCell, SqlError> locate_cell(std::span<const std::uint8_t> row, std::size_t slot);
std::expected<Value, SqlError> decode_column_value(std::uint8_t tag, std::span<const std::uint8_t> payload);
std::expected<Value, SqlError> decode_array_column(std::span<const std::uint8_t> payload);
std::expected<Value, SqlError> decode_vector_column(std::span<const std::uint8_t> payload);

// Decodes the physical columns in `positions` (strictly ascending) into
// `out`: the i-th position's value goes to slot `slots[i]`. Positions at or
// past the row's column count leave their slots as they are. On error the
// slots written so far keep their new values.
std::expected<void, SqlError> decode_row_columns(std::span<const std::uint8_t> row,
                                                 std::span<const std::uint16_t> positions,
                                                 std::span<const std::size_t> slots, std::span<Value> out);
// Every stored column, NULLs included.
std::expected<std::vector<Value>, SqlError> decode_full_row(std::span<const std::uint8_t> row);

// A row held to the shape the encoders give it, for rows that come from
// elsewhere (a sync peer): no bitmap bit set past the last column and no
// byte after the last cell, which a stored row may have and the decoders
// ignore. "row null bitmap marks columns past its last", "row has {} bytes
// after its last column", or the walk's cell errors.
std::expected<void, SqlError> check_exact_row(std::span<const std::uint8_t> row);

// A column read without copying its payload: scalars by value, the bytes of
// Text, Json, Blob, Jsonb, TsVector and TsQuery (UTF-8 checked for the text
// kinds) and the raw Array and Vector payloads as slices of the row. Valid
// only while the row's bytes are.
struct ColumnRef {
  ValueKind kind = ValueKind::Null;
  Value scalar;                         // Null and the fixed-width kinds
  std::span<const std::uint8_t> bytes;  // every other kind

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  // An owned value; arrays and vectors are decoded (and checked) here.
  std::expected<Value, SqlError> to_value() const;
};

std::expected<ColumnRef, SqlError> decode_column_ref(std::uint8_t tag, std::span<const std::uint8_t> payload);

}  // namespace roz::sql
