// How an answer with an error status is reduced to the fields of an Http
// error: the retry-after seconds and a body text of at most 500 characters.
//
// Every error text the transport builds passes through `error_text`: the
// client's own key, which a service may echo back ("Incorrect API key
// provided: Bearer sk-..."), is replaced by a marker, and control characters
// are escaped, so that neither reaches an exception, a stored trace or a
// terminal that shows them.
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

inline constexpr std::string_view kRedactedKey = "<redacted key>";

// `text` (valid UTF-8) with every occurrence of `key` replaced by
// kRedactedKey (nothing is replaced for an empty key), then every control
// character but tab (U+0000 to U+001F, U+007F to U+009F) written as an
// escape: \n, \r, or \u followed by four hex digits.
std::string error_text(std::string_view text, std::string_view key);

// The body as an Http error carries it. `complete` is false when the body
// could not be read in full or was over the limit; both give "<no body>",
// as does invalid UTF-8 under a content type that is not "text/...". The
// key is replaced before the body is cut to 500 characters, so a cut never
// leaves part of it; the escapes are written after the cut.
std::string error_body_text(std::string_view bytes, std::string_view content_type, bool complete,
                            std::string_view key = {});

}  // namespace roz::llm
