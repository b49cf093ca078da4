// Splitting SQL text into tokens under a dialect.
//
// Lexical rules (PostgreSQL's): identifiers start with an ASCII letter, "_"
// or any non-ASCII character and continue with letters, digits, "$", "_" and
// non-ASCII characters; "..." quotes an identifier ("" inside stands for
// one "), and in the generic dialect so does `...`; '...' is a string in
// which a backslash is an ordinary character; E'...' processes backslash
// escapes, U&'...' and U&"..." (an identifier) Unicode escapes; X'...' holds
// hexadecimal digits and B'...' binary ones; $tag$...$tag$ is a
// dollar-quoted string; $n is a placeholder; numbers may separate digits
// with "_" (dropped); block comments nest, and one that opens with "/*+" is
// an optimizer hint, recorded on the token after it. Two string literals
// separated only by white space that contains a line feed are one string.
//
// The tokenizer never fails silently: malformed text (an unterminated
// string, quote or comment, an invalid escape or digit, a stray character)
// is a `ParseError` of kind Tokenizer with the position of the offending
// token. A NUL byte is data inside a string constant ('...', E'...',
// N'...', U&'...', $$...$$), as the same byte bound as a parameter is; it is
// refused everywhere else (names, comments, between tokens, X'...' and
// B'...'), and so is an escape that would produce one.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_error.h"
#include "sql/parser/token.h"

namespace roz::sql::parser {

std::expected<std::vector<Token>, ParseError> tokenize(std::string_view sql, const Dialect& dialect);

// The error for the first NUL byte of the text, at its position; nothing
// when there is none. For the statements read by hand, which hold no
// string constant.
std::expected<void, ParseError> refuse_null_characters(std::string_view sql);

}  // namespace roz::sql::parser
