// LineEditor: reads one input at the interactive prompt. On a terminal it
// edits in raw mode (EditSession for the keys, InputScreen for what the
// screen shows, highlighted while standard output is a terminal, with the
// history hint after it); on a terminal type it cannot drive ("dumb",
// "cons25", "emacs") or when raw mode is refused it reads plain lines and
// gathers them until the helper finds the input complete.
//
// The editor owns its ShellHelper (replaced after `.open`) and reads the
// shell's history, which the loop extends. The terminal mode is restored
// before `read` returns, whatever the outcome.
//
// An input that holds bytes beginning no UTF-8 character is never handed
// over as a line: it comes back Refused, exactly as typed, and the caller
// may hand it back to edit (those bytes are shown as U+FFFD, one column
// each).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/helper.h"
#include "cli/highlight_scan.h"

namespace roz::cli {

// A place on the screen: rows below the prompt's row, and a column. While
// a text is laid out, a column equal to the width means the text ended on
// the row's last column and the next character starts a row.
struct ScreenPosition {
  std::size_t row = 0;
  std::size_t column = 0;
};

// Where the input's end and its cursor fall on the screen, in rows below
// the prompt's row and columns, for a terminal `width` columns wide. A
// position just past the last column is the start of the next row.
struct InputLayout {
  std::size_t end_row = 0;
  std::size_t end_column = 0;
  std::size_t cursor_row = 0;
  std::size_t cursor_column = 0;
  // The text ends exactly at the last column: the terminal holds its
  // cursor there until it is moved to the next row.
  bool wrap_pending = false;
};

InputLayout layout_input(std::string_view prompt, std::string_view buffer, std::size_t cursor, std::string_view hint,
                         std::size_t width);

// The bytes that redraw the input: up to the prompt's row from the row the
// cursor was left on, clear, prompt, shown text (the buffer, highlighted or
// not), hint, then the cursor to its place.
std::string redraw_bytes(std::string_view prompt, std::string_view shown, std::string_view hint,
                         const InputLayout& layout, std::size_t previous_cursor_row);

// `text` as the screen shows it: each byte that begins no UTF-8 character
// becomes U+FFFD, so nothing the terminal would take apart reaches it.
std::string displayable(std::string_view text);

// What the editor shows after a key: the prompt (the search prompt while
// a history search runs), the buffer, the cursor in it and the hint.
struct InputView {
  std::string_view prompt;
  std::string_view buffer;
  std::size_t cursor = 0;
  std::string_view hint;
  bool searching = false;
};

// InputScreen: what the editor last drew of an input, and the bytes that
// bring the screen up to date after a key. While the screen shows the
// whole input with the cursor at its end, a key that only added a
// character there is shown by writing that character in its style (a word
// that the character makes a keyword, or no longer one, is written again
// from its start), over the first character of the hint when the hint
// goes on with the rest; anything else draws the whole input again. So
// entering a line writes output in proportion to its length, not to its
// square. Highlighting (with `highlight`) is that of
// `ShellHelper::highlight_sql`, except while searching.
class InputScreen {
 public:
  InputScreen(const ShellHelper& helper, bool highlight) : helper_(helper), highlight_(highlight) {}

  // `appended`: the bytes the key added at the end of the buffer, when that
  // is all it changed; 0 when anything else changed.
  std::string draw(const InputView& view, std::size_t appended, std::size_t width);
  // The input as it is handed over: the cursor at its end, no hint. Nothing
  // when the screen shows it so already.
  std::string settle(const InputView& view, std::size_t width);
  // The cursor was moved to the start of a fresh row (after the screen was
  // cleared or the shell suspended): the next draw starts there.
  void restart();

 private:
  std::string redraw(const InputView& view, std::size_t width);
  // Notes the state at the end of the buffer just drawn, from which typed
  // characters can be shown alone.
  void track(const InputView& view, std::size_t width);
  std::optional<std::string> append(std::string_view buffer, std::size_t appended);
  void note_hint(std::string_view hint);

  const ShellHelper& helper_;
  const bool highlight_;
  std::size_t cursor_row_ = 0;  // the row the cursor was left on
  // While the screen shows the buffer whole, the cursor at its end:
  bool tracking_ = false;
  std::size_t hint_size_ = 0;  // of the hint after it
  std::string hint_head_;      // the hint's first character
  std::size_t width_ = 0;
  ScreenPosition end_;  // where the buffer ends, as laid out
  HighlightScan scan_;
  std::size_t word_start_ = 0;  // of the word the buffer ends in, if it does
  ScreenPosition word_at_;
  bool word_keyword_ = false;
};

class LineEditor {
 public:
  enum class Status : std::uint8_t { Line, Refused, Interrupted, End, Failed };
  struct Read {
    Status status = Status::End;
    std::string text;  // the input (also when refused), or the error's message
  };

  explicit LineEditor(const std::deque<std::string>& history);

  void set_helper(std::unique_ptr<ShellHelper> helper) { helper_ = std::move(helper); }
  ShellHelper& helper() { return *helper_; }

  // `initial`: the input to go on editing (one that was refused); plain
  // lines cannot be edited, so without raw mode it is dropped.
  Read read(std::string_view prompt, std::string initial = {});

 private:
  Read read_plain(std::string_view prompt);
  Read read_raw(std::string_view prompt, std::string initial);

  const std::deque<std::string>& history_;
  std::unique_ptr<ShellHelper> helper_ = std::make_unique<ShellHelper>();
};

}  // namespace roz::cli
