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

}  // namespace
}  // namespace roz::cli
