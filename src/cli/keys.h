// Keys of the line editor: the bytes a terminal sends in raw mode decoded
// into editing keys. Control bytes name their keys (Ctrl-A is Home, Ctrl-C
// the interruption, ...), escape sequences the arrow and editing keys of
// common terminals, and every other byte run one UTF-8 character. The
// decoder is fed one byte at a time and keeps only the bytes of the key it
// is in the middle of; an ESC that no sequence follows in time is the
// Escape key (the caller decides when time is up and calls `flush`).
//
// Bytes that are not UTF-8 (a Latin-1 "é", a stray 0xFF) are typed text
// all the same: each comes out as a Char key holding the bytes as they
// arrived, so that the input keeps them and can be refused as typed. A
// byte that cuts a character short is never swallowed with it: the bytes
// before it come out as typed, then the byte's own key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace roz::cli {

enum class KeyCode : std::uint8_t {
  Char,  // `text` holds one UTF-8 character, or bytes that begin none
  Enter,
  Tab,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  WordLeft,
  WordRight,
  KillToEnd,
  KillToStart,
  KillWordBack,
  ClearScreen,
  Search,
  Escape,
  Interrupt,    // Ctrl-C
  EndOfInput,   // Ctrl-D
  Suspend,      // Ctrl-Z
  Unknown,
};

struct Key {
  KeyCode code = KeyCode::Unknown;
  std::string text;

  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // The keys `byte` finishes: none, one, or two when it cut a character
  // short (the bytes before it, then its own key).
  std::vector<Key> feed(std::uint8_t byte);
  // True while the bytes so far begin a key that is not finished.
  bool pending() const { return !bytes_.empty(); }
  // The unfinished key as it stands: a lone ESC is Escape, a character cut
  // short its bytes as typed, anything else Unknown. The decoder is empty
  // afterwards.
  std::optional<Key> flush();

 private:
  std::optional<Key> feed_afresh(std::uint8_t byte);
  Key finish(Key key);
  // The character being gathered, cut short or complete; Unknown after
  // ESC (an Alt key with a character, which nothing binds).
  Key finish_character();

  std::string bytes_;
  std::size_t utf8_needed_ = 0;
};

}  // namespace roz::cli
