// StatementGatherer: collects input lines into SQL statements. Lines keep
// their line breaks, and statements are cut where the engine's own script
// splitter cuts them (";" outside quoted texts, dollar quotes, comments and
// trigger bodies), so a "--" comment ends at its line and a line may hold
// several statements, or end one and begin the next. While the text ends
// inside a quoted text or a block comment, the next line is data: never a
// dot command and never skipped.
//
// A reader hands each line over with whatever line end it had left (a
// carriage return before the line feed): inside a quoted text that return
// is data and stays, as every byte inside a quoted text does; elsewhere it
// is the line end's and is dropped. The gatherer counts the lines, so each
// statement knows the line it begins on, and where in the input the first
// byte of it stands that begins no UTF-8 character (bytes are gathered as
// they come, so the statement can be refused for them by that place).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text_position.h"

namespace roz::cli {

// A statement a ";" has finished, trimmed and without the ";", the line
// (from 1, counting line feeds) on which its first word stands, and the
// place in the input of its first byte that is not UTF-8, if any.
struct GatheredStatement {
  std::string sql;
  std::size_t line = 0;
  std::optional<TextPosition> invalid_utf8;
  bool operator==(const GatheredStatement&) const = default;
};

class StatementGatherer {
 public:
  // Adds one input line, without its line feed (an editor's several lines
  // joined by line feeds count as one), and cuts off what it finished.
  // Memory that runs out throws and leaves the gatherer as it was.
  void append(std::string_view line);
  // Drops the pending text and the finished statements, counting the
  // lines they held and one more (a line that could not be taken in);
  // allocates nothing.
  void drop();
  // The statements that a ";" has finished, in order, without the blank or
  // comment-only ones; they leave the gatherer, what follows the last ";"
  // stays.
  std::vector<GatheredStatement> take_finished();
  // True when the next line continues a quoted text or block comment.
  bool in_quotes() const { return open_; }
  // Nothing but white space and comments is pending.
  bool empty() const;
  // The pending text, trimmed (empty when it is only white space and
  // comments), and its line; the gatherer is emptied.
  GatheredStatement take();
  // The number of the line the next `append` adds.
  std::size_t next_line() const;

 private:
  // A statement cut from text_ (a view into it), trimmed, with its places.
  GatheredStatement gathered(std::string_view statement) const;

  std::string text_;
  std::size_t text_line_ = 1;    // the line on which text_ begins
  std::size_t text_column_ = 1;  // the column of text_'s first byte on it
  std::vector<GatheredStatement> finished_;
  bool open_ = false;
};

std::string_view trim_space(std::string_view text);

}  // namespace roz::cli
