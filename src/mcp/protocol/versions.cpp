#include "mcp/protocol/versions.h"

#include <array>

#include "sql/types/ascii_text.h"

namespace roz::mcp {
namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";

bool optional_of(const JsonObject& o, std::string_view key, JsonValue::Kind kind) {
  const JsonValue* v = o.find(key);
  return v == nullptr || v->kind() == kind;
}

bool every_member_is_object(const JsonValue& v) {
  if (!v.is_object()) return false;
  for (const auto& m : v.as_object()) {
    if (!m.value.is_object()) return false;
  }
  return true;
}

bool valid_icon(const JsonValue& icon) {
  if (!icon.is_object()) return false;
  const JsonObject& o = icon.as_object();
  const JsonValue* src = o.find("src");
  if (src == nullptr || !src->is_string()) return false;
  if (!optional_of(o, "mimeType", JsonValue::Kind::String)) return false;
  if (const JsonValue* sizes = o.find("sizes")) {
    if (!sizes->is_array()) return false;
    for (const JsonValue& s : sizes->as_array()) {
      if (!s.is_string()) return false;
    }
  }
  if (const JsonValue* theme = o.find("theme")) {
    if (!theme->is_string() || (theme->as_string() != "light" && theme->as_string() != "dark")) return false;
  }
  return true;
}

bool is_alnum(char c) { return sql::is_ascii_letter(c) || sql::is_ascii_digit(c); }

bool valid_label(std::string_view label) {
  if (label.empty() || !sql::is_ascii_letter(label.front()) || !is_alnum(label.back())) return false;
  for (char c : label) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

JsonValue error_for(const JsonValue& id, std::int64_t code, std::string_view message,
                    std::optional<JsonValue> data = std::nullopt) {
  return JsonRpcResponse::error(id, code, message, std::move(data));
}

const JsonValue* meta_of(const JsonValue& request) {
  const JsonValue* params = member(request, "params");
  return params != nullptr ? member(*params, "_meta") : nullptr;
}

}  // namespace

bool is_extension_identifier(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) return false;
  std::string_view prefix = name.substr(0, slash);
  const std::string_view rest = name.substr(slash + 1);
  while (true) {
    const std::size_t dot = prefix.find('.');
    if (!valid_label(prefix.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    prefix.remove_prefix(dot + 1);
  }
  if (rest.empty() || !is_alnum(rest.front()) || !is_alnum(rest.back())) return false;
  for (char c : rest) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool validate_implementation(const JsonValue& value) {
  if (!value.is_object()) return false;
  const JsonObject& o = value.as_object();
  const JsonValue* name = o.find("name");
  const JsonValue* version = o.find("version");
  if (name == nullptr || !name->is_string() || version == nullptr || !version->is_string()) return false;
  for (std::string_view key : {"title", "description", "websiteUrl"}) {
    if (!optional_of(o, key, JsonValue::Kind::String)) return false;
  }
  if (const JsonValue* icons = o.find("icons")) {
    if (!icons->is_array()) return false;
    for (const JsonValue& icon : icons->as_array()) {
      if (!valid_icon(icon)) return false;
    }
  }
  return true;
}

bool validate_client_capabilities(const JsonObject& capabilities) {
  if (!optional_of(capabilities, "roots", JsonValue::Kind::Object)) return false;
  const std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 2> nested{{
      {"sampling", {"context", "tools"}},
      {"elicitation", {"form", "url"}},
  }};
  for (const auto& [key, inner] : nested) {
    const JsonValue* v = capabilities.find(key);
    if (v == nullptr) continue;
    if (!v->is_object()) return false;
    for (std::string_view k : inner) {
      if (!optional_of(v->as_object(), k, JsonValue::Kind::Object)) return false;
    }
  }
  if (const JsonValue* v = capabilities.find("experimental"); v != nullptr && !every_member_is_object(*v)) {
    return false;
  }
  if (const JsonValue* v = capabilities.find("extensions")) {
    if (!every_member_is_object(*v)) return false;
    for (const auto& m : v->as_object()) {
      if (!is_extension_identifier(m.key)) return false;
    }
  }
  return true;
}

bool validate_log_level(const JsonValue& value) {
  if (!value.is_string()) return false;
  for (std::string_view level : {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"}) {
    if (value.as_string() == level) return true;
  }
  return false;
}

std::expected<bool, JsonValue> validate_request_meta(const JsonValue& request, std::string_view method,
                                                     const JsonValue& id) {
  const JsonValue* meta = meta_of(request);
  constexpr std::string_view kMetaNotObject = "request params._meta must be an object";
  if (meta != nullptr && !meta->is_object()) return std::unexpected(error_for(id, kInvalidParams, kMetaNotObject));
  const bool has_protocol_member = meta != nullptr && (meta->as_object().find(kVersionKey) != nullptr ||
                                                       meta->as_object().find(kClientInfoKey) != nullptr ||
                                                       meta->as_object().find(kCapabilitiesKey) != nullptr);
  constexpr std::string_view kBadToken = "request metadata contains an invalid progress token";
  if (!has_protocol_member) {
    if (method != "server/discover") {
      // A legacy request's metadata goes unread but for a progress token,
      // which is a string or a number when given (null stands for none).
      const JsonValue* token = meta != nullptr ? meta->as_object().find("progressToken") : nullptr;
      if (token != nullptr && !token->is_string() && !token->is_number() && !token->is_null()) {
        return std::unexpected(error_for(id, kInvalidParams, kBadToken));
      }
      return false;
    }
    if (meta == nullptr) return std::unexpected(error_for(id, kInvalidParams, kMetaNotObject));
  }
  const JsonObject& m = meta->as_object();
  const JsonValue* version = m.find(kVersionKey);
  if (version == nullptr || !version->is_string()) {
    return std::unexpected(error_for(id, kInvalidParams, "request metadata requires a protocol version"));
  }
  if (version->as_string() != kModernVersion) {
    JsonObject data;
    data.insert_or_assign("requested", *version);
    data.insert_or_assign("supported", string_array({kModernVersion}));
    return std::unexpected(
        error_for(id, kUnsupportedProtocolVersion, "unsupported protocol version", JsonValue::object(std::move(data))));
  }
  const JsonValue* capabilities = m.find(kCapabilitiesKey);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return std::unexpected(error_for(id, kInvalidParams, "request metadata requires client capabilities"));
  }
  if (!validate_client_capabilities(capabilities->as_object())) {
    return std::unexpected(error_for(id, kInvalidParams, "request metadata contains malformed client capabilities"));
  }
  if (const JsonValue* info = m.find(kClientInfoKey); info != nullptr && !validate_implementation(*info)) {
    return std::unexpected(error_for(id, kInvalidParams, "client info requires string name and version fields"));
  }
  if (const JsonValue* token = m.find("progressToken"); token != nullptr && !token->is_string() && !token->is_number()) {
    return std::unexpected(error_for(id, kInvalidParams, kBadToken));
  }
  if (const JsonValue* level = m.find(kLogLevelKey); level != nullptr && !validate_log_level(*level)) {
    return std::unexpected(error_for(id, kInvalidParams, "request metadata contains an invalid log level"));
  }
  return true;
}

std::optional<std::string> check_request_state(const JsonValue& request, std::string_view method, bool modern) {
  if (!modern || (method != "tools/call" && method != "resources/read")) return std::nullopt;
  const JsonValue* params = member(request, "params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  if (!optional_of(params->as_object(), "requestState", JsonValue::Kind::String)) return "requestState must be a string";
  if (!optional_of(params->as_object(), "inputResponses", JsonValue::Kind::Object)) {
    return "inputResponses must be an object";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> validate_initialize_params(const JsonValue& request) {
  const JsonValue* params = member(request, "params");
  if (params == nullptr || !params->is_object()) return std::unexpected("initialize params must be an object");
  const JsonObject& p = params->as_object();
  const JsonValue* version = p.find("protocolVersion");
  if (version == nullptr || !version->is_string()) return std::unexpected("initialize requires a protocol version");
  const JsonValue* capabilities = p.find("capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) {
    return std::unexpected("initialize requires client capabilities");
  }
  const JsonValue* info = p.find("clientInfo");
  if (info == nullptr || !validate_implementation(*info)) {
    return std::unexpected("initialize requires client info with string name and version fields");
  }
  return version->as_string();
}

std::string negotiate_handshake_version(std::string_view requested) {
  if (requested == kOlderLegacyVersion) return std::string(kOlderLegacyVersion);
  return std::string(kLegacyVersion);
}

JsonValue server_capabilities() {
  JsonObject o;
  o.insert_or_assign("resources", JsonValue::object());
  o.insert_or_assign("tools", JsonValue::object());
  return JsonValue::object(std::move(o));
}

JsonValue server_info() {
  JsonObject o;
  o.insert_or_assign("name", JsonValue::string(std::string(kServerName)));
  o.insert_or_assign("version", JsonValue::string(std::string(kServerVersion)));
  return JsonValue::object(std::move(o));
}

JsonValue initialize_result(std::string_view version) {
  JsonObject o;
  o.insert_or_assign("capabilities", server_capabilities());
  o.insert_or_assign("protocolVersion", JsonValue::string(std::string(version)));
  o.insert_or_assign("serverInfo", server_info());
  return JsonValue::object(std::move(o));
}

JsonValue discover_result() {
  JsonObject o;
  o.insert_or_assign("capabilities", server_capabilities());
  o.insert_or_assign("instructions", JsonValue::string(std::string(kInstructions)));
  o.insert_or_assign("supportedVersions", string_array({kModernVersion, kLegacyVersion, kOlderLegacyVersion}));
  return JsonValue::object(std::move(o));
}

JsonValue string_array(const std::vector<std::string_view>& strings) {
  JsonArray a;
  for (std::string_view s : strings) a.push_back(JsonValue::string(std::string(s)));
  return JsonValue::array(std::move(a));
}

std::optional<JsonValue> attach_result_metadata(JsonValue result, std::string_view method, bool modern) {
  if (!modern) return result;
  if (!result.is_object()) return std::nullopt;
  JsonObject& o = result.as_object();
  o.insert_or_assign("resultType", JsonValue::string("complete"));
  JsonValue* meta = o.find("_meta");
  if (meta == nullptr) {
    o.insert_or_assign("_meta", JsonValue::object());
    meta = o.find("_meta");
  }
  if (!meta->is_object()) return std::nullopt;
  meta->as_object().insert_or_assign("io.modelcontextprotocol/serverInfo", server_info());
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list" ||
      method == "server/discover") {
    o.insert_or_assign("ttlMs", number_value(std::int64_t{3600000}));
    o.insert_or_assign("cacheScope", JsonValue::string("public"));
  } else if (method == "resources/read") {
    o.insert_or_assign("ttlMs", number_value(std::int64_t{0}));
    o.insert_or_assign("cacheScope", JsonValue::string("private"));
  }
  return result;
}

}  // namespace roz::mcp
