// AgentTool: the interface of one tool the model driving an agent may call.
//
// `descriptor` describes the tool to the model (built afresh on every call),
// `permissions` declares what it may touch, and `call` runs it on the JSON
// arguments of one tool call, returning a result text or a `ToolError`. A
// tool is built once, owned by the registry and never changes afterwards:
// all three operations are const and a tool keeps no state between calls.
// Each tool enforces its own limits inside `call`; the declarations only
// describe it to the host and the constraint critic.
//
// Result texts are one compact JSON value with sorted object keys unless a
// tool says otherwise (file_read returns the file's text, host tools what
// the host gives).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

struct ToolDescriptor {
  std::string name;
  std::string description;
  sql::json::JsonValue input_schema;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

struct NetworkPermissions {
  std::vector<std::string> allow_domains;
  friend bool operator==(const NetworkPermissions&, const NetworkPermissions&) = default;
};

// Directory trees the tool may read, and may write.
struct FilesystemPermissions {
  std::vector<std::string> read;
  std::vector<std::string> write;
  friend bool operator==(const FilesystemPermissions&, const FilesystemPermissions&) = default;
};

struct ExecPermissions {
  std::vector<std::string> programs;
  std::string working_dir;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const ExecPermissions&, const ExecPermissions&) = default;
};

// An absent group declares nothing of that kind; the default declares nothing.
struct ToolPermissions {
  std::optional<NetworkPermissions> network;
  std::optional<FilesystemPermissions> filesystem;
  std::optional<ExecPermissions> exec;
  friend bool operator==(const ToolPermissions&, const ToolPermissions&) = default;
};

class AgentTool {
 public:
  virtual ~AgentTool() = default;

  virtual ToolDescriptor descriptor() const = 0;
  virtual ToolPermissions permissions() const { return {}; }
  // `arguments` is normally the object the model sent; errors name this
  // tool (its descriptor's name).
  virtual ToolResult<std::string> call(const sql::json::JsonValue& arguments) const = 0;
};

}  // namespace roz::ai
