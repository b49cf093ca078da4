#include "cli/keys.h"

namespace roz::cli {
namespace {

Key control_key(std::uint8_t byte) {
  switch (byte) {
    case 0x01: return {KeyCode::Home, {}};
    case 0x02: return {KeyCode::Left, {}};
    case 0x03: return {KeyCode::Interrupt, {}};
    case 0x04: return {KeyCode::EndOfInput, {}};
    case 0x05: return {KeyCode::End, {}};
    case 0x06: return {KeyCode::Right, {}};
    case 0x08:
    case 0x7F: return {KeyCode::Backspace, {}};
    case 0x09: return {KeyCode::Tab, {}};
    case 0x0A:
    case 0x0D: return {KeyCode::Enter, {}};
    case 0x0B: return {KeyCode::KillToEnd, {}};
    case 0x0C: return {KeyCode::ClearScreen, {}};
    case 0x0E: return {KeyCode::Down, {}};
    case 0x10: return {KeyCode::Up, {}};
    case 0x12: return {KeyCode::Search, {}};
    case 0x15: return {KeyCode::KillToStart, {}};
    case 0x17: return {KeyCode::KillWordBack, {}};
    case 0x1A: return {KeyCode::Suspend, {}};
    default: return {KeyCode::Unknown, {}};
  }
}

// A CSI or SS3 sequence by its parameter bytes and final byte.
Key sequence_key(const std::string& params, char final) {
  switch (final) {
    case 'A': return {KeyCode::Up, {}};
    case 'B': return {KeyCode::Down, {}};
    case 'C': return {params.ends_with(";5") || params.ends_with(";3") ? KeyCode::WordRight : KeyCode::Right, {}};
    case 'D': return {params.ends_with(";5") || params.ends_with(";3") ? KeyCode::WordLeft : KeyCode::Left, {}};
    case 'H': return {KeyCode::Home, {}};
    case 'F': return {KeyCode::End, {}};
    case '~':
      if (params == "1" || params == "7") return {KeyCode::Home, {}};
      if (params == "4" || params == "8") return {KeyCode::End, {}};
      if (params == "3") return {KeyCode::Delete, {}};
      return {KeyCode::Unknown, {}};
    default: return {KeyCode::Unknown, {}};
  }
}

bool continuation_byte(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The continuation bytes a lead byte announces; 0 for a byte that leads no
// character.
std::size_t continuations_after(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 1;
  if (byte >= 0xE0 && byte <= 0xEF) return 2;
  if (byte >= 0xF0 && byte <= 0xF4) return 3;
  return 0;
}

}  // namespace

Key KeyDecoder::finish(Key key) {
  bytes_.clear();
  utf8_needed_ = 0;
  return key;
}

Key KeyDecoder::finish_character() {
  if (bytes_.front() == '\x1b') return finish({KeyCode::Unknown, {}});
  std::string text = std::move(bytes_);
  return finish({KeyCode::Char, std::move(text)});
}

std::vector<Key> KeyDecoder::feed(std::uint8_t byte) {
  std::vector<Key> keys;
  if (utf8_needed_ > 0) {
    if (continuation_byte(byte)) {
      bytes_.push_back(static_cast<char>(byte));
      if (--utf8_needed_ == 0) keys.push_back(finish_character());
      return keys;
    }
    keys.push_back(finish_character());
  }
  if (auto key = feed_afresh(byte)) keys.push_back(std::move(*key));
  return keys;
}

std::optional<Key> KeyDecoder::feed_afresh(std::uint8_t byte) {
  if (bytes_.empty()) {
    if (byte == 0x1B) {
      bytes_.push_back(static_cast<char>(byte));
      return std::nullopt;
    }
    if (byte < 0x20 || byte == 0x7F) return control_key(byte);
    if (byte < 0x80) return Key{KeyCode::Char, std::string(1, static_cast<char>(byte))};
    // A UTF-8 lead byte: gather the continuation bytes it announces.
    if (const std::size_t needed = continuations_after(byte); needed > 0) {
      utf8_needed_ = needed;
      bytes_.push_back(static_cast<char>(byte));
      return std::nullopt;
    }
    return Key{KeyCode::Char, std::string(1, static_cast<char>(byte))};
  }
  // Inside an escape sequence.
  bytes_.push_back(static_cast<char>(byte));
  if (bytes_.size() == 2) {
    if (byte == '[' || byte == 'O') return std::nullopt;
    if (byte == 'b' || byte == 'B') return finish({KeyCode::WordLeft, {}});
    if (byte == 'f' || byte == 'F') return finish({KeyCode::WordRight, {}});
    if (byte == 0x7F || byte == 0x08) return finish({KeyCode::KillWordBack, {}});
    if (const std::size_t needed = continuations_after(byte); needed > 0) {
      utf8_needed_ = needed;  // Alt with a character: its bytes go with it
      return std::nullopt;
    }
    return finish({KeyCode::Unknown, {}});
  }
  if (bytes_[1] == 'O') return finish(sequence_key("", static_cast<char>(byte)));
  if (byte >= 0x40 && byte <= 0x7E) {
    const std::string params = bytes_.substr(2, bytes_.size() - 3);
    return finish(sequence_key(params, static_cast<char>(byte)));
  }
  if (bytes_.size() > 16) return finish({KeyCode::Unknown, {}});
  return std::nullopt;
}

std::optional<Key> KeyDecoder::flush() {
  if (bytes_.empty()) return std::nullopt;
  if (bytes_ == "\x1b") return finish({KeyCode::Escape, {}});
  if (utf8_needed_ > 0) return finish_character();
  return finish({KeyCode::Unknown, {}});
}

}  // namespace roz::cli
