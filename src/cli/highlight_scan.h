// HighlightScan: how the shell's highlighting reads a line, one character
// at a time. Every character belongs to one token: a string literal (from
// "'" through the next "'", or to the end of the line), a word (an
// alphabetic character or "_", then alphanumerics and "_"), a number (an
// ASCII digit, then ASCII digits and "."), or a plain character, a token of
// its own; a line whose first character is "." is one dot-command token.
//
// A token ends only when a character arrives that cannot continue it, so
// the scan says of each character whether it begins a token. The styles
// follow from the tokens alone (a word is a keyword or not as a whole), so
// `highlight_sql` styles whole tokens, and the line editor styles a
// character typed at the end of a line from the scan's state there,
// without reading the line again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace roz::cli {

enum class HighlightToken : std::uint8_t { Plain, Word, Number, String, Dot };

class HighlightScan {
 public:
  struct Step {
    HighlightToken token = HighlightToken::Plain;
    bool begins = true;
  };

  // The next character of the line: its code point, negative for bytes
  // that begin no UTF-8 character.
  Step feed(std::int32_t c);

 private:
  enum class State : std::uint8_t { Start, Between, Word, Number, String, Dot };
  State state_ = State::Start;
};

// "_" or an alphanumeric character (Unicode): what continues a word.
bool continues_word(std::int32_t c);

// A word of SQL_KEYWORDS, ASCII case ignored.
bool is_sql_keyword(std::string_view word);

// `text`, all of one token, in that token's style; a word's (the keyword
// style or none) is `keyword`, as the whole word decides it.
void append_styled(std::string& out, HighlightToken token, bool keyword, std::string_view text);

}  // namespace roz::cli
