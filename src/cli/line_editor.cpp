#include "cli/line_editor.h"

#include <poll.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/edit_session.h"
#include "cli/text_position.h"
#include "cli/terminal.h"
#include "sql/types/utf8.h"

namespace roz::cli {
namespace {

// How long an ESC waits for the rest of a key before it counts alone.
constexpr int kEscapeWaitMs = 50;

std::size_t char_width(UChar32 c) {
  if (c < 0) return 1;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

// Lays the character `c` (U+FFFD for a byte that begins none) out after
// `at`, moving `at` past it; where it landed.
ScreenPosition place(ScreenPosition& at, UChar32 c, std::size_t width) {
  if (c == '\n') {
    const ScreenPosition landed = at;
    ++at.row;
    at.column = 0;
    return landed;
  }
  const std::size_t w = char_width(c);
  if (w > 0 && at.column + w > width) {
    ++at.row;
    at.column = 0;
  }
  const ScreenPosition landed = at;
  at.column += w;
  return landed;
}

// Steps over the characters of `text` as `displayable` shows them.
void advance(ScreenPosition& at, std::string_view text, std::size_t width) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sql::utf8_sequence_length(text, i);
    UChar32 c = 0xFFFD;
    if (n == 0) {
      ++i;
    } else {
      auto at_byte = static_cast<std::int32_t>(i);
      U8_NEXT(bytes, at_byte, static_cast<std::int32_t>(i + n), c);
      i += n;
    }
    place(at, c, width);
  }
}

// A position just past the last column is the start of the next row.
ScreenPosition normalized(ScreenPosition at, std::size_t width) {
  if (at.column >= width) return {at.row + 1, 0};
  return at;
}

std::string cursor_up(std::size_t rows) { return rows == 0 ? "" : "\x1b[" + std::to_string(rows) + "A"; }
std::string cursor_right(std::size_t columns) {
  return columns == 0 ? "" : "\x1b[" + std::to_string(columns) + "C";
}

bool unsupported_terminal() {
  const char* term = std::getenv("TERM");
  if (term == nullptr) return false;
  const std::string_view name(term);
  return name == "dumb" || name == "cons25" || name == "emacs";
}

enum class ByteRead : std::uint8_t { Byte, Timeout, Interrupted, End, Failed };

ByteRead read_byte(std::uint8_t& byte, int timeout_ms, int& error) {
  if (timeout_ms >= 0) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready == 0) return ByteRead::Timeout;
    if (ready < 0) {
      if (errno == EINTR) return ByteRead::Interrupted;
      error = errno;
      return ByteRead::Failed;
    }
  }
  const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
  if (n == 1) return ByteRead::Byte;
  if (n == 0) return ByteRead::End;
  if (errno == EINTR) return ByteRead::Interrupted;
  error = errno;
  return ByteRead::Failed;
}

}  // namespace

InputLayout layout_input(std::string_view prompt, std::string_view buffer, std::size_t cursor, std::string_view hint,
                         std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  ScreenPosition at;
  advance(at, prompt, width);
  advance(at, buffer.substr(0, cursor), width);
  const ScreenPosition cursor_at = normalized(at, width);
  advance(at, buffer.substr(cursor), width);
  advance(at, hint, width);
  const ScreenPosition end = normalized(at, width);
  return {end.row, end.column, cursor_at.row, cursor_at.column, at.column >= width};
}

std::string displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sql::utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string redraw_bytes(std::string_view prompt, std::string_view shown, std::string_view hint,
                         const InputLayout& layout, std::size_t previous_cursor_row) {
  std::string out = cursor_up(previous_cursor_row);
  out += "\r\x1b[J";
  out += prompt;
  out += shown;
  out += hint;
  if (layout.wrap_pending) out += "\r\n";
  out += cursor_up(layout.end_row - layout.cursor_row);
  out += '\r';
  out += cursor_right(layout.cursor_column);
  return out;
}

std::string InputScreen::draw(const InputView& view, std::size_t appended, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  if (tracking_ && appended > 0 && appended <= view.buffer.size() && width == width_ && !view.searching &&
      view.cursor == view.buffer.size()) {
    // A hint shown stays right when the character typed was its first and
    // the rest is the new hint: the character takes its place.
    const std::string_view typed = view.buffer.substr(view.buffer.size() - appended);
    const bool hint_kept = hint_size_ == 0 ? view.hint.empty()
                                           : view.hint.size() + appended == hint_size_ && typed == hint_head_;
    if (hint_kept) {
      if (auto bytes = append(view.buffer, appended)) {
        note_hint(view.hint);
        return std::move(*bytes);
      }
    }
  }
  return redraw(view, width);
}

