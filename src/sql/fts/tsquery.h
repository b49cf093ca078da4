// The tsquery tree, its stored form and its text form.
//
// A stored tsquery is one node in prefix order, little-endian, with no
// header and nothing after the root: tag 0 Lexeme (16-bit length, text,
// weights mask byte, prefix byte whose bit 0 counts), 1 And and 2 Or (left,
// right), 3 Not (operand), 4 Phrase (16-bit distance, left, right). The
// weights mask has A = 8, B = 4, C = 2, D = 1; 0 accepts every weight.
//
// `TsQueryNode` is the tree form, which exists only while a query is built,
// evaluated or rendered; a node owns its operands. The decoder refuses more
// than 4096 nodes or a depth above 64 (root at depth 1), which bounds the
// recursion of everything that later walks a decoded tree. Only
// `encode_tsquery` writes the stored form.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

enum class TsQueryOp : std::uint8_t { Lexeme = 0, And = 1, Or = 2, Not = 3, Phrase = 4 };

inline constexpr std::uint8_t kWeightMaskA = 8;
inline constexpr std::uint8_t kWeightMaskB = 4;
inline constexpr std::uint8_t kWeightMaskC = 2;
inline constexpr std::uint8_t kWeightMaskD = 1;

struct TsQueryNode;
using TsQueryTree = std::unique_ptr<TsQueryNode>;

struct TsQueryNode {
  TsQueryOp op = TsQueryOp::Lexeme;
  // Lexeme.
  std::string text;
  bool prefix = false;
  std::uint8_t weights = 0;
  // Phrase.
  std::uint16_t distance = 0;
  // And, Or, Phrase: both; Not: left only.
  TsQueryTree left;
  TsQueryTree right;

  static TsQueryTree lexeme(std::string text, bool prefix = false, std::uint8_t weights = 0);
  static TsQueryTree binary(TsQueryOp op, TsQueryTree left, TsQueryTree right);
  static TsQueryTree negation(TsQueryTree operand);
  static TsQueryTree phrase(TsQueryTree left, TsQueryTree right, std::uint16_t distance);

  bool operator==(const TsQueryNode& other) const;
};

// The empty query, which a query text without lexemes gives, is stored as
// no bytes at all: it has no tree, matches no document, ranks 0, counts no
// nodes and reads as the empty text. The decoder refuses it, so every
// reader asks first.
inline bool is_empty_tsquery(std::span<const std::uint8_t> bytes) { return bytes.empty(); }

std::expected<TsQueryTree, SqlError> decode_tsquery(std::span<const std::uint8_t> bytes);

// The same, reading the flag before the 1st, 257th ... node and after a
// complete decode; without a flag it is `decode_tsquery`.
std::expected<TsQueryTree, SqlError> decode_tsquery_cancellable(std::span<const std::uint8_t> bytes,
                                                                const CancelFlag* cancel);

// A lexeme between single quotes, ' and \ inside doubled: with invalid
// UTF-8 replaced, or refused naming `kind` ("TSVECTOR", "TSQUERY").
void append_quoted_lexeme_lossy(std::string_view lexeme, std::string& out);
void append_quoted_text(std::string_view text, std::string& out);
std::expected<void, SqlError> append_quoted_lexeme(std::string_view lexeme, std::string_view kind, std::string& out);

// The text form: 'cat':*AB, 'a' & 'b', ( 'a' | 'b' ) & 'c', !( 'a' & 'b' ),
// 'a' <-> 'b', 'a' <3> 'b'. Brackets go where an operand binds more loosely
// than its operator, around a phrase right of a phrase and around a "!"
// operand of a phrase (the reader takes "!" over the whole chain), so the
// text reads back into an equal query. `keep_shape` also brackets a right
// operand of the same operator, so that it reads back node for node;
// `strict_utf8` refuses a lexeme that is not UTF-8 instead of replacing the
// bad bytes.
struct TsQueryTextStyle {
  bool keep_shape = false;
  bool strict_utf8 = false;
};
std::expected<void, SqlError> append_tsquery_text(const TsQueryNode& node, TsQueryTextStyle style, std::string& out);
std::string format_tsquery_node(const TsQueryNode& node);

// The text form with the flag read before the 1st, 257th ... node; the
// counter is shared by the whole rendering.
std::expected<std::string, SqlError> render_tsquery_cancellable(const TsQueryNode& node, const CancelFlag* cancel,
                                                                std::uint64_t& counter);

// Stored bytes as text; "<invalid tsquery>" when they do not decode.
std::string format_tsquery(std::span<const std::uint8_t> bytes);

// Stored bytes as text for casts and conversions: decode and render with the
// flag, then read it once more.
std::expected<std::string, SqlError> tsquery_text_cancellable(std::span<const std::uint8_t> bytes,
                                                              const CancelFlag* cancel);

}  // namespace roz::sql::fts
