// LineEditor: reads one input at the interactive prompt. On a terminal it
// edits in raw mode (EditSession for the keys, a redraw of the whole input
// after every key, highlighted while standard output is a terminal, with
// the history hint after it); on a terminal type it cannot drive ("dumb",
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
#include <string>
#include <string_view>

#include "cli/helper.h"

namespace roz::cli {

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
