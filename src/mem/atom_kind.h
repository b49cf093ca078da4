// An atom's kind as a caller gives it. The kind ends up in index keys (the
// region's kind index, the idempotency bindings), whose limit counts
// encoded bytes, a NUL byte as two: the byte limit leaves room for that and
// for the other columns of the key. Every front end (the MCP tools, the
// Python calls) refuses a kind through this one check, with one text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roz::mem {

inline constexpr std::size_t kMaxKindBytes = 512;

// Whether `text` is empty once Unicode white space is trimmed.
bool is_blank(std::string_view text);

// "{field} must not be empty" for a blank `text`, else none.
std::optional<std::string> blank_refusal(std::string_view text, std::string_view field);

// The refusal of `kind`, naming it as `field` ("kind", "atoms[2].kind"):
// blank, or longer than kMaxKindBytes bytes. None for a kind to store.
std::optional<std::string> kind_refusal(std::string_view kind, std::string_view field = "kind");

// The kinds only the agent's belief graph writes (its audit checks,
// self-model versions and LLM traces), whose chains and digests are judged
// by what the graph stored: an atom of such a kind written by a front end
// (the memory API, the memory tools of the MCP server or of an agent)
// would stand in those chains as if the graph had written it. "{field}
// '{kind}' is reserved for the belief graph's own records" for them, none
// for any other kind.
std::optional<std::string> reserved_kind_refusal(std::string_view kind, std::string_view field = "kind");

}  // namespace roz::mem