std::string InputScreen::settle(const InputView& view, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  if (tracking_ && hint_size_ == 0 && width == width_) return {};
  return redraw({view.prompt, view.buffer, view.buffer.size(), {}, view.searching}, width);
}

void InputScreen::restart() {
  cursor_row_ = 0;
  tracking_ = false;
}

std::string InputScreen::redraw(const InputView& view, std::size_t width) {
  const bool highlighted = highlight_ && !view.searching;
  const std::string shown = highlighted ? helper_.highlight_sql(view.buffer) : std::string(view.buffer);
  const InputLayout layout = layout_input(view.prompt, view.buffer, view.cursor, view.hint, width);
  std::string out =
      redraw_bytes(displayable(view.prompt), displayable(shown), displayable(view.hint), layout, cursor_row_);
  cursor_row_ = layout.cursor_row;
  tracking_ = false;
  if (!view.searching && view.cursor == view.buffer.size()) track(view, width);
  return out;
}

void InputScreen::note_hint(std::string_view hint) {
  hint_size_ = hint.size();
  hint_head_ = hint.substr(0, character_length(hint, 0));
}

void InputScreen::track(const InputView& view, std::size_t width) {
  // Bytes that begin no character are shown one U+FFFD each but scanned
  // otherwise: such an input is always drawn whole.
  if (!sql::is_valid_utf8(view.buffer) || !sql::is_valid_utf8(view.hint)) return;
  note_hint(view.hint);
  width_ = width;
  end_ = {};
  advance(end_, view.prompt, width);
  scan_ = {};
  HighlightToken last = HighlightToken::Plain;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.buffer.data());
  const auto size = static_cast<std::int32_t>(view.buffer.size());
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    const ScreenPosition landed = place(end_, c, width);
    const HighlightScan::Step step = scan_.feed(c);
    if (step.begins && step.token == HighlightToken::Word) {
      word_start_ = static_cast<std::size_t>(at);
      word_at_ = landed;
    }
    last = step.token;
  }
  word_keyword_ = last == HighlightToken::Word && is_sql_keyword(view.buffer.substr(word_start_));
  tracking_ = true;
}

std::optional<std::string> InputScreen::append(std::string_view buffer, std::size_t appended) {
  const std::size_t from = buffer.size() - appended;
  const std::string_view text = buffer.substr(from);
  if (sql::utf8_sequence_length(text, 0) != text.size()) return std::nullopt;
  UChar32 c = 0;
  std::int32_t i = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  const std::size_t w = char_width(c);
  if (w == 0 && c != '\n') return std::nullopt;  // a mark that joins the character before it
  const HighlightScan::Step step = scan_.feed(c);
  const ScreenPosition was = end_;
  const ScreenPosition landed = place(end_, c, width_);
  std::string out;
  // A row filled to its last column has the cursor at the next row's start
  // already.
  if (c == '\n') {
    if (was.column < width_) out += '\n';
    cursor_row_ = end_.row;
    return out;
  }
  bool keyword = false;
  if (step.token == HighlightToken::Word) {
    if (step.begins) {
      word_start_ = from;
      word_at_ = landed;
      word_keyword_ = false;
    }
    keyword = is_sql_keyword(buffer.substr(word_start_));
  }
  if (highlight_ && step.token == HighlightToken::Word && keyword != word_keyword_) {
    // The word changes its style: written again from its start. The
    // terminal wraps what is written as it wrapped the whole input (a wide
    // character with no room left on a row starts the next).
    const ScreenPosition cursor = normalized(was, width_);
    if (cursor.row > word_at_.row) {
      out += cursor_up(cursor.row - word_at_.row);
      out += '\r';
      out += cursor_right(word_at_.column);
    } else if (cursor.column > word_at_.column) {
      out += "\x1b[" + std::to_string(cursor.column - word_at_.column) + "D";
    }
    append_styled(out, HighlightToken::Word, keyword, buffer.substr(word_start_));
  } else {
    append_styled(out, highlight_ ? step.token : HighlightToken::Plain, keyword, text);
  }
  word_keyword_ = keyword;
  // As a redraw leaves a full row (where a hint goes on, it is in place).
  if (end_.column >= width_) out += "\r\n";
  cursor_row_ = normalized(end_, width_).row;
  return out;
}

