// JSON-RPC 2.0 as the MCP server speaks it: request ids and their keys, the
// two response builders, and the bounded serialisation that turns a
// response into one line no longer than the frame limit.
//
// Requests are not converted into records: every consumer looks members up
// in the parsed value. Responses are JSON objects, so their members come
// out in key-byte order (error, id, jsonrpc; code, data, message) and ids
// are echoed with the number text they were read with. A response that
// does not fit its frame is replaced, never cut, by the fallbacks of
// `frame_response`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_error.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_value.h"

namespace roz::mcp {

using sql::json::JsonArray;
using sql::json::JsonObject;
using sql::json::JsonValue;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;
inline constexpr std::int64_t kResourceNotFound = -32002;
inline constexpr std::int64_t kToolRateLimit = -31999;
inline constexpr std::int64_t kServerBusy = -31998;
inline constexpr std::int64_t kServerShuttingDown = -31997;

// The comparable form of a request id: a string key never equals a number
// key with the same text.
struct RequestIdKey {
  enum class Kind : std::uint8_t { String, Number };
  Kind kind = Kind::String;
  std::string text;
  friend bool operator==(const RequestIdKey&, const RequestIdKey&) = default;
};

struct RequestIdKeyHash {
  std::size_t operator()(const RequestIdKey& key) const {
    return std::hash<std::string>{}(key.text) ^ static_cast<std::size_t>(key.kind);
  }
};

// One request line read as JSON. The reader respells exponents (1e0 as
// 1e+0) and -0 as 0; a number "id" keeps the text it was written with, so
// it is echoed byte for byte. Other numbers keep the reader's spelling. An
// object holding a key twice keeps the last; `repeated`, when given, says
// which key an object repeated first.
std::expected<JsonValue, sql::json::JsonError> parse_request_text(
    std::string_view line, std::optional<sql::json::RepeatedKey>* repeated = nullptr);

// A string, or a number that denotes an integer (7, 7.0 and 7e0 share one
// key; 7.5 and 1e300 have none).
std::optional<RequestIdKey> request_id_key(const JsonValue& id);

// A copy of the request's "id" when the request is an object and the id is
// valid, else null.
JsonValue response_id(const JsonValue& request);

// A member of an object value, or null when the value is no object or lacks it.
const JsonValue* member(const JsonValue& value, std::string_view key);

JsonValue number_value(std::int64_t n);
JsonValue number_value(std::uint64_t n);

struct JsonRpcResponse {
  static JsonValue success(JsonValue id, JsonValue result);
  static JsonValue error(JsonValue id, std::int64_t code, std::string_view message,
                         std::optional<JsonValue> data = std::nullopt);
};

// The compact text of a value, or nothing when it would pass `limit` bytes;
// the bound is checked while writing.
std::optional<std::string> serialize_bounded(const JsonValue& value, std::size_t limit);

// The length of a value's compact text, and of that text written inside a
// JSON string, its quotes not counted. A tool answer carries its value both
// ways, so a `"` in a stored text costs it 2 + 4 bytes and U+0001 6 + 7.
// Measured without writing anything.
struct TextLengths {
  std::uint64_t compact = 0;
  std::uint64_t quoted = 0;
  std::uint64_t both() const { return compact + quoted; }
};
TextLengths text_lengths(const JsonValue& value);
// Those of the JSON string holding `text`.
TextLengths string_text_lengths(std::string_view text);

// The line for a response within the frame limit L: the response itself,
// else the frame-limit error with its id and data, else that error with id
// null and no data, else a fixed 98-byte text.
std::string frame_bytes(const JsonValue& response, std::size_t limit);

inline constexpr std::string_view kFrameLimitFallback =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response exceeds stdio frame limit"}})";

}  // namespace roz::mcp
