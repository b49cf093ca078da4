// Whether a tsvector satisfies a tsquery: tsvector @@ tsquery.
//
// The tsquery is decoded into its tree, the tsvector's entries once into a
// list in stored (lexeme) order, and the tree is evaluated with And and Or
// short-circuiting, exact lexemes found by binary search, prefix lexemes by
// lower bound and scan, weight masks tested on each position's weight bits,
// and phrases by merging ascending position lists. A phrase demands an exact
// distance; its operands may only be lexemes and phrases, and a tsvector
// that dropped positions (the overflow flag) refuses phrases altogether.
//
// One evaluation counts its units of work (node visits, entries and
// positions examined, merge steps) in one poller, so the flag is read every
// 256 units. Entries in another order than the writers produce give the
// answers that binary search gives; nothing checks the order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

using TsVectorEntries = std::vector<OwnedTsVectorEntry>;

// The first entry whose lexeme is not less than the text.
TsVectorEntries::const_iterator lower_bound_of(const TsVectorEntries& entries, std::string_view text);
// Whether a query lexeme's weight mask (0: any weight) takes a position word.
bool weight_accepted(std::uint8_t weights, std::uint16_t word);

// A Boolean value; a bad tsquery is reported before a bad tsvector.
std::expected<Value, SqlError> match_tsquery(std::span<const std::uint8_t> tsvector,
                                             std::span<const std::uint8_t> tsquery, const CancelFlag* cancel);

std::expected<bool, SqlError> eval_tsquery_node(const TsQueryNode& node, const TsVectorEntries& entries,
                                                bool position_overflow, FtsPoll& poll);

std::expected<bool, SqlError> match_lexeme(const TsVectorEntries& entries, std::string_view text, bool prefix,
                                           std::uint8_t weights, FtsPoll& poll);

// The position words of a phrase operand: for a nested phrase the positions
// of its rightmost lexeme where the whole phrase stands. Ascending by
// position.
std::expected<std::vector<std::uint16_t>, SqlError> collect_phrase_positions(const TsQueryNode& node,
                                                                             const TsVectorEntries& entries,
                                                                             FtsPoll& poll);

// The position words of one query lexeme, filtered by its weight mask; for a
// prefix the words of every matching entry, sorted by (position, weight)
// without repeats.
std::expected<std::vector<std::uint16_t>, SqlError> lexeme_positions(const TsVectorEntries& entries,
                                                                     std::string_view text, std::uint8_t weights,
                                                                     bool prefix, FtsPoll& poll);

// How many positions a phrase spans from its first lexeme to its last (0
// for a lexeme), and how far its right operand's last lexeme stands from its
// left operand's last: the distance plus the right operand's span, since a
// right operand is measured from its first lexeme.
std::uint32_t phrase_width(const TsQueryNode& node);
std::uint32_t phrase_reach(const TsQueryNode& phrase);

// Whether some right word lies exactly `distance` positions after some left
// word.
std::expected<bool, SqlError> phrase_positions_match(std::span<const std::uint16_t> left,
                                                     std::span<const std::uint16_t> right, std::uint32_t distance,
                                                     FtsPoll& poll);

}  // namespace roz::sql::fts
