#include "sql/fts/set_weight.h"

#include <string>
#include <string_view>
#include <unordered_set>

#include "sql/fts/tsvector.h"

namespace roz::sql::fts {

namespace {

using LexemeSet = std::unordered_set<std::string_view>;

// With no set every entry takes the new weight.
std::expected<Value, SqlError> reweight(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                        const LexemeSet* only, FtsPoll& poll) {
  ROZ_FTS_TRY(iter, TsVectorIter::open(tsvector));
  TsVectorBuilder builder;
  while (true) {
    ROZ_FTS_CHECK(poll.step());
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) break;
    if (entry->positions.empty()) {
      ROZ_FTS_CHECK(builder.add_lexeme(entry->lexeme));
      continue;
    }
    const bool listed = only == nullptr || (!only->empty() && only->contains(entry->lexeme));
    for (std::uint16_t word : entry->positions) {
      ROZ_FTS_CHECK(builder.add_position(entry->lexeme, position_of(word), listed ? weight : weight_of(word)));
    }
  }
  ROZ_FTS_CHECK(poll.check());
  return tsvector_value(std::move(builder), poll.flag());
}

std::expected<void, SqlError> count_nodes(const TsQueryNode& node, FtsPoll& poll, std::uint64_t& count) {
  ROZ_FTS_CHECK(poll.step());
  ++count;
  if (node.left) ROZ_FTS_CHECK(count_nodes(*node.left, poll, count));
  if (node.right) ROZ_FTS_CHECK(count_nodes(*node.right, poll, count));
  return {};
}

}  // namespace

std::expected<Value, SqlError> set_weight_all(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                              const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  return reweight(tsvector, weight, nullptr, poll);
}

std::expected<Value, SqlError> set_weight_for_lexemes(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                                      std::span<const Value> lexemes, const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  LexemeSet set;
  for (const Value& element : lexemes) {
    ROZ_FTS_CHECK(poll.step());
    if (element.is_null()) continue;
    if (element.kind() != ValueKind::Text) {
      return std::unexpected(SqlError::type_mismatch("TEXT[]", element.data_type().to_string()));
    }
    set.insert(element.as_text());
  }
  FtsPoll entries(cancel);
  return reweight(tsvector, weight, &set, entries);
}

std::expected<std::uint64_t, SqlError> count_query_nodes(const TsQueryNode& tree, const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  std::uint64_t count = 0;
  ROZ_FTS_CHECK(count_nodes(tree, poll, count));
  return count;
}

}  // namespace roz::sql::fts
