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

struct Position {
  std::size_t row = 0;
  std::size_t column = 0;
};

// Steps over the characters of `text` as `displayable` shows them.
void advance(Position& at, std::string_view text, std::size_t width) {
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
    if (c == '\n') {
      ++at.row;
      at.column = 0;
      continue;
    }
    const std::size_t w = char_width(c);
    if (w > 0 && at.column + w > width) {
      ++at.row;
      at.column = 0;
    }
    at.column += w;
  }
}

// A position just past the last column is the start of the next row.
Position normalized(Position at, std::size_t width) {
  if (at.column >= width) return {at.row + 1, 0};
  return at;
}

std::string cursor_up(std::size_t rows) { return rows == 0 ? "" : "\x1b[" + std::to_string(rows) + "A"; }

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
  Position at;
  advance(at, prompt, width);
  advance(at, buffer.substr(0, cursor), width);
  const Position cursor_at = normalized(at, width);
  advance(at, buffer.substr(cursor), width);
  advance(at, hint, width);
  const Position end = normalized(at, width);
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
  if (layout.cursor_column > 0) out += "\x1b[" + std::to_string(layout.cursor_column) + "C";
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
  std::size_t cursor_row = 0;

  const auto draw = [&](bool final) {
    std::string shown_prompt(prompt);
    std::string shown;
    if (const auto& query = session.search_query()) {
      shown_prompt = std::string(session.search_failed() ? "(failed reverse-i-search)`" : "(reverse-i-search)`") +
                     *query + "': ";
      shown = session.buffer();
    } else {
      shown = colour ? helper_->highlight_sql(session.buffer()) : session.buffer();
    }
    const std::string hint = final || !session.hint() ? "" : *session.hint();
    const std::size_t cursor = final ? session.buffer().size() : session.cursor();
    const InputLayout layout = layout_input(shown_prompt, session.buffer(), cursor, hint, terminal_width());
    write_terminal(
        redraw_bytes(displayable(shown_prompt), displayable(shown), displayable(hint), layout, cursor_row));
    cursor_row = layout.cursor_row;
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
        cursor_row = 0;
      }
      if (step.suspend) {
        draw(true);
        write_terminal("\r\n");
        cursor_row = 0;
        raw.suspend();
      }
      switch (step.outcome) {
        case EditSession::Outcome::Editing:
          draw(false);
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
