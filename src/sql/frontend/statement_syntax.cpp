#include "sql/frontend/statement_syntax.h"

#include <unicode/uchar.h>

#include "sql/frontend/script_split.h"
#include "sql/parser/parser.h"
#include "sql/parser/token_reader.h"
#include "sql/parser/tokenizer.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {
namespace {

constexpr std::string_view kRefreshNameError = "REFRESH MATERIALIZED VIEW requires a name";
constexpr std::string_view kReindexUsage = "REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name";

SqlError parse_error(std::string_view message) { return SqlError::parse(std::string(message)); }
SqlError unsupported(std::string_view message) { return SqlError::unsupported(std::string(message)); }

std::string_view trim_white_space_start(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Whether a Unicode white-space character starts at `pos`.
bool white_space_at(std::string_view text, std::size_t pos) { return unicode_white_space_length(text, pos) != 0; }

// Trimmed, every trailing ";" removed, trimmed again.
std::string_view normalize(std::string_view sql) {
  std::string_view s = trim_unicode_whitespace(sql);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim_unicode_whitespace(s);
}

// Whether the text continues a word: an ASCII letter, digit or "_", or a
// Unicode alphabetic or numeric character.
bool continues_word(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  UChar32 cp = 0;
  int32_t i = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), cp);
  if (cp < 0) return false;
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

constexpr std::string_view kRefreshPrefix = "refresh materialized view";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::expected<RefreshMatviewStmt, SqlError> parse_refresh(std::string_view lowered) {
  std::string_view rest = trim_white_space_start(lowered.substr(kRefreshPrefix.size()));
  if (rest.empty()) return std::unexpected(parse_error(kRefreshNameError));
  RefreshMatviewStmt refresh;
  if (rest.size() > 12 && rest.starts_with("concurrently") && white_space_at(rest, 12)) {
    refresh.concurrently = true;
    rest = trim_white_space_start(rest.substr(12));
    if (rest.empty()) return std::unexpected(parse_error(kRefreshNameError));
  }
  std::size_t end = 0;
  while (end < rest.size() && !white_space_at(rest, end)) ++end;
  std::string_view name = rest.substr(0, end);
  while (!name.empty() && (name.front() == ';' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ';' || name.back() == '"')) name.remove_suffix(1);
  if (name.empty()) return std::unexpected(parse_error(kRefreshNameError));
  refresh.name = std::string(name);
  return refresh;
}

std::expected<ReindexTarget, SqlError> parse_reindex(std::string_view text) {
  using parser::Keyword;
  auto tokens = parser::tokenize(text, parser::kestrix_dialect());
  if (!tokens) return std::unexpected(parser_error(tokens.error()));
  parser::TokenReader reader(std::move(*tokens), parser::kestrix_dialect());
  if (auto r = reader.expect_keyword(Keyword::REINDEX); !r) return std::unexpected(parser_error(r.error()));
  if (reader.peek().is(parser::Sym::LParen)) return std::unexpected(unsupported(kReindexUsage));
  std::optional<Keyword> kind =
      reader.parse_one_of({Keyword::TABLE, Keyword::INDEX, Keyword::DATABASE, Keyword::SCHEMA, Keyword::SYSTEM});
  if (reader.parse_keyword(Keyword::CONCURRENTLY)) return std::unexpected(unsupported(kReindexUsage));
  std::optional<std::string> name;
  if (!reader.at_end()) {
    auto object = reader.parse_object_name();
    if (!object) return std::unexpected(parser_error(object.error()));
    std::string joined;
    for (std::size_t i = 0; i < object->parts.size(); ++i) {
      if (i) joined += '.';
      joined += object->parts[i].value;
    }
    name = std::move(joined);
  }
  if (auto r = reader.expect_end(); !r) return std::unexpected(parser_error(r.error()));
  if (!name && (!kind || *kind == Keyword::DATABASE)) return ReindexTarget::All{};
  if (name && !kind) return ReindexTarget::TableOrIndex{std::move(*name)};
  if (name && *kind == Keyword::TABLE) return ReindexTarget::Table{std::move(*name)};
  if (name && *kind == Keyword::INDEX) return ReindexTarget::Index{std::move(*name)};
  return std::unexpected(unsupported(kReindexUsage));
}

bool is_materialized_view(const ParsedStatement& s) {
  auto* statement = std::get_if<parser::Statement>(&s);
  if (!statement) return false;
  auto* view = statement->get_if<parser::CreateView>();
  return view && view->materialized;
}

}  // namespace

