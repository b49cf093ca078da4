// run_command: runs one program of a fixed allowlist with a literal
// argument vector and no shell, in a fixed working directory, under a time
// limit, and answers with its exit status and captured output.
//
// Programs are found when the tool is registered: each allowed name is
// looked up along the absolute entries of the search path then, and the
// child is started from that file, so nothing written later into the
// working directory or a relative PATH entry can stand in for an allowed
// name. A name found nowhere is refused at registration.
//
// A call made for an agent run waits no longer than the run's wall-time
// cap (llm/wait_interrupt.h): at the cap the call ends as at its time-out.
//
// The child starts (command_child.h) in a process group and a user
// namespace of its own, in the working directory opened at registration
// (a link put in its place later is not followed), with standard input the
// null device, no other descriptor of this process, and the caller's
// environment minus every variable that looks like a credential by the
// rules of environment_scrub.h (the database passphrase variable,
// passwords, keys, tokens, cookies, agent sockets, DSNs, signed URLs and
// URLs with passwords included). When the child ends, or at the time-out,
// the whole group is killed, so no process
// the child started outlives the call; one that left the group (setsid) is
// out of reach. Output is drained by two reader threads
// (command_output_reader.h); after the child's end and the kill of its
// group the call gives them a short grace (0.25 s) to reach their ends,
// then stops them with what they have read and what their pipes hold, and
// joins them, so nothing of a call stays behind in this process.
//
// A program or argument holding a NUL byte is refused before anything
// runs, and a refused program name is quoted by its bounded echo.
//
// This restricts which program starts and where; it is no sandbox.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/agent_tool.h"
#include "ai/tools/environment_scrub.h"
#include "platform/file.h"

namespace roz::ai {

inline constexpr std::uint64_t kCommandOutputCap = 1048576;

struct AllowedProgram {
  std::string name;
  std::string path;  // absolute, found at registration
};

class RunCommandTool final : public AgentTool {
 public:
  // `workdir_handle` is a descriptor of the directory at `workdir`, opened
  // when the tool was made.
  RunCommandTool(std::vector<AllowedProgram> allowed, std::string workdir, platform::UniqueFd workdir_handle,
                 std::uint64_t timeout_ms)
      : allowed_(std::move(allowed)),
        workdir_(std::move(workdir)),
        workdir_handle_(std::move(workdir_handle)),
        timeout_ms_(timeout_ms) {}

  ToolDescriptor descriptor() const override;
  ToolPermissions permissions() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;

 private:
  std::vector<AllowedProgram> allowed_;
  std::string workdir_;
  platform::UniqueFd workdir_handle_;
  std::uint64_t timeout_ms_;
};

// Canonicalises `workdir`, applies the bare-name test to every allowed name
// in order, keeps each name once at its first position and finds it along
// `search_path` (the process's PATH when none is given; empty and relative
// entries are skipped); a name found nowhere is refused, naming it.
ToolResult<std::unique_ptr<AgentTool>> make_run_command_tool(std::span<const std::string> allowed,
                                                             std::string_view workdir, std::uint64_t timeout_ms,
                                                             std::optional<std::string_view> search_path = {});

// A bare basename: not empty, no slash, backslash or "..", no white space
// or control character, something left without trailing dots, and no
// script-wrapper extension.
bool is_bare_name(std::string_view name);

// The "args" member (null when absent) decoded into the argument vector.
ToolResult<std::vector<std::string>> decode_command_args(const sql::json::JsonValue* args);

}  // namespace roz::ai
