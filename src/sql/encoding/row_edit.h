// Editing stored rows in place.
//
// UPDATE and upsert paths change a few columns of an encoded row (see
// row_format.h) without decoding it whole: a cell whose new payload has the
// same size is overwritten where it lies (the value's kind may change, say an
// Integer cell becoming a Real one); otherwise the row is re-encoded with the
// one column replaced, every other cell copied as raw bytes. Re-encoding
// always writes the compact layout, so editing an earlier-layout row
// converts it.
//
// A `RowLayoutCache` remembers where the cells of one row lie, filled lazily
// as columns are located, so that touching k columns walks the row at most
// once. It is valid only for the bytes it was built from: an in-place
// overwrite moves no byte and keeps it valid; a re-encoding resets it.
//
// An `EditableRow` is the cache plus the row's bytes, either borrowed (a
// fixed-length slice inside a page, whose length cannot change) or owned (a
// growable buffer). A failed edit leaves the row's bytes unchanged. Rows,
// caches and scratch buffers belong to one statement on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sql/encoding/row_format.h"

namespace roz::sql {

struct CellLocation {
  std::size_t cell;  // the tag byte
  std::size_t payload_start;
  std::size_t payload_end;
};

class RowLayoutCache {
 public:
  // Column n's cell, or nothing for a NULL column or one at or past the
  // row's column count.
  std::expected<std::optional<CellLocation>, SqlError> locate(std::span<const std::uint8_t> row, std::size_t n);
  void reset();

  bool parsed() const { return state_ != State::Unparsed; }
  // Valid once parsed.
  bool compact() const { return state_ == State::Compact; }
  std::size_t column_count() const { return column_count_; }

 private:
  enum class State : std::uint8_t { Unparsed, Earlier, Compact };

  State state_ = State::Unparsed;
  std::size_t column_count_ = 0;
  std::size_t next_position_ = 0;
  std::vector<std::optional<CellLocation>> locations_;
};

class EditableRow {
 public:
  static EditableRow borrowed(std::span<std::uint8_t> slice) { return EditableRow(slice); }
  static EditableRow owned(std::vector<std::uint8_t> buffer) { return EditableRow(std::move(buffer)); }

  bool is_borrowed() const { return std::holds_alternative<std::span<std::uint8_t>>(bytes_); }
  std::span<const std::uint8_t> bytes() const { return const_cast<EditableRow*>(this)->mutable_bytes(); }
  std::span<std::uint8_t> mutable_bytes();
  // The buffer of an owned row.
  std::vector<std::uint8_t>& buffer();
  RowLayoutCache& cache() { return cache_; }

 private:
  explicit EditableRow(std::span<std::uint8_t> slice) : bytes_(slice) {}
  explicit EditableRow(std::vector<std::uint8_t> buffer) : bytes_(std::move(buffer)) {}

  std::variant<std::span<std::uint8_t>, std::vector<std::uint8_t>> bytes_;
  RowLayoutCache cache_;
};

// Column n as an owned value; NULL when absent.
std::expected<Value, SqlError> read_row_column_value(EditableRow& row, std::size_t n);
// Column n without copying its payload; NULL when absent.
std::expected<ColumnRef, SqlError> read_row_column_ref(EditableRow& row, std::size_t n);

// Sets column n (which may lie past the stored count; the columns between
// become NULL). `scratch` is a buffer the caller lends: an owned row swaps
// buffers with it after a re-encoding. A borrowed row whose length would
// change fails with "fixed-width UPDATE changed the encoded row length".
std::expected<void, SqlError> set_row_column(EditableRow& row, std::size_t n, const Value& value,
                                             std::vector<std::uint8_t>& scratch);

// Writes into `out` (cleared first) the row with column n replaced, in the
// compact layout.
std::expected<void, SqlError> replace_row_column(std::span<const std::uint8_t> row, std::size_t n,
                                                 const Value& value, std::vector<std::uint8_t>& out);

// Whether the value can overwrite the cell at `location` without moving a
// byte: the value is not NULL, its payload has the cell's size, and (compact
// layout) both tags are fixed-width or both variable-width.
bool cell_fits_in_place(std::span<const std::uint8_t> row, const CellLocation& location, bool compact,
                        const Value& value);

// Overwrites the cell at `location` when it fits; returns whether it did.
bool overwrite_cell_in_place(std::span<std::uint8_t> row, const CellLocation& location, bool compact,
                             const Value& value);

// Reads the extent of the cell whose tag is at `cell_position` ("truncated
// column data" when it does not fit) and overwrites it in place if possible.
std::expected<bool, SqlError> overwrite_located_cell(std::span<std::uint8_t> row, std::size_t cell_position,
                                                     bool compact, const Value& value);

// Walks the row to column n and overwrites it in place if possible; false for
// a NULL value, a NULL column or a column past the stored count.
std::expected<bool, SqlError> try_overwrite_column_in_place(std::span<std::uint8_t> row, std::size_t n,
                                                            const Value& value);

}  // namespace roz::sql
