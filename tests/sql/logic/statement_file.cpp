#include "statement_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sql/types/display.h"

namespace roz::sql::logic {

namespace {

struct Record {
  std::size_t line = 0;
  std::string header;
  std::string sql;
  std::vector<std::string> expected;
};

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Record> parse_records(const std::vector<std::string>& lines) {
  std::vector<Record> records;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].empty() || lines[i].starts_with("#")) {
      ++i;
      continue;
    }
    Record r;
    r.line = i + 1;
    r.header = lines[i++];
    bool in_rows = false;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      if (!in_rows && lines[i] == "----") {
        in_rows = true;
      } else if (in_rows) {
        r.expected.push_back(lines[i]);
      } else {
        r.sql += (r.sql.empty() ? "" : "\n") + lines[i];
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> result_lines(const QueryResult& result, std::string_view sort) {
  std::vector<std::string> lines;
  for (const Row& row : result.rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) line += (c > 0 ? "\t" : "") + value_text(row[c]);
    lines.push_back(std::move(line));
  }
  if (sort == "rowsort") std::sort(lines.begin(), lines.end());
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n    " + l;
  return out;
}

}  // namespace

std::string value_text(const Value& value) {
  if (value.is_null()) return "NULL";
  std::string text = format_value(value);
  return text.empty() ? "(empty)" : text;
}

std::vector<std::string> run_statement_file(const std::string& path, Session& session) {
  std::vector<std::string> failures;
  const std::vector<std::string> lines = read_lines(path);
  if (lines.empty()) return {path + ": cannot read or empty"};
  for (const Record& r : parse_records(lines)) {
    const std::string where = path + ":" + std::to_string(r.line) + ": ";
    const std::vector<std::string> head = words(r.header);
    auto outcome = session.execute(r.sql);
    if (head.size() >= 2 && head[0] == "statement" && head[1] == "ok") {
      if (!outcome) failures.push_back(where + "failed: " + outcome.error().message());
    } else if (head.size() >= 2 && head[0] == "statement" && head[1] == "error") {
      const std::string wanted = r.header.substr(r.header.find("error") + 5 + (head.size() > 2 ? 1 : 0));
      if (outcome) {
        failures.push_back(where + "succeeded, expected an error");
      } else if (outcome.error().message().find(wanted) == std::string::npos) {
        failures.push_back(where + "error \"" + outcome.error().message() + "\" lacks \"" + wanted + "\"");
      }
    } else if (head.size() >= 2 && head[0] == "query") {
      const std::string sort = head.size() > 2 ? head[2] : "nosort";
      const bool names = head.size() > 3 && head[3] == "names";
      if (!outcome) {
        failures.push_back(where + "failed: " + outcome.error().message());
      } else if (!outcome->has_rows) {
        failures.push_back(where + "gave no rows result");
      } else if (outcome->rows.columns.size() != head[1].size()) {
        failures.push_back(where + std::to_string(outcome->rows.columns.size()) + " columns, types say " +
                           std::to_string(head[1].size()));
      } else {
        std::vector<std::string> expected = r.expected;
        std::vector<std::string> got = result_lines(outcome->rows, sort);
        // With names the first line is the header, which stays first.
        const std::size_t first_row = names && !expected.empty() ? 1 : 0;
        if (sort == "rowsort") std::sort(expected.begin() + static_cast<std::ptrdiff_t>(first_row), expected.end());
        if (names) {
          std::string header;
          for (std::size_t i = 0; i < outcome->rows.columns.size(); ++i) {
            header += (i ? "\t" : "") + outcome->rows.columns[i];
          }
          got.insert(got.begin(), header);
        }
        if (got != expected) {
          failures.push_back(where + "rows differ; got:" + joined(got) + "\n  expected:" + joined(expected));
        }
      }
    } else {
      failures.push_back(where + "unknown record: " + r.header);
    }
  }
  return failures;
}

}  // namespace roz::sql::logic
