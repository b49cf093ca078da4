// The line editor without a terminal: key decoding, the editing keys, the
// completion cycle, history moves and search, and where the input lands on
// the screen.
#include "cli/line_editor.h"

#include <gtest/gtest.h>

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
    if (auto key = decoder.feed(static_cast<std::uint8_t>(c))) keys.push_back(*key);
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
      {"\xff" "a", {{KeyCode::Unknown, {}}, {KeyCode::Char, "a"}}},
      {"\xc3" "a", {{KeyCode::Unknown, {}}}},  // a broken sequence swallows the byte that broke it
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
}

}  // namespace
}  // namespace roz::cli
