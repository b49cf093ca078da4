#include "cli/statement_gatherer.h"

#include <utility>

#include "sql/frontend/script_split.h"
#include "sql/types/ascii_text.h"

namespace roz::cli {

std::string_view trim_space(std::string_view text) { return sql::trim_ascii_space(text); }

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
