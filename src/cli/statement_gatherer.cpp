#include "cli/statement_gatherer.h"

#include "sql/types/ascii_text.h"

namespace roz::cli {

std::string_view trim_space(std::string_view text) { return sql::trim_ascii_space(text); }

void StatementGatherer::scan(std::string_view piece) {
  for (char c : piece) {
    const bool escaped = backslash_escapes_ && previous_ == '\\';
    if (c == '"' && !escaped && !in_single_) in_double_ = !in_double_;
    if (c == '\'' && !escaped && !in_double_) in_single_ = !in_single_;
    previous_ = c;
  }
}

void StatementGatherer::append(std::string_view line) {
  if (!text_.empty()) {
    const std::string_view separator = in_quotes() ? "\n" : " ";
    text_ += separator;
    scan(separator);
  }
  text_ += line;
  scan(line);
}

bool StatementGatherer::complete() const {
  const std::string_view text = trim_space(text_);
  return !text.empty() && !in_quotes() && text.back() == ';';
}

std::string StatementGatherer::take() {
  std::string out(trim_space(text_));
  text_.clear();
  in_single_ = in_double_ = false;
  previous_ = 0;
  return out;
}

}  // namespace roz::cli
