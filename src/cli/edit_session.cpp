#include "cli/edit_session.h"

#include <algorithm>

#include "cli/text_position.h"
#include "sql/types/utf8.h"

namespace roz::cli {
namespace {

bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t line_start(std::string_view text, std::size_t at) {
  const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl;
}

// Characters between two offsets of one line.
std::size_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; i = next_boundary(text, i)) ++n;
  return n;
}

}  // namespace

std::size_t previous_boundary(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  // The character before `at` is the well-formed sequence that ends there,
  // else the byte alone.
  for (std::size_t n = std::min<std::size_t>(4, at); n >= 2; --n) {
    if (sql::utf8_sequence_length(text, at - n) == n) return at - n;
  }
  return at - 1;
}

std::size_t next_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  return at + character_length(text, at);
}

EditSession::EditSession(const ShellHelper& helper, const std::deque<std::string>& history)
    : helper_(helper), history_(history), position_(history.size()) {}

void EditSession::start_from(std::string text) {
  buffer_ = std::move(text);
  cursor_ = buffer_.size();
}

void EditSession::insert(std::string_view text) {
  buffer_.insert(cursor_, text);
  cursor_ += text.size();
}

void EditSession::erase(std::size_t from, std::size_t to) {
  buffer_.erase(from, to - from);
  cursor_ = from;
}

void EditSession::load_entry(std::size_t position) {
  if (position_ == history_.size()) draft_ = buffer_;
  position_ = position;
  buffer_ = position_ == history_.size() ? draft_ : history_[position_];
  cursor_ = buffer_.size();
}

// Up and Down move between the lines of a multi-line buffer before they
// move through the history.
bool EditSession::move_vertically(bool up) {
  const std::size_t start = line_start(buffer_, cursor_);
  const std::size_t column = chars_between(buffer_, start, cursor_);
  std::size_t target;
  if (up) {
    if (start == 0) return false;
    target = line_start(buffer_, start - 1);
  } else {
    const std::size_t end = line_end(buffer_, cursor_);
    if (end == buffer_.size()) return false;
    target = end + 1;
  }
  const std::size_t target_end = line_end(buffer_, target);
  for (std::size_t i = 0; i < column && target < target_end; ++i) target = next_boundary(buffer_, target);
  cursor_ = target;
  return true;
}

void EditSession::update_hint() {
  hint_ = search_ ? std::nullopt : helper_.history_hint(buffer_, cursor_, history_, position_);
}

void EditSession::show_candidate() {
  const Cycle& c = *cycle_;
  buffer_ = c.typed;
  cursor_ = c.typed_cursor;
  if (c.index == c.completion.candidates.size()) return;
  const std::string& text = c.completion.candidates[c.index].insert_text;
  buffer_.replace(c.completion.start, c.typed_cursor - c.completion.start, text);
  cursor_ = c.completion.start + text.size();
}

EditSession::Step EditSession::complete() {
  Step step;
  if (!cycle_) {
    Completion completion = helper_.completion_candidates(buffer_, cursor_);
    if (completion.candidates.empty()) {
      step.bell = true;
      return step;
    }
    cycle_ = Cycle{std::move(completion), buffer_, cursor_, 0};
  } else if (cycle_->index == cycle_->completion.candidates.size()) {
    cycle_->index = 0;
  } else if (++cycle_->index == cycle_->completion.candidates.size()) {
    step.bell = true;
  }
  show_candidate();
  return step;
}

void EditSession::search_from(std::size_t start) {
  for (std::size_t i = std::min(start, history_.size()); i-- > 0;) {
    if (history_[i].find(*search_) != std::string::npos) {
      search_match_ = i;
      search_matched_ = true;
      search_failed_ = false;
      buffer_ = history_[i];
      cursor_ = buffer_.size();
      return;
    }
  }
  search_failed_ = true;  // the last match stays shown
}

void EditSession::end_search() {
  if (search_matched_) {
    position_ = search_match_;
  } else {
    buffer_ = search_saved_;
    cursor_ = search_saved_cursor_;
  }
  search_.reset();
}

EditSession::Step EditSession::search_key(const Key& key) {
  Step step;
  switch (key.code) {
    case KeyCode::Char:
      *search_ += key.text;
      search_from(search_match_ + 1);  // the current match may still match
      step.bell = search_failed_;
      return step;
    case KeyCode::Backspace:
      if (!search_->empty()) search_->erase(previous_boundary(*search_, search_->size()));
      search_matched_ = false;
      search_failed_ = false;
      search_match_ = history_.size();
      buffer_ = search_saved_;
      cursor_ = search_saved_cursor_;
      if (!search_->empty()) search_from(history_.size());
      return step;
    case KeyCode::Search:
      if (!search_->empty()) search_from(search_match_);
      step.bell = search_failed_;
      return step;
    case KeyCode::Escape:
    case KeyCode::Interrupt:
      search_matched_ = false;
      end_search();
      return step;
    default: {
      // Any other key takes the entry found and then acts on it.
      end_search();
      step = edit(key);
      step.appended = 0;  // the buffer was the search's
      return step;
    }
  }
}

