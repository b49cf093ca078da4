#include "cli/statement_gatherer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "sql/frontend/script_split.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::cli {
namespace {

std::size_t line_feeds(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Where the statement's first word stands: past white space and comments.
std::string_view first_word(std::string_view statement) {
  for (;;) {
    statement = trim_space(statement);
    if (statement.starts_with("--")) {
      const std::size_t end = statement.find('\n');
      statement.remove_prefix(end == std::string_view::npos ? statement.size() : end);
    } else if (statement.starts_with("/*")) {
      const std::size_t end = statement.find("*/", 2);
      if (end == std::string_view::npos) return statement;
      statement.remove_prefix(end + 2);
    } else {
      return statement;
    }
  }
}

}  // namespace

std::string_view trim_space(std::string_view text) { return sql::trim_ascii_space(text); }

void StatementGatherer::append(std::string_view line) {
  const bool carriage_return = line.ends_with('\r');
  const std::size_t text_size = text_.size();
  const std::size_t finished = finished_.size();
  sql::FinishedStatements cut;
  try {
    text_ += line;
    text_ += '\n';
    cut = sql::cut_finished_statements(text_);
    for (std::string_view statement : cut.statements) {
      if (sql::is_blank_or_comments(statement)) continue;
      finished_.push_back(gathered(statement));
    }
  } catch (const std::bad_alloc&) {
    // Statements cut from this text must not be cut from it again.
    text_.resize(text_size);
    finished_.erase(finished_.begin() + static_cast<std::ptrdiff_t>(finished), finished_.end());
    throw;
  }
  const std::string_view text(text_);
  open_ = cut.rest_open;
  const auto done = static_cast<std::size_t>(cut.rest.data() - text_.data());
  const TextPosition rest = position_at(text, done, {text_line_, text_column_});
  text_line_ = rest.line;
  text_column_ = rest.column;
  text_.erase(0, done);
  // The return is the line end's unless the line ends inside a quoted text
  // (a string, a quoted name): there it is a byte of the value.
  if (carriage_return && !open_) text_.erase(text_.size() - 2, 1);
}

GatheredStatement StatementGatherer::gathered(std::string_view statement) const {
  const std::string_view text(text_);
  const TextPosition start{text_line_, text_column_};
  const std::string_view trimmed = trim_space(statement);
  const auto from = static_cast<std::size_t>(trimmed.data() - text.data());
  GatheredStatement out;
  out.sql = std::string(trimmed);
  out.line = position_at(text, static_cast<std::size_t>(first_word(statement).data() - text.data()), start).line;
  if (const auto bad = sql::first_invalid_utf8(trimmed)) out.invalid_utf8 = position_at(text, from + *bad, start);
  return out;
}

std::vector<GatheredStatement> StatementGatherer::take_finished() { return std::exchange(finished_, {}); }

bool StatementGatherer::empty() const { return sql::is_blank_or_comments(text_); }

std::size_t StatementGatherer::next_line() const { return text_line_ + line_feeds(text_); }

void StatementGatherer::drop() {
  text_line_ += line_feeds(text_) + 1;
  text_column_ = 1;
  text_.clear();
  finished_.clear();
  open_ = false;
}

GatheredStatement StatementGatherer::take() {
  GatheredStatement out;
  if (!empty()) out = gathered(text_);
  text_line_ += line_feeds(text_);
  text_column_ = 1;
  text_.clear();
  finished_.clear();
  open_ = false;
  return out;
}

}  // namespace roz::cli
