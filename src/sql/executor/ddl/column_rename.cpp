#include "sql/executor/ddl/column_rename.h"

#include <vector>

#include "sql/convert/expr_tree_walk.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/parser/tokenizer.h"
#include "sql/schema/stored_expr.h"
#include "sql/stmt/render.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

SqlError cannot_rewrite(std::string_view from, std::string_view sql) {
  return SqlError::unsupported("cannot rename column '" + std::string(from) + "': stored expression '" +
                               std::string(sql) + "' cannot be rewritten");
}

void rename_references(Expr& root, std::string_view from, std::string_view to) {
  walk_expr_tree(
      root,
      [&](Expr& e) {
        if (auto* column = e.get_if<Expr::Column>(); column != nullptr && column->name == from) {
          column->name = std::string(to);
        } else if (auto* qualified = e.get_if<Expr::QualifiedColumn>();
                   qualified != nullptr && qualified->column == from) {
          qualified->column = std::string(to);
        }
        return WalkAction::Continue;
      },
      [](SelectStmt&) { return WalkAction::Continue; });
}

// The name as an identifier token: bare when it reads back as the same
// plain word, else double-quoted.
std::string identifier(std::string_view name) {
  auto tokens = parser::tokenize(name, parser::kestrix_dialect());
  if (tokens && tokens->size() == 2 && (*tokens)[0].is_unquoted_word() &&
      (*tokens)[0].keyword == parser::Keyword::None && (*tokens)[0].text == name) {
    return std::string(name);
  }
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The text with every word naming `from` replaced, except a function's
// name (followed by "(") and a qualifier (followed by ".").
std::optional<std::string> replace_words(std::string_view sql, std::string_view from, std::string_view to) {
  auto tokens = parser::tokenize(sql, parser::kestrix_dialect());
  if (!tokens) return std::nullopt;
  const std::string replacement = identifier(to);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
    const parser::Token& token = (*tokens)[i];
    if (!token.is_word() || ascii_lower(token.text) != from) continue;
    const parser::Token& next = (*tokens)[i + 1];
    if (next.is(parser::Sym::LParen) || next.is(parser::Sym::Period)) continue;
    out.append(sql.substr(copied, token.offset - copied));
    out += replacement;
    copied = token.end;
  }
  out.append(sql.substr(copied));
  return out;
}

}  // namespace

std::expected<std::optional<RenamedExpr>, SqlError> rename_column_in_expr(std::string_view sql, std::string_view from,
                                                                          std::string_view to) {
  auto parsed = parse_stored_expr(sql);
  if (!parsed) return std::unexpected(cannot_rewrite(from, sql));
  std::vector<std::string> refs;
  collect_column_refs(*parsed, refs);
  if (std::find(refs.begin(), refs.end(), from) == refs.end()) return std::optional<RenamedExpr>();

  rename_references(*parsed, from, to);
  const auto text = replace_words(sql, from, to);
  if (!text) return std::unexpected(cannot_rewrite(from, sql));
  auto reparsed = parse_stored_expr(*text);
  if (!reparsed || render(*reparsed) != render(*parsed)) return std::unexpected(cannot_rewrite(from, sql));
  return RenamedExpr{*text, std::make_shared<const Expr>(std::move(*reparsed))};
}

}  // namespace roz::sql
