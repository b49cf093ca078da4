#include "cli/statement_gatherer.h"

#include <utility>

#include "sql/frontend/script_split.h"

namespace roz::cli {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

void StatementGatherer::append(std::string_view line) {
  text_ += line;
  text_ += '\n';
  const sql::FinishedStatements cut = sql::cut_finished_statements(text_);
  for (std::string_view statement : cut.statements) {
    if (!sql::is_blank_or_comments(statement)) finished_.emplace_back(trim_space(statement));
  }
  open_ = cut.rest_open;
  text_.erase(0, static_cast<std::size_t>(cut.rest.data() - text_.data()));
}

std::vector<std::string> StatementGatherer::take_finished() { return std::exchange(finished_, {}); }

bool StatementGatherer::empty() const { return sql::is_blank_or_comments(text_); }

std::string StatementGatherer::take() {
  std::string out = empty() ? std::string() : std::string(trim_space(text_));
  text_.clear();
  finished_.clear();
  open_ = false;
  return out;
}

}  // namespace roz::cli
