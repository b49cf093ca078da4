// StatementGatherer: collects input lines into one SQL statement. Lines are
// joined with a space, except where the text so far ends inside a quoted
// literal or identifier: there the line feed is part of the value and is
// kept, and the next line is data, never a dot command or a comment to skip.
// A statement is complete when it ends in ";" outside quotes. With
// backslash escapes a quote right after a backslash does not open or close
// (the interactive and piped rule); without them a backslash is an ordinary
// character, as in the engine's '...' literals (the `.read` rule).
#pragma once

#include <string>
#include <string_view>

namespace roz::cli {

class StatementGatherer {
 public:
  explicit StatementGatherer(bool backslash_escapes) : backslash_escapes_(backslash_escapes) {}

  bool empty() const { return text_.empty(); }
  // True when the next line continues a quoted text.
  bool in_quotes() const { return in_single_ || in_double_; }
  void append(std::string_view line);
  bool complete() const;
  // The gathered text trimmed of white space at both ends; the gatherer is
  // emptied.
  std::string take();

 private:
  void scan(std::string_view piece);

  bool backslash_escapes_;
  std::string text_;
  bool in_single_ = false;
  bool in_double_ = false;
  char previous_ = 0;
};

std::string_view trim_space(std::string_view text);

}  // namespace roz::cli