EditSession::Step EditSession::handle(const Key& key) {
  Step step;
  if (search_) {
    step = search_key(key);
  } else if (cycle_ && key.code == KeyCode::Tab) {
    step = complete();
  } else if (cycle_ && key.code == KeyCode::Escape) {
    cycle_->index = cycle_->completion.candidates.size();
    show_candidate();
    cycle_.reset();
  } else {
    cycle_.reset();
    step = edit(key);
  }
  if (step.outcome == Outcome::Editing) {
    update_hint();
  } else {
    hint_.reset();
  }
  return step;
}

EditSession::Step EditSession::edit(const Key& key) {
  Step step;
  switch (key.code) {
    case KeyCode::Char:
      if (cursor_ == buffer_.size()) step.appended = key.text.size();
      insert(key.text);
      break;
    case KeyCode::Enter:
      if (helper_.input_complete(buffer_)) {
        cursor_ = buffer_.size();
        step.outcome = sql::is_valid_utf8(buffer_) ? Outcome::Accepted : Outcome::Refused;
      } else {
        if (cursor_ == buffer_.size()) step.appended = 1;
        insert("\n");
      }
      break;
    case KeyCode::Tab:
      return complete();
    case KeyCode::Backspace:
      if (cursor_ == 0) {
        step.bell = true;
      } else {
        erase(previous_boundary(buffer_, cursor_), cursor_);
      }
      break;
    case KeyCode::Delete:
      if (cursor_ < buffer_.size()) buffer_.erase(cursor_, next_boundary(buffer_, cursor_) - cursor_);
      break;
    case KeyCode::EndOfInput:
      if (buffer_.empty()) {
        step.outcome = Outcome::EndOfInput;
      } else if (cursor_ < buffer_.size()) {
        buffer_.erase(cursor_, next_boundary(buffer_, cursor_) - cursor_);
      }
      break;
    case KeyCode::Left:
      cursor_ = previous_boundary(buffer_, cursor_);
      break;
    case KeyCode::Right:
      if (cursor_ == buffer_.size() && hint_) {
        insert(*hint_);
      } else {
        cursor_ = next_boundary(buffer_, cursor_);
      }
      break;
    case KeyCode::Home:
      cursor_ = line_start(buffer_, cursor_);
      break;
    case KeyCode::End:
      if (cursor_ == buffer_.size() && hint_) {
        insert(*hint_);
      } else {
        cursor_ = line_end(buffer_, cursor_);
      }
      break;
    case KeyCode::WordLeft:
      while (cursor_ > 0 && !word_char(buffer_[cursor_ - 1])) --cursor_;
      while (cursor_ > 0 && word_char(buffer_[cursor_ - 1])) --cursor_;
      break;
    case KeyCode::WordRight:
      while (cursor_ < buffer_.size() && !word_char(buffer_[cursor_])) ++cursor_;
      while (cursor_ < buffer_.size() && word_char(buffer_[cursor_])) ++cursor_;
      break;
    case KeyCode::KillToEnd:
      buffer_.erase(cursor_, line_end(buffer_, cursor_) - cursor_);
      break;
    case KeyCode::KillToStart:
      erase(line_start(buffer_, cursor_), cursor_);
      break;
    case KeyCode::KillWordBack: {
      std::size_t from = cursor_;
      while (from > 0 && (buffer_[from - 1] == ' ' || buffer_[from - 1] == '\t')) --from;
      while (from > 0 && buffer_[from - 1] != ' ' && buffer_[from - 1] != '\t' && buffer_[from - 1] != '\n') --from;
      erase(from, cursor_);
      break;
    }
    case KeyCode::Up:
      if (!move_vertically(true)) {
        if (position_ == 0) {
          step.bell = true;
        } else {
          load_entry(position_ - 1);
        }
      }
      break;
    case KeyCode::Down:
      if (!move_vertically(false)) {
        if (position_ == history_.size()) {
          step.bell = true;
        } else {
          load_entry(position_ + 1);
        }
      }
      break;
    case KeyCode::Search:
      search_ = std::string();
      search_saved_ = buffer_;
      search_saved_cursor_ = cursor_;
      search_match_ = history_.size();
      search_failed_ = false;
      search_matched_ = false;
      break;
    case KeyCode::ClearScreen:
      step.clear_screen = true;
      break;
    case KeyCode::Suspend:
      step.suspend = true;
      break;
    case KeyCode::Interrupt:
      step.outcome = Outcome::Interrupted;
      break;
    case KeyCode::Escape:
    case KeyCode::Unknown:
      break;
  }
  return step;
}

}  // namespace roz::cli
