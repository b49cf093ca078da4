// How an answer with an error status is reduced to the fields of an Http
// error: the retry-after seconds and a body text of at most 500 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roz::llm {

inline constexpr std::size_t kMaxErrorBodyChars = 500;

// Whole seconds: visible ASCII (space included) and tab only, trimmed, an
// optional "+" and decimal digits within 64 bits. An HTTP date is no number
// and gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Invalid UTF-8 sequences replaced by U+FFFD, one per maximal ill-formed
// subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// The body as an Http error carries it. `complete` is false when the body
// could not be read in full or was over the limit; both give "<no body>",
// as does invalid UTF-8 under a content type that is not "text/...".
std::string error_body_text(std::string_view bytes, std::string_view content_type, bool complete);

}  // namespace roz::llm
