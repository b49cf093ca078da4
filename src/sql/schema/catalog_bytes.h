// The byte records of the catalog tables: the reader and writer that every
// catalog value (`_schema`, `_views`, `_triggers`, `_matviews`) goes through.
//
// Integers are little-endian. Texts carry a length prefix: str16 (u16
// length), str32 (u32 length) and opt-str16 (a str16 whose length 0 means
// absent, so an empty text is written as absent). The reader never trusts a
// length: a read past the end is "truncated schema metadata" (or the more
// specific text a caller asks for), and every text is decoded as UTF-8 with
// each invalid sequence replaced by U+FFFD, so no stored text is refused for
// its encoding. The writer refuses what a prefix cannot hold: "schema
// metadata field exceeds 65535 bytes or entries" for a u16 length or count,
// "schema metadata text exceeds 4294967295 bytes" for a u32 length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/sql_error.h"

namespace roz::sql {

// "truncated schema metadata".
SqlError truncated_schema_metadata();

class CatalogValueReader {
 public:
  explicit CatalogValueReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - offset_; }

  std::expected<std::uint8_t, SqlError> u8();
  std::expected<std::uint16_t, SqlError> u16();
  std::expected<std::uint32_t, SqlError> u32();
  std::expected<std::uint64_t, SqlError> u64();
  std::expected<std::string, SqlError> str16();
  std::expected<std::string, SqlError> str32();
  std::expected<std::optional<std::string>, SqlError> opt_str16();
  // `n` bytes as text; `truncated` when fewer remain.
  std::expected<std::string, SqlError> text(std::size_t n, const SqlError& truncated);

 private:
  std::expected<std::span<const std::uint8_t>, SqlError> take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

class CatalogValueWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // A count of entries that follow.
  std::expected<void, SqlError> count16(std::size_t n);
  std::expected<void, SqlError> str16(std::string_view text);
  std::expected<void, SqlError> str32(std::string_view text);
  std::expected<void, SqlError> opt_str16(const std::optional<std::string>& text);

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace roz::sql
