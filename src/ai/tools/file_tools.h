// The file tools: file_read returns the text of one UTF-8 file of at most
// 1 MiB, file_write replaces or creates one text file, list_dir lists one
// directory level, each only inside its allowed roots (allowed_roots.h).
//
// A write goes to a temporary file in the target's directory, is flushed,
// renamed over the target and the directory flushed, so a failure part-way
// leaves the old file whole, and a link swapped in at the target is
// replaced rather than followed. The replaced file's permission bits are
// kept, but never set-user-id or set-group-id, and so is its owner where
// this process may give it (as root); a new file gets 0666 before the
// umask. A write is refused over the database file or a side file of any
// database open in this process (core/open_database_files.h), and to a path
// ending in "/", which names a directory.
//
// Instances are immutable: the canonical roots are fixed when the tool is
// made, and never canonicalised again (a root removed later stops matching).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ai/tools/agent_tool.h"

namespace roz::ai {

// What the three tools share: their canonical roots.
class RootedFileTool : public AgentTool {
 public:
  explicit RootedFileTool(std::vector<std::string> canonical_roots) : roots_(std::move(canonical_roots)) {}
  const std::vector<std::string>& roots() const { return roots_; }

 protected:
  std::vector<std::string> roots_;
};

class FileReadTool final : public RootedFileTool {
 public:
  using RootedFileTool::RootedFileTool;
  ToolDescriptor descriptor() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

class FileWriteTool final : public RootedFileTool {
 public:
  using RootedFileTool::RootedFileTool;
  ToolDescriptor descriptor() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

class ListDirTool final : public RootedFileTool {
 public:
  using RootedFileTool::RootedFileTool;
  ToolDescriptor descriptor() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

// Each makes the allowed paths canonical (order and duplicates kept; an
// empty list is accepted) and builds the tool; a path that cannot be made
// canonical fails under the tool's name.
ToolResult<std::unique_ptr<AgentTool>> make_file_read_tool(std::span<const std::string> allowed);
ToolResult<std::unique_ptr<AgentTool>> make_file_write_tool(std::span<const std::string> allowed);
ToolResult<std::unique_ptr<AgentTool>> make_list_dir_tool(std::span<const std::string> allowed);

}  // namespace roz::ai
