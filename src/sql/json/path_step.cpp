#include "sql/json/path_step.h"

#include "sql/json/json_number.h"
#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

std::string_view strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

}  // namespace

PathStep PathStep::text_piece(std::string piece) {
  const std::optional<std::int64_t> index = parse_int64_text(piece);
  PathStep step = index ? PathStep{Kind::Index, std::move(piece), *index} : key(std::move(piece));
  step.from_text_array = true;
  return step;
}

std::expected<JsonPath, JsonError> parse_simple_path(std::string_view text, CancelPoll& poll) {
  JsonPath steps;
  std::string_view t = trim_unicode_whitespace(text);
  if (!t.empty() && t.front() == '$') t.remove_prefix(1);
  std::size_t i = 0;
  while (i < t.size()) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    const char c = t[i];
    if (c == '[') {
      const std::size_t close = t.find(']', i + 1);
      if (close == std::string_view::npos) return std::unexpected(JsonError(JsonError::Code::UnterminatedIndex));
      const std::string_view content = t.substr(i + 1, close - i - 1);
      if (trim_unicode_whitespace(content) == "*") {
        steps.push_back(PathStep::wildcard());
      } else if (auto index = parse_int64_text(content)) {
        steps.push_back(PathStep::index(*index));
      } else {
        steps.push_back(PathStep::key(std::string(strip_all(strip_all(content, '"'), '\''))));
      }
      i = close + 1;
    } else if (c == '.' && i + 1 < t.size()) {
      const std::size_t start = i + 1;
      std::size_t end = t.find_first_of(".[", start);
      if (end == std::string_view::npos) end = t.size();
      if (end > start) steps.push_back(PathStep::key(std::string(t.substr(start, end - start))));
      i = end;
    } else {
      ++i;
    }
  }
  return steps;
}

}  // namespace roz::sql::json
