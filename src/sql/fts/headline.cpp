#include "sql/fts/headline.h"

#include <algorithm>

#include "sql/fts/tsquery_parser.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"

namespace roz::sql::fts {

namespace {

void collect(const TsQueryNode& node, bool positive, std::vector<std::string>& out) {
  switch (node.op) {
    case TsQueryOp::Lexeme:
      if (positive) out.push_back(node.text);
      return;
    case TsQueryOp::Not: collect(*node.left, !positive, out); return;
    case TsQueryOp::And:
    case TsQueryOp::Or:
    case TsQueryOp::Phrase:
      collect(*node.left, positive, out);
      collect(*node.right, positive, out);
      return;
  }
}

}  // namespace

std::vector<std::string> collect_highlight_terms(const TsQueryNode& tree) {
  std::vector<std::string> out;
  collect(tree, true, out);
  return out;
}

std::expected<Value, SqlError> build_headline(std::uint8_t config, std::string_view document,
                                              std::span<const std::uint8_t> tsquery, const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  if (is_empty_tsquery(tsquery)) return Value::text(document);
  ROZ_FTS_TRY(tree, decode_tsquery_cancellable(tsquery, cancel));
  const std::vector<std::string> terms = collect_highlight_terms(*tree);
  if (terms.empty()) return Value::text(document);
  std::string out;
  out.reserve(document.size() + 16);
  std::size_t copied = 0;
  std::size_t start = 0;
  for (std::string_view segment : word_segments(document)) {
    ROZ_FTS_CHECK(poll.step());
    const std::string lower = lower_case_full(segment);
    const std::optional<std::string> normalized = normalize_query_word(config, lower);
    const std::size_t end = start + segment.size();
    if (normalized && std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
          return term == *normalized || term == lower;
        })) {
      out.append(document.substr(copied, start - copied));
      out += "<b>";
      out.append(segment);
      out += "</b>";
      copied = end;
    }
    start = end;
  }
  ROZ_FTS_CHECK(poll.check());
  out.append(document.substr(copied));
  return Value::text(out);
}

}  // namespace roz::sql::fts