SqlError parser_error(const parser::ParseError& error) {
  return parse_error("sql parser error: " + error.to_string());
}

std::expected<std::optional<Statement>, SqlError> parse_custom_statement(std::string_view sql) {
  std::string_view text = normalize(sql);
  // The statements read by hand hold no string constant, so a NUL byte in
  // them stands outside one: refused, as the tokenizer refuses it.
  const auto refuse_null = [&]() -> std::expected<void, SqlError> {
    if (auto clean = parser::refuse_null_characters(sql); !clean) return std::unexpected(parser_error(clean.error()));
    return {};
  };
  if (text.empty()) return std::optional<Statement>();
  // Every statement passes here: compare the prefixes in place and lower
  // the text (REFRESH reads its name from the lowered form) only on a match.
  if (starts_with_ignoring_case(text, kRefreshPrefix)) {
    if (auto clean = refuse_null(); !clean) return std::unexpected(std::move(clean.error()));
    auto refresh = parse_refresh(ascii_lower(text));
    if (!refresh) return std::unexpected(std::move(refresh.error()));
    return std::optional<Statement>(Statement(std::move(*refresh)));
  }
  if (starts_with_ignoring_case(text, "reindex") && (text.size() == 7 || !continues_word(text.substr(7)))) {
    if (auto clean = refuse_null(); !clean) return std::unexpected(std::move(clean.error()));
    auto reindex = parse_reindex(text);
    if (!reindex) return std::unexpected(std::move(reindex.error()));
    return std::optional<Statement>(Statement(std::move(*reindex)));
  }
  return std::optional<Statement>();
}

std::expected<std::vector<parser::Statement>, parser::ParseError> parse_with_dialect_fallback(std::string_view sql) {
  auto first = parser::parse_sql(sql, parser::kestrix_dialect());
  if (first) return first;
  auto second = parser::parse_sql(sql, parser::generic_dialect());
  if (second) return second;
  return std::unexpected(std::move(first.error()));
}

std::expected<ParsedStatement, SqlError> parse_statement_syntax(std::string_view sql) {
  auto custom = parse_custom_statement(sql);
  if (!custom) return std::unexpected(std::move(custom.error()));
  if (*custom) return ParsedStatement(std::move(**custom));
  // Most texts name no materialised view: parse them in place, uncopied.
  StrippedScript stripped;
  std::string_view text = sql;
  if (may_create_matview(sql)) {
    stripped = strip_with_no_data(sql);
    text = stripped.text;
  }
  auto statements = parse_with_dialect_fallback(text);
  if (!statements) return std::unexpected(parser_error(statements.error()));
  if (statements->empty()) return std::unexpected(parse_error("empty SQL"));
  if (statements->size() > 1) return std::unexpected(unsupported("multiple statements"));
  std::vector<ParsedStatement> one;
  one.emplace_back(std::move(statements->front()));
  apply_with_no_data(one, stripped.with_no_data);
  return std::move(one.front());
}

std::expected<std::vector<ParsedStatement>, SqlError> parse_script_range(std::string_view range) {
  std::vector<ParsedStatement> out;
  auto custom = parse_custom_statement(range);
  if (!custom) return std::unexpected(std::move(custom.error()));
  if (*custom) {
    out.emplace_back(std::move(**custom));
    return out;
  }
  auto statements = parse_with_dialect_fallback(range);
  if (!statements) return std::unexpected(parser_error(statements.error()));
  for (auto& s : *statements) out.emplace_back(std::move(s));
  return out;
}

void apply_with_no_data(std::vector<ParsedStatement>& statements, const std::vector<bool>& with_no_data) {
  std::size_t k = 0;
  for (auto& s : statements) {
    if (k >= with_no_data.size()) break;
    if (!is_materialized_view(s)) continue;
    if (with_no_data[k]) std::get<parser::Statement>(s).as<parser::CreateView>().with_data = false;
    ++k;
  }
}

std::expected<std::vector<ParsedStatement>, SqlError> parse_script_syntax(std::string_view sql) {
  StrippedScript stripped = strip_with_no_data(sql);
  std::vector<ParsedStatement> out;
  for (std::string_view range : split_statement_ranges(stripped.text)) {
    auto parsed = parse_script_range(range);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (auto& s : *parsed) out.push_back(std::move(s));
  }
  if (out.empty()) return std::unexpected(parse_error("empty SQL"));
  apply_with_no_data(out, stripped.with_no_data);
  return out;
}

}  // namespace roz::sql
