#include "sql/fts/tsquery_construction.h"

#include <utility>

#include "sql/fts/fts_errors.h"

namespace roz::sql::fts {

std::expected<void, SqlError> check_tsquery_limits(const TsQueryNode& tree) {
  std::vector<std::pair<const TsQueryNode*, std::size_t>> stack;
  stack.emplace_back(&tree, 1);
  std::size_t visits = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    if (visits >= kMaxQueryNodes || depth > kMaxQueryDepth) return std::unexpected(tsquery_complexity_limit());
    switch (node->op) {
      case TsQueryOp::Lexeme:
        if (node->text.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(node->text.size()));
        stack.pop_back();
        break;
      case TsQueryOp::Not: stack.back() = {node->left.get(), depth + 1}; break;
      case TsQueryOp::And:
      case TsQueryOp::Or:
      case TsQueryOp::Phrase: {
        const TsQueryNode* left = node->left.get();
        const std::size_t child_depth = depth + 1;
        stack.back() = {node->right.get(), child_depth};
        stack.emplace_back(left, child_depth);
        break;
      }
    }
    ++visits;
  }
  return {};
}

TsQueryTree make_and_node(TsQueryTree left, TsQueryTree right) {
  return TsQueryNode::binary(TsQueryOp::And, std::move(left), std::move(right));
}

TsQueryTree make_or_node(TsQueryTree left, TsQueryTree right) {
  return TsQueryNode::binary(TsQueryOp::Or, std::move(left), std::move(right));
}

std::expected<std::optional<TsQueryTree>, SqlError> reduce_query_nodes(std::vector<TsQueryTree> trees,
                                                                       NodeConstructor constructor) {
  if (trees.empty()) return std::nullopt;
  while (trees.size() > 1) {
    std::vector<TsQueryTree> level;
    level.reserve((trees.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < trees.size(); i += 2) {
      level.push_back(constructor(std::move(trees[i]), std::move(trees[i + 1])));
    }
    if (trees.size() % 2 == 1) level.push_back(std::move(trees.back()));
    trees = std::move(level);
  }
  ROZ_FTS_CHECK(check_tsquery_limits(*trees.front()));
  return std::move(trees.front());
}

std::expected<TsQueryTree, SqlError> build_lexeme_query(const std::vector<std::string>& lexemes) {
  std::vector<TsQueryTree> trees;
  trees.reserve(lexemes.size());
  for (const std::string& lexeme : lexemes) trees.push_back(TsQueryNode::lexeme(lexeme));
  ROZ_FTS_TRY(tree, reduce_query_nodes(std::move(trees), make_and_node));
  if (!tree) return std::unexpected(tsquery_would_be_empty());
  return std::move(*tree);
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_tsquery_bytes(const TsQueryNode& tree,
                                                                        const CancelFlag* cancel) {
  ROZ_FTS_CHECK(check_tsquery_limits(tree));
  FtsPoll poll(cancel);
  std::vector<std::uint8_t> out;
  const auto put_u16 = [&out](std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  std::vector<const TsQueryNode*> stack{&tree};
  while (!stack.empty()) {
    ROZ_FTS_CHECK(poll.step());
    const TsQueryNode* node = stack.back();
    stack.pop_back();
    out.push_back(static_cast<std::uint8_t>(node->op));
    switch (node->op) {
      case TsQueryOp::Lexeme:
        put_u16(node->text.size());
        out.insert(out.end(), node->text.begin(), node->text.end());
        out.push_back(node->weights);
        out.push_back(node->prefix ? 1 : 0);
        break;
      case TsQueryOp::Not: stack.push_back(node->left.get()); break;
      case TsQueryOp::Phrase: put_u16(node->distance); [[fallthrough]];
      case TsQueryOp::And:
      case TsQueryOp::Or:
        stack.push_back(node->right.get());
        stack.push_back(node->left.get());
        break;
    }
  }
  ROZ_FTS_CHECK(poll.check());
  return out;
}

std::expected<Value, SqlError> encode_tsquery(const TsQueryNode& tree, const CancelFlag* cancel) {
  ROZ_FTS_TRY(bytes, encode_tsquery_bytes(tree, cancel));
  return Value::tsquery(bytes);
}

Value empty_tsquery() { return Value::tsquery({}); }

std::expected<Value, SqlError> tsquery_or(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                          const CancelFlag* cancel) {
  // The empty query adds nothing to the other one.
  if (is_empty_tsquery(left) || is_empty_tsquery(right)) {
    const std::span<const std::uint8_t> kept = is_empty_tsquery(left) ? right : left;
    if (is_empty_tsquery(kept)) return empty_tsquery();
    ROZ_FTS_TRY(tree, decode_tsquery_cancellable(kept, cancel));
    return encode_tsquery(*tree, cancel);
  }
  ROZ_FTS_TRY(l, decode_tsquery_cancellable(left, cancel));
  ROZ_FTS_TRY(r, decode_tsquery_cancellable(right, cancel));
  return encode_tsquery(*make_or_node(std::move(l), std::move(r)), cancel);
}

}  // namespace roz::sql::fts
