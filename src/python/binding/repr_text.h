// Pieces of the text representations the classes print: free text as a
// quoted, escaped literal and flags as true or false.
#pragma once

#include <string>
#include <string_view>

namespace roz::python {

// `quote` (a double quote unless said) before and after; backslash and the
// quote escaped, tab, carriage return, line feed and NUL by their letters,
// other control characters (C0, DEL, C1) as \u{hex}.
void append_quoted(std::string& out, std::string_view text, char quote = '"');
inline const char* flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace roz::python
