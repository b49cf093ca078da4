// EditSession: the editing of one input at the prompt, without any
// terminal — the buffer (possibly several lines), the cursor, the place in
// the history, the completion cycle, the history search and the hint. The
// terminal driver feeds it keys and draws what it holds after each one.
//
// Invariants: the cursor is a byte offset at a character boundary of the
// buffer; while a completion cycle runs, the buffer is the typed text with
// the current candidate (or, between cycles, the typed text itself) in
// place of the word. Completion is circular: each Tab shows the next
// candidate, after the last the typed text comes back with the bell, Escape
// puts the typed text back, any other key keeps the candidate and then acts.
// Enter hands the buffer over only when the helper finds it complete, else
// it starts a new line of the same input; a complete input that holds a
// byte beginning no UTF-8 character is refused instead, as it stands.
// Such a byte is one character of its own for the cursor and the screen.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "cli/helper.h"
#include "cli/keys.h"

namespace roz::cli {

class EditSession {
 public:
  enum class Outcome : std::uint8_t { Editing, Accepted, Refused, Interrupted, EndOfInput };

  // What one key did, beyond changing the buffer.
  struct Step {
    Outcome outcome = Outcome::Editing;
    bool bell = false;
    bool clear_screen = false;
    bool suspend = false;
    // Bytes the key added at the end of the buffer, when that is all it
    // changed (the screen can then show them alone); 0 otherwise.
    std::size_t appended = 0;
  };

  EditSession(const ShellHelper& helper, const std::deque<std::string>& history);

  // Starts from `text` (an input handed back) with the cursor at its end.
  void start_from(std::string text);

  Step handle(const Key& key);

  const std::string& buffer() const { return buffer_; }
  std::size_t cursor() const { return cursor_; }
  // The hint shown after the buffer; none while searching.
  const std::optional<std::string>& hint() const { return hint_; }
  // While a history search runs: its query, and whether an entry matched.
  const std::optional<std::string>& search_query() const { return search_; }
  bool search_failed() const { return search_failed_; }
  std::size_t history_position() const { return position_; }

 private:
  struct Cycle {
    Completion completion;
    std::string typed;
    std::size_t typed_cursor = 0;
    std::size_t index = 0;  // candidates.size(): the typed text is shown
  };

  Step edit(const Key& key);
  Step complete();
  Step search_key(const Key& key);
  void search_from(std::size_t start);
  void end_search();
  void show_candidate();
  void insert(std::string_view text);
  void erase(std::size_t from, std::size_t to);
  void load_entry(std::size_t position);
  bool move_vertically(bool up);
  void update_hint();

  const ShellHelper& helper_;
  const std::deque<std::string>& history_;
  std::string buffer_;
  std::size_t cursor_ = 0;
  std::size_t position_;
  std::string draft_;  // the new line, kept while history entries are shown
  std::optional<Cycle> cycle_;
  std::optional<std::string> hint_;
  std::optional<std::string> search_;
  std::size_t search_match_ = 0;
  bool search_failed_ = false;
  bool search_matched_ = false;
  std::string search_saved_;
  std::size_t search_saved_cursor_ = 0;
};

// Byte offsets of the character boundaries around `at`, a byte that
// begins no UTF-8 character counting as one.
std::size_t previous_boundary(std::string_view text, std::size_t at);
std::size_t next_boundary(std::string_view text, std::size_t at);

}  // namespace roz::cli
