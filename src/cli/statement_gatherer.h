// StatementGatherer: collects input lines into SQL statements. Lines keep
// their line breaks, and statements are cut where the engine's own script
// splitter cuts them (";" outside quoted texts, dollar quotes, comments and
// trigger bodies), so a "--" comment ends at its line and a line may hold
// several statements, or end one and begin the next. While the text ends
// inside a quoted text or a block comment, the next line is data: never a
// dot command and never skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roz::cli {

class StatementGatherer {
 public:
  // Adds one input line, without its line end (an editor's several lines
  // joined by line feeds count as one), and cuts off what it finished.
  void append(std::string_view line);
  // The statements that a ";" has finished, in order and trimmed, without
  // the ";" and without the blank or comment-only ones; they leave the
  // gatherer, what follows the last ";" stays.
  std::vector<std::string> take_finished();
  // True when the next line continues a quoted text or block comment.
  bool in_quotes() const { return open_; }
  // Nothing but white space and comments is pending.
  bool empty() const;
  // The pending text, trimmed (empty when it is only white space and
  // comments); the gatherer is emptied.
  std::string take();

 private:
  std::string text_;
  std::vector<std::string> finished_;
  bool open_ = false;
};

std::string_view trim_space(std::string_view text);

}  // namespace roz::cli