LineEditor::LineEditor(const std::deque<std::string>& history) : history_(history) {}

LineEditor::Read LineEditor::read(std::string_view prompt, std::string initial) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (unsupported_terminal()) return read_plain(prompt);
  return read_raw(prompt, std::move(initial));
}

LineEditor::Read LineEditor::read_plain(std::string_view prompt) {
  write_terminal(prompt);
  std::string text;
  std::string line;
  for (;;) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && std::ferror(stdin) != 0) {
      const int error = errno;
      std::clearerr(stdin);
      return {Status::Failed, std::strerror(error)};
    }
    if (c == EOF) {
      // A pending text without its end is dropped with the input.
      std::clearerr(stdin);
      return {Status::End, {}};
    }
    text += line;
    if (helper_->input_complete(text)) {
      return {sql::is_valid_utf8(text) ? Status::Line : Status::Refused, std::move(text)};
    }
    text += '\n';
  }
}

LineEditor::Read LineEditor::read_raw(std::string_view prompt, std::string initial) {
  RawMode raw;
  if (!raw.enter()) return read_plain(prompt);
  const bool colour = stdout_is_terminal();
  EditSession session(*helper_, history_);
  session.start_from(std::move(initial));
  KeyDecoder decoder;
  InputScreen screen(*helper_, colour);
  std::string search_prompt;

  const auto view = [&]() -> InputView {
    const auto& query = session.search_query();
    if (query) {
      search_prompt = std::string(session.search_failed() ? "(failed reverse-i-search)`" : "(reverse-i-search)`") +
                      *query + "': ";
    }
    const std::string_view hint = session.hint() ? std::string_view(*session.hint()) : std::string_view();
    return {query ? std::string_view(search_prompt) : prompt, session.buffer(), session.cursor(), hint,
            query.has_value()};
  };
  const auto draw = [&](bool final, std::size_t appended = 0) {
    write_terminal(final ? screen.settle(view(), terminal_width()) : screen.draw(view(), appended, terminal_width()));
  };

  draw(false);
  for (;;) {
    std::uint8_t byte = 0;
    int error = 0;
    const ByteRead got = read_byte(byte, decoder.pending() ? kEscapeWaitMs : -1, error);
    std::vector<Key> keys;
    switch (got) {
      case ByteRead::Byte:
        keys = decoder.feed(byte);
        break;
      case ByteRead::Timeout:
        if (auto key = decoder.flush()) keys.push_back(std::move(*key));
        break;
      case ByteRead::Interrupted:
        if (raw.left_by_signal()) {
          raw.leave();
          if (!raw.enter()) return {Status::Failed, "the terminal left raw mode"};
        }
        if (raw.take_interrupt()) keys.push_back(Key{KeyCode::Interrupt, {}});
        break;
      case ByteRead::End:
        draw(true);
        write_terminal("\r\n");
        return {Status::End, {}};
      case ByteRead::Failed:
        draw(true);
        write_terminal("\r\n");
        return {Status::Failed, std::strerror(error)};
    }
    for (const Key& key : keys) {
      const EditSession::Step step = session.handle(key);
      if (step.bell) write_terminal("\a");
      if (step.clear_screen) {
        write_terminal("\x1b[H\x1b[2J");
        screen.restart();
      }
      if (step.suspend) {
        draw(true);
        write_terminal("\r\n");
        screen.restart();
        raw.suspend();
      }
      switch (step.outcome) {
        case EditSession::Outcome::Editing:
          draw(false, step.appended);
          break;
        case EditSession::Outcome::Accepted:
          draw(true);
          write_terminal("\r\n");
          return {Status::Line, session.buffer()};
        case EditSession::Outcome::Refused:
          draw(true);
          write_terminal("\r\n");
          return {Status::Refused, session.buffer()};
        case EditSession::Outcome::Interrupted:
          draw(true);
          write_terminal("^C\r\n");
          return {Status::Interrupted, {}};
        case EditSession::Outcome::EndOfInput:
          draw(true);
          write_terminal("\r\n");
          return {Status::End, {}};
      }
    }
  }
}

}  // namespace roz::cli
