// The line editor without a terminal: key decoding, the editing keys, the
// completion cycle, history moves and search, and where the input lands on
// the screen.
#include "cli/line_editor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cli/edit_session.h"
#include "cli/keys.h"

namespace roz::cli {
namespace {

std::vector<Key> decode(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  for (char c : bytes) {
    for (Key& key : decoder.feed(static_cast<std::uint8_t>(c))) keys.push_back(std::move(key));
  }
  if (auto key = decoder.flush()) keys.push_back(*key);
  return keys;
}

TEST(KeyDecoder, BytesToKeys) {
  const struct {
    std::string bytes;
    std::vector<Key> keys;
  } cases[] = {
      {"a\u00e9\u20ac", {{KeyCode::Char, "a"}, {KeyCode::Char, "\u00e9"}, {KeyCode::Char, "\u20ac"}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{KeyCode::Up, {}}, {KeyCode::Down, {}}, {KeyCode::Right, {}}, {KeyCode::Left, {}}}},
      {"\x1b[H\x1bOF\x1b[1~\x1b[4~\x1b[3~", {{KeyCode::Home, {}}, {KeyCode::End, {}}, {KeyCode::Home, {}},
                                           {KeyCode::End, {}}, {KeyCode::Delete, {}}}},
      {"\x1b[1;5C\x1b" "b", {{KeyCode::WordRight, {}}, {KeyCode::WordLeft, {}}}},
      {"\x03\x04\x09\x0d\x7f\x12\x1a", {{KeyCode::Interrupt, {}}, {KeyCode::EndOfInput, {}}, {KeyCode::Tab, {}},
                                        {KeyCode::Enter, {}}, {KeyCode::Backspace, {}}, {KeyCode::Search, {}},
                                        {KeyCode::Suspend, {}}}},
      {"\x1b", {{KeyCode::Escape, {}}}},
      {"\x1b[200~", {{KeyCode::Unknown, {}}}},
      // Bytes that are not UTF-8 are typed text as they came; a byte that
      // cuts a character short is a key of its own, never swallowed.
      {"\xff" "a", {{KeyCode::Char, "\xff"}, {KeyCode::Char, "a"}}},
      {"\xc3" "a", {{KeyCode::Char, "\xc3"}, {KeyCode::Char, "a"}}},
      {"f\xe9');", {{KeyCode::Char, "f"}, {KeyCode::Char, "\xe9"}, {KeyCode::Char, "'"}, {KeyCode::Char, ")"},
                     {KeyCode::Char, ";"}}},
      {"\xe2\x82\r", {{KeyCode::Char, "\xe2\x82"}, {KeyCode::Enter, {}}}},
      {"\xe2\x82\x1b[D", {{KeyCode::Char, "\xe2\x82"}, {KeyCode::Left, {}}}},
      {"\xe9", {{KeyCode::Char, "\xe9"}}},  // cut short by the end of the wait
      {"\x80\xc0\xf5", {{KeyCode::Char, "\x80"}, {KeyCode::Char, "\xc0"}, {KeyCode::Char, "\xf5"}}},
      // Alt with a character: one key, nothing bound to it, no stray bytes.
      {"\x1b\u00e9x", {{KeyCode::Unknown, {}}, {KeyCode::Char, "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << c.bytes;
}

struct Editing {
  ShellHelper helper;
  std::deque<std::string> history;
  std::unique_ptr<EditSession> session;

  explicit Editing(std::deque<std::string> entries = {}) : history(std::move(entries)) {
    session = std::make_unique<EditSession>(helper, history);
  }
  // Feeds the keys the bytes decode to; the last step.
  EditSession::Step type(std::string_view bytes) {
    EditSession::Step step;
    for (const Key& key : decode(bytes)) step = session->handle(key);
    return step;
  }
  std::string shown() const {
    std::string text = session->buffer();
    text.insert(session->cursor(), "|");
    return text;
  }
};

TEST(EditSession, EditingKeys) {
  const struct {
    const char* bytes;
    const char* shown;  // the buffer with "|" at the cursor
  } cases[] = {
      {"abc\x1b[D\x1b[DX", "aX|bc"},
      {"abc\x01Z\x05!", "Zabc!|"},
      {"ab\u00e9\x7f\x7f", "a|"},
      {"abc\x01\x1b[3~", "|bc"},
      {"abc\x1b[D\x04", "ab|"},
      {"select name\x17", "select |"},
      {"abcdef\x1b[D\x1b[D\x0b", "abcd|"},
      {"abc\x1b[Ddef\x15", "|c"},
      {"one two\x1b" "b\x1b" "bX", "X|one two"},
      {"select 1\r", "select 1\n|"},          // incomplete: a new line of the same input
      {"select 1\r2\x1b[A\x1b[C", "se|lect 1\n2"},  // up moves within the input first
      {"\x1b[A\x7f", "|"},
  };
  for (const auto& c : cases) {
    Editing e;
    e.type(c.bytes);
    EXPECT_EQ(e.shown(), c.shown) << c.bytes;
  }
}

TEST(EditSession, OutcomesOfEnterInterruptAndEnd) {
  Editing e;
  EXPECT_EQ(e.type("\x04").outcome, EditSession::Outcome::EndOfInput);
  EXPECT_EQ(e.type("select 1;\r").outcome, EditSession::Outcome::Accepted);
  EXPECT_EQ(e.session->buffer(), "select 1;");
  Editing dot;
  EXPECT_EQ(dot.type(".tables\r").outcome, EditSession::Outcome::Accepted);
  Editing blank;
  EXPECT_EQ(blank.type("\r").outcome, EditSession::Outcome::Accepted);
  Editing interrupted;
  EXPECT_EQ(interrupted.type("select 1\rfrom\x03").outcome, EditSession::Outcome::Interrupted);
  Editing multi;
  EXPECT_EQ(multi.type("select 'a\rb';\r").outcome, EditSession::Outcome::Accepted);
  EXPECT_EQ(multi.session->buffer(), "select 'a\nb';");
  EXPECT_TRUE(Editing().type("\x7f").bell);
}

// Bytes that are not UTF-8 stay in the input as typed, one character each
// for the cursor, and a complete input holding them is refused, not
// handed over; handed back, it is the same input to go on editing.
TEST(EditSession, BytesThatAreNotUtf8AreKeptAndRefused) {
  const struct {
    const char* bytes;
    const char* shown;
  } cases[] = {
      {"a\xe9" "b\x1b[D\x7f", "a|b"},             // the bad byte goes alone
      {"a\u00e9b\x1b[D\x7f", "a|b"},              // a whole character goes whole
      {"\xe2\x82x\x1b[D\x1b[D\x1b[D", "|\xe2\x82x"},  // a cut-short character is two bytes, two steps
      {"x\xff\x1b[D\x1b[3~", "x|"},
  };
  for (const auto& c : cases) {
    Editing e;
    e.type(c.bytes);
    EXPECT_EQ(e.shown(), c.shown) << c.bytes;
  }
  for (const char* line : {"INSERT INTO v VALUES (1, 'bad\xff');", "INSERT INTO v VALUES (1, 'caf\xe9');"}) {
    const std::string typed = line;
    Editing e;
    EXPECT_EQ(e.type(typed + "\r").outcome, EditSession::Outcome::Refused) << typed;
    EXPECT_EQ(e.session->buffer(), typed);
    Editing again;
    again.session->start_from(e.session->buffer());
    EXPECT_EQ(again.shown(), typed + "|");
    EXPECT_EQ(again.type("\r").outcome, EditSession::Outcome::Refused);
    EXPECT_EQ(again.type("\x1b[D\x1b[D\x1b[D\x7f\u00e9\r").outcome, EditSession::Outcome::Accepted);
    EXPECT_EQ(again.session->buffer(), typed.substr(0, typed.size() - 4) + "\u00e9');");
  }
  Editing open;  // not complete yet: Enter starts a new line as for any input
  EXPECT_EQ(open.type("SELECT '\xff\r").outcome, EditSession::Outcome::Editing);
  EXPECT_EQ(open.shown(), "SELECT '\xff\n|");
}

TEST(EditSession, CircularCompletion) {
  Editing e;
  EXPECT_TRUE(e.type("\t").bell);  // nothing before the cursor
  e.type("in");
  const char* expected[] = {"insert|", "into|", "index|", "integer|", "in|", "inner|"};
  for (const char* shown : expected) {
    EXPECT_FALSE(e.type("\t").bell);
    EXPECT_EQ(e.shown(), shown);
  }
  EXPECT_TRUE(e.type("\t").bell);  // past the last: the typed text again
  EXPECT_EQ(e.shown(), "in|");
  e.type("\t");
  EXPECT_EQ(e.shown(), "insert|");
  e.type("\x1b");  // Escape puts the typed text back
  EXPECT_EQ(e.shown(), "in|");
  e.type("\t\t x");  // any other key keeps the candidate, then acts
  EXPECT_EQ(e.shown(), "into x|");

  Editing middle;
  middle.type("sel 1\x01\x1b[C\x1b[C\x1b[C\t");
  EXPECT_EQ(middle.shown(), "select| 1");
  Editing none;
  EXPECT_TRUE(none.type("zzz\t").bell);
  EXPECT_EQ(none.shown(), "zzz|");
}

TEST(EditSession, HistoryMovesHintsAndSearch) {
  Editing e({"select a from users;", "select b;", ".tables"});
  e.type("sel");
  EXPECT_EQ(e.session->hint(), "ect b;");
  e.type("\x1b[C");  // Right at the end takes the hint
  EXPECT_EQ(e.shown(), "select b;|");
  EXPECT_EQ(e.session->hint(), std::nullopt);

  Editing moves({"first;", "second;"});
  moves.type("draft\x1b[A");
  EXPECT_EQ(moves.shown(), "second;|");
  moves.type("\x1b[A");
  EXPECT_EQ(moves.shown(), "first;|");
  EXPECT_TRUE(moves.type("\x1b[A").bell);
  moves.type("\x1b[B\x1b[B");
  EXPECT_EQ(moves.shown(), "draft|");
  EXPECT_TRUE(moves.type("\x1b[B").bell);

  Editing search({"select a from users;", "select b;", ".tables"});
  search.type("x\x12" "sel");
  EXPECT_EQ(search.session->search_query(), "sel");
  EXPECT_EQ(search.session->buffer(), "select b;");
  search.type("\x12");  // older
  EXPECT_EQ(search.session->buffer(), "select a from users;");
  EXPECT_TRUE(search.type("\x12").bell);
  EXPECT_EQ(search.session->buffer(), "select a from users;");
  EXPECT_EQ(search.type("\r").outcome, EditSession::Outcome::Accepted);
  EXPECT_EQ(search.session->buffer(), "select a from users;");

  Editing cancelled({"select b;"});
  cancelled.type("x\x12zz\x1b");
  EXPECT_EQ(cancelled.session->search_query(), std::nullopt);
  EXPECT_EQ(cancelled.shown(), "x|");
}

TEST(LineEditorLayout, RowsColumnsAndRedraw) {
  const struct {
    std::string prompt, buffer;
    std::size_t cursor;
    std::string hint;
    std::size_t width;
    InputLayout layout;
  } cases[] = {
      {"> ", "abc", 1, "", 80, {0, 5, 0, 3, false}},
      {"> ", "abc", 3, "def", 80, {0, 8, 0, 5, false}},
      {"> ", "abcdefgh", 8, "", 10, {1, 0, 1, 0, true}},  // ends on the last column
      {"> ", "abcdefghi", 9, "", 10, {1, 1, 1, 1, false}},
      {"> ", "ab\ncd", 5, "", 80, {1, 2, 1, 2, false}},
      {"> ", "\u4e2d\u6587x", 6, "", 80, {0, 7, 0, 6, false}},  // wide characters take two columns
      {"> ", "abcdefg\u4e2d", 10, "", 10, {1, 2, 1, 2, false}},  // too wide for the row's last column
      {"> ", "e\u0301", 3, "", 80, {0, 3, 0, 3, false}},           // a combining mark takes none
      // A byte that begins no character takes one column, as U+FFFD shows it.
      {"> ", "a\xe9\xa9" "b", 4, "", 80, {0, 6, 0, 6, false}},
      {"> ", "\xff\xff", 1, "", 80, {0, 4, 0, 3, false}},
  };
  for (const auto& c : cases) {
    const InputLayout got = layout_input(c.prompt, c.buffer, c.cursor, c.hint, c.width);
    EXPECT_EQ(std::tie(got.end_row, got.end_column, got.cursor_row, got.cursor_column, got.wrap_pending),
              std::tie(c.layout.end_row, c.layout.end_column, c.layout.cursor_row, c.layout.cursor_column,
                       c.layout.wrap_pending))
        << c.buffer;
  }
  const InputLayout two_rows = layout_input("> ", "ab\ncd", 1, "", 80);
  EXPECT_EQ(redraw_bytes("> ", "ab\ncd", "", two_rows, 2), "\x1b[2A\r\x1b[J> ab\ncd\x1b[1A\r\x1b[3C");
  const InputLayout wrapped = layout_input("> ", "abcdefgh", 8, "", 10);
  EXPECT_EQ(redraw_bytes("> ", "abcdefgh", "", wrapped, 0), "\r\x1b[J> abcdefgh\r\n\r");
  // What reaches the terminal is UTF-8, a replacement for each bad byte.
  EXPECT_EQ(displayable("'caf\xe9'\xe2\x82x\u00e9"), "'caf\ufffd'\ufffd\ufffdx\u00e9");
}

// A terminal as far as the editor drives it: characters wrapped at the
// width (one written on the last column leaves the cursor there until the
// next arrives; a wide one with no room starts the next row), CR, LF (with
// the carriage return that output processing adds), the cursor moved up,
// right and left, erasing to the end of the screen, bold and colours.
class Terminal {
 public:
  explicit Terminal(std::size_t width) : width_(width) {}

  void feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const char b = bytes[i];
      if (b == '\x1b') {
        std::size_t end = i + 2;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) ++end;
        control(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end + 1;
      } else if (b == '\r' || b == '\n') {
        if (b == '\n') ++row_;
        column_ = 0;
        pending_ = false;
        ++i;
      } else if (b == '\a') {
        ++i;
      } else {
        const auto lead = static_cast<unsigned char>(b);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        put(bytes.substr(i, n));
        i += n;
      }
    }
  }

  // Each row from the prompt's, with the attributes where they change,
  // then the cursor.
  std::string picture() const {
    std::string out;
    for (const auto& row : rows_) {
      int colour = 39;
      bool bold = false;
      for (const Cell& cell : row) {
        if (cell.colour != colour || cell.bold != bold) {
          colour = cell.colour;
          bold = cell.bold;
          out += "{" + std::to_string(colour) + (bold ? "b}" : "}");
        }
        out += cell.text.empty() ? " " : cell.text;
      }
      out += "|\n";
    }
    return out + "@" + std::to_string(row_) + "," + std::to_string(column_) + (pending_ ? "+" : "");
  }

 private:
  struct Cell {
    std::string text;
    int colour = 39;
    bool bold = false;
  };

  void control(std::string_view parameters, char final) {
    const std::size_t n = parameters.empty() ? 1 : std::stoul(std::string(parameters));
    if (final != 'm') pending_ = false;  // a move ends a pending wrap, a style does not
    switch (final) {
      case 'A': row_ -= n; break;
      case 'C': column_ = std::min(column_ + n, width_ - 1); break;
      case 'D': column_ -= n; break;
      case 'J':
        if (row_ < rows_.size()) {
          rows_.resize(row_ + 1);
          if (rows_[row_].size() > column_) rows_[row_].resize(column_);
        }
        break;
      case 'm':
        if (n == 0) {
          colour_ = 39;
          bold_ = false;
        } else if (n == 1) {
          bold_ = true;
        } else {
          colour_ = static_cast<int>(n);
        }
        break;
      default: ADD_FAILURE() << "unexpected control " << final;
    }
  }

  void put(std::string_view text) {
    if (text == "\u0301") {  // joins the character before it
      rows_[row_][pending_ ? column_ : column_ - 1].text += text;
      return;
    }
    const std::size_t width = text == "\u4e2d" || text == "\u6587" ? 2 : 1;
    if (pending_) {
      ++row_;
      column_ = 0;
      pending_ = false;
    }
    if (column_ + width > width_) {
      ++row_;
      column_ = 0;
    }
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    auto& row = rows_[row_];
    if (row.size() < column_ + width) row.resize(column_ + width);
    row[column_] = {std::string(text), colour_, bold_};
    if (width == 2) row[column_ + 1] = {"", colour_, bold_};
    column_ += width;
    if (column_ >= width_) {
      column_ = width_ - 1;
      pending_ = true;
    }
  }

  std::size_t width_;
  std::vector<std::vector<Cell>> rows_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool pending_ = false;
  int colour_ = 39;
  bool bold_ = false;
};

InputView view_of(const EditSession& session) {
  const std::string_view hint = session.hint() ? std::string_view(*session.hint()) : std::string_view();
  return {"> ", session.buffer(), session.cursor(), hint, false};
}

// After every key the screen that the editor's output leaves (mostly the
// typed characters alone) is the one a whole redraw of the same input
// makes: same characters, styles, rows and cursor.
TEST(InputScreen, TypingShowsWhatARedrawShows) {
  const struct {
    std::string keys;
    std::size_t width;
    bool highlight = true;
  } cases[] = {
      {"SELECT 'a b' AS x, 3.14 FROM t WHERE y IN (1,2) AND selected OR _if;", 80},
      {"SELECT 'a b' AS x, 3.14 FROM t WHERE y IN (1,2) AND selected OR _if;", 7},  // words across rows
      {"select 1 from t", 80, false},
      {".tables x", 80},
      {"x\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d 1", 9},  // wide characters at the last column
      {"abcd\rselect\r\rfrom 'it''s\rdone", 6},  // a line end right after a full row
      {"se\u0301lect", 80},                                // a mark that joins the character before it
      {"selet\x1b[Dc\x1b[C from x", 80},               // typed in the middle, then at the end again
      {"sel\tx\tn", 80},                                // completion, then typing on
      {"selected 1;", 7},                                // the hint followed to its end
      {"select 2", 9},                                    // and left
  };
  for (const auto& c : cases) {
    Editing e({"selected 1;"});
    InputScreen screen(e.helper, c.highlight);
    Terminal terminal(c.width);
    terminal.feed(screen.draw(view_of(*e.session), 0, c.width));
    std::string typed;
    for (const Key& key : decode(c.keys)) {
      typed += key.text;
      const EditSession::Step step = e.session->handle(key);
      terminal.feed(screen.draw(view_of(*e.session), step.appended, c.width));
      InputScreen fresh(e.helper, c.highlight);
      Terminal redrawn(c.width);
      redrawn.feed(fresh.draw(view_of(*e.session), 0, c.width));
      ASSERT_EQ(terminal.picture(), redrawn.picture()) << c.keys << " after " << typed << " at width " << c.width;
    }
    // Handed over as it stands: nothing to draw again.
    const InputView handed{"> ", e.session->buffer(), e.session->buffer().size(), {}, false};
    terminal.feed(screen.settle(handed, c.width));
    InputScreen fresh(e.helper, c.highlight);
    Terminal redrawn(c.width);
    redrawn.feed(fresh.draw(handed, 0, c.width));
    EXPECT_EQ(terminal.picture(), redrawn.picture()) << c.keys;
  }
}

// What typing a long line writes grows with its length.
TEST(InputScreen, TypingALongLineWritesInProportionToIt) {
  std::string line;
  while (line.size() < 4000) line += "SELECT 'x y', 12.5 AS total FROM orders WHERE id IN (1, 2) AND ";
  Editing e;
  InputScreen screen(e.helper, true);
  std::size_t written = screen.draw(view_of(*e.session), 0, 80).size();
  for (const Key& key : decode(line)) {
    const EditSession::Step step = e.session->handle(key);
    written += screen.draw(view_of(*e.session), step.appended, 80).size();
  }
  EXPECT_LT(written, 24 * line.size());
  EXPECT_EQ(screen.settle(view_of(*e.session), 80), "");
}

}  // namespace
}  // namespace roz::cli
