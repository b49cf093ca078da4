#include "cli/statement_gatherer.h"

#include <algorithm>
#include <utility>

#include "sql/frontend/script_split.h"
#include "sql/types/ascii_text.h"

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
  text_ += line;
  text_ += '\n';
  const sql::FinishedStatements cut = sql::cut_finished_statements(text_);
  const std::string_view text(text_);
  for (std::string_view statement : cut.statements) {
    if (sql::is_blank_or_comments(statement)) continue;
    const std::size_t at = static_cast<std::size_t>(first_word(statement).data() - text.data());
    finished_.push_back({std::string(trim_space(statement)), text_line_ + line_feeds(text.substr(0, at))});
  }
  open_ = cut.rest_open;
  const auto done = static_cast<std::size_t>(cut.rest.data() - text_.data());
  text_line_ += line_feeds(text.substr(0, done));
  text_.erase(0, done);
  // The return is the line end's unless the line ends inside a quoted text
  // (a string, a quoted name): there it is a byte of the value.
  if (carriage_return && !open_) text_.erase(text_.size() - 2, 1);
}

std::vector<GatheredStatement> StatementGatherer::take_finished() { return std::exchange(finished_, {}); }

bool StatementGatherer::empty() const { return sql::is_blank_or_comments(text_); }

GatheredStatement StatementGatherer::take() {
  GatheredStatement out;
  if (!empty()) {
    const std::string_view text(text_);
    out.sql = std::string(trim_space(text));
    out.line = text_line_ + line_feeds(text.substr(0, static_cast<std::size_t>(first_word(text).data() - text.data())));
  }
  text_line_ += line_feeds(text_);
  text_.clear();
  finished_.clear();
  open_ = false;
  return out;
}

}  // namespace roz::cli
