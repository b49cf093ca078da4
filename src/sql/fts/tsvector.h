// The stored tsvector: its reader, its builder and its writer.
//
// Layout, little-endian: a flags byte (bit 0 `position_overflow`: an
// occurrence was dropped while the value was built; values written before
// long documents stopped at position 16383 carry it), a 32-bit entry count N, then N entries of a 16-bit lexeme length,
// the lexeme bytes, a 16-bit position count P and P 16-bit position words
// (bits 0-13 the position, bits 14-15 the weight: 3 A, 2 B, 1 C, 0 D).
//
// Written values hold their entries in ascending unsigned byte order of the
// lexemes, each lexeme once, and each entry's words ascending by (position,
// weight) without repeats, at most 255 of them. Readers trust none of that:
// they check only that each field fits, stop after the N-th entry and ignore
// anything behind it. Every tsvector is built through `TsVectorBuilder`,
// which keeps the invariants, and written by `encode_tsvector`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

inline constexpr std::uint16_t kMaxPosition = 16383;
inline constexpr std::uint16_t kPositionMask = 0x3FFF;
inline constexpr std::size_t kMaxPositionsPerLexeme = 255;
inline constexpr std::size_t kTsVectorHeaderBytes = 5;

inline std::uint16_t position_of(std::uint16_t word) { return word & kPositionMask; }
inline std::uint8_t weight_of(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 14); }
inline std::uint16_t position_word(std::uint16_t position, std::uint8_t weight) {
  return static_cast<std::uint16_t>((weight << 14) | position);
}

// One entry as read: the lexeme borrows the stored bytes, the position words
// are copied in stored order.
struct TsVectorEntry {
  std::string_view lexeme;
  std::vector<std::uint16_t> positions;
};

class TsVectorIter {
 public:
  // Checks the header: "empty tsvector" for 0 bytes, "truncated tsvector
  // header" for 1 to 4.
  static std::expected<TsVectorIter, SqlError> open(std::span<const std::uint8_t> bytes);

  // The next entry, nothing after the N-th, or the error of the first field
  // that does not fit.
  std::expected<std::optional<TsVectorEntry>, SqlError> next();

  bool position_overflow() const { return (bytes_[0] & 1) != 0; }
  std::uint32_t count() const { return count_; }

 private:
  TsVectorIter(std::span<const std::uint8_t> bytes, std::uint32_t count)
      : bytes_(bytes), count_(count), remaining_(count) {}

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = kTsVectorHeaderBytes;
  std::uint32_t count_;
  std::uint32_t remaining_;
};

// Where the first lexeme of a stored tsvector that is not UTF-8 goes wrong:
// the byte offset inside that lexeme; nothing when every one is UTF-8. The
// entries are read as far as their fields fit.
std::optional<std::size_t> first_lexeme_not_utf8(std::span<const std::uint8_t> bytes);

// All entries of a stored tsvector in stored order, lexemes copied out.
struct OwnedTsVectorEntry {
  std::string lexeme;
  std::vector<std::uint16_t> positions;
};
struct DecodedTsVector {
  bool position_overflow = false;
  std::vector<OwnedTsVectorEntry> entries;
};

// Polls before the 1st, 257th ... entry and once after the last.
std::expected<DecodedTsVector, SqlError> decode_tsvector_entries(std::span<const std::uint8_t> bytes,
                                                                 const CancelFlag* cancel);

class TsVectorBuilder {
 public:
  // Enters the lexeme with no positions unless it is present.
  std::expected<void, SqlError> add_lexeme(std::string_view lexeme);

  // Adds one occurrence. A position above 16383 counts as 16383; position 0
  // only sets `position_overflow`; the 256th distinct word of a lexeme is
  // ignored.
  std::expected<void, SqlError> add_position(std::string_view lexeme, std::uint16_t position, std::uint8_t weight);

  bool position_overflow() const { return position_overflow_; }
  std::size_t size() const { return lexemes_.size(); }
  // Lexeme to its words, both in stored order.
  const std::map<std::string, std::vector<std::uint16_t>, std::less<>>& entries() const { return lexemes_; }

 private:
  friend std::vector<std::uint8_t> encode_tsvector(TsVectorBuilder&& builder);
  friend std::expected<std::vector<std::uint8_t>, SqlError> encode_tsvector_cancellable(TsVectorBuilder&& builder,
                                                                                         const CancelFlag* cancel);

  // std::string orders its bytes as unsigned char, which is the stored order.
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> lexemes_;
  bool position_overflow_ = false;
};

std::vector<std::uint8_t> encode_tsvector(TsVectorBuilder&& builder);

// Polls on entry, before the 1st, 257th ... item written (lexemes and
// positions counted together) and after the last.
std::expected<std::vector<std::uint8_t>, SqlError> encode_tsvector_cancellable(TsVectorBuilder&& builder,
                                                                               const CancelFlag* cancel);

// Encodes with the cancellable writer when a flag is given.
std::expected<Value, SqlError> tsvector_value(TsVectorBuilder&& builder, const CancelFlag* cancel);

// left || right: the union of both operands' entries and positions, the
// right operand's positions shifted by the left operand's largest position
// (those that end past 16383 are dropped and mark the result); the
// operands' own overflow flags are not carried over.
std::expected<Value, SqlError> tsvector_concat(std::span<const std::uint8_t> left,
                                               std::span<const std::uint8_t> right, const CancelFlag* cancel);

// The number of entries, read one by one so that damage is reported.
std::expected<Value, SqlError> tsvector_length(std::span<const std::uint8_t> bytes, const CancelFlag* cancel);

}  // namespace roz::sql::fts
