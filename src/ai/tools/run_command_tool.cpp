#include "ai/tools/run_command_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ai/tools/allowed_roots.h"
#include "ai/tools/command_child.h"
#include "ai/tools/command_output_reader.h"
#include "ai/tools/tool_arguments.h"
#include "llm/http/error_reply.h"
#include "llm/json_fields.h"
#include "llm/wait_interrupt.h"
#include "mem/white_space_words.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/types/utf8.h"

extern char** environ;

namespace roz::ai {

namespace {

constexpr std::string_view kTool = "run_command";

// How long the readers may go on once the child has ended and its group
// has been killed.
constexpr auto kOutputGrace = std::chrono::milliseconds(250);

constexpr std::array<std::string_view, 9> kWrapperExtensions = {".bat", ".cmd", ".com", ".vbs", ".vbe",
                                                                ".js",  ".jse", ".wsf", ".wsh"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_space_or_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return true;
    if (sql::unicode_white_space_length(name, i) > 0) return true;
    const std::size_t step = sql::utf8_sequence_length(name, i);
    i += step == 0 ? 1 : step;
  }
  return false;
}

std::string quoted_names(const std::vector<AllowedProgram>& allowed) {
  std::vector<std::string> names;
  names.reserve(allowed.size());
  for (const AllowedProgram& p : allowed) names.push_back(p.name);
  return quoted_list(names);
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  std::size_t from = 0;
  while (from <= search_path.size()) {
    std::size_t to = search_path.find(':', from);
    if (to == std::string_view::npos) to = search_path.size();
    const std::string_view dir = search_path.substr(from, to - from);
    from = to + 1;
    if (!dir.starts_with('/')) continue;  // empty and relative entries name the current directory
    std::string candidate(dir);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

ToolError bad(std::string detail) { return ToolError::bad_arguments(std::string(kTool), std::move(detail)); }
ToolError failed(std::string detail) { return ToolError::failed(std::string(kTool), std::move(detail)); }

std::optional<int> wait_blocking(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

// Whether the child ended before `deadline` (without reaping it); none when
// the wait itself failed.
std::optional<bool> ended_before(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    platform::UniqueFd owned(pidfd);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{pidfd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return std::nullopt;
    }
  }
  // Without process descriptors: look every few milliseconds.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

struct Waited {
  int status = 0;
  bool timed_out = false;
};

// Waits for the child until the time-out, then kills its whole group,
// whether the child ended or not, and reaps the child. None when a wait
// failed (the group is killed and the child reaped all the same).
std::optional<Waited> wait_with_timeout(pid_t pid, std::uint64_t timeout_ms) {
  // Far beyond any run, and far from the clock's overflow.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongest));
  const std::optional<bool> ended = ended_before(pid, deadline);
  // What the child left in its group goes with it. The child is not reaped
  // yet, so its id still names this group and no other.
  ::kill(-pid, SIGKILL);
  Waited out;
  out.timed_out = ended == false;
  const std::optional<int> status = wait_blocking(pid);
  if (!ended || !status) return std::nullopt;
  out.status = *status;
  return out;
}

// The time-out, or less when the run this call serves reaches its wall-time
// cap sooner: the command then ends with the run.
std::uint64_t clipped_timeout_ms(std::uint64_t timeout_ms, std::optional<llm::WaitClock::time_point> deadline) {
  if (!deadline) return timeout_ms;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - llm::WaitClock::now()).count();
  return std::min(timeout_ms, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0)));
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool is_bare_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (has_space_or_control(name)) return false;
  std::string_view stem = name;
  while (stem.ends_with('.')) stem.remove_suffix(1);
  if (stem.empty()) return false;
  const std::string lower = ascii_lower(stem);
  for (std::string_view ext : kWrapperExtensions) {
    if (lower.ends_with(ext)) return false;
  }
  return true;
}

ToolResult<std::vector<std::string>> decode_command_args(const JsonValue* args) {
  static constexpr std::string_view kElements =
      "every element of the 'args' array must be a string, e.g. [\"test\", \"--release\"]";
  std::vector<std::string> out;
  if (args == nullptr || args->is_null()) return out;
  auto strings_of = [&](const sql::json::JsonArray& items) -> bool {
    for (const JsonValue& item : items) {
      if (!item.is_string()) return false;
      out.push_back(item.as_string());
    }
    return true;
  };
  if (args->is_array()) {
    if (!strings_of(args->as_array())) return std::unexpected(bad(std::string(kElements)));
    return out;
  }
  if (!args->is_string()) {
    return std::unexpected(bad("'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a single "
                               "string split on whitespace into literal tokens (e.g. \"test --release\")"));
  }
  const std::string_view trimmed = sql::trim_unicode_whitespace(args->as_string());
  if (auto parsed = sql::json::parse_json_text(trimmed); parsed && parsed->is_array()) {
    if (strings_of(parsed->as_array())) return out;
    out.clear();
  }
  if (trimmed.starts_with('[')) {
    return std::unexpected(bad("'args' looks like a malformed JSON array; send a real array of strings, e.g. "
                               "[\"test\", \"--release\"]"));
  }
  mem::for_each_white_space_word(trimmed, [&](std::string_view word) { out.emplace_back(word); });
  return out;
}

ToolDescriptor RunCommandTool::descriptor() const {
  static constexpr std::string_view kArgsDescription =
      "Argument vector, passed verbatim (no shell, no metacharacter or quote interpretation). Prefer an array, "
      "e.g. [\"test\", \"--release\"]. A plain string is also accepted and is split on whitespace into literal "
      "tokens, so \"test --release\" becomes [\"test\", \"--release\"] (NOT a shell line: \"; rm -rf /\" would "
      "just pass the literal tokens \";\" \"rm\" \"-rf\" \"/\" to the program). Use the array form when an "
      "argument legitimately contains spaces.";
  JsonValue args = llm::make_object({{"description", llm::text(kArgsDescription)},
                                     {"items", llm::make_object({{"type", llm::text("string")}})},
                                     {"type", llm::string_array({"array", "string"})}});
  JsonValue program = llm::make_object(
      {{"description", llm::text("executable basename; must be in the allowlist")}, {"type", llm::text("string")}});
  return {std::string(kTool),
          "Run an allowlisted program (argument vector, no shell) in the working directory " + display_path(workdir_) +
              " and capture its output. The program already starts in that directory. Not an OS sandbox: that path "
              "is only the starting directory (the program may cd elsewhere, open absolute paths, or fork). When the "
              "program ends, every process still in its process group is killed; one that leaves the group (setsid) "
              "is out of reach.",
          llm::make_object({{"properties", llm::make_object({{"args", std::move(args)}, {"program", std::move(program)}})},
                            {"required", llm::string_array({"program"})},
                            {"type", llm::text("object")}})};
}

ToolPermissions RunCommandTool::permissions() const {
  ExecPermissions exec;
  for (const AllowedProgram& p : allowed_) exec.programs.push_back(p.name);
  exec.working_dir = workdir_;
  exec.timeout_ms = timeout_ms_;
  ToolPermissions out;
  out.exec = std::move(exec);
  return out;
}

ToolResult<std::string> RunCommandTool::call(const JsonValue& arguments) const {
  auto program = required_string(arguments, "program", kTool);
  if (!program) return std::unexpected(program.error());
  if (auto clean = refuse_nul(*program, "program", kTool); !clean) return std::unexpected(clean.error());
  if (!is_bare_name(*program)) {
    return std::unexpected(failed("program must be a bare basename (no path separator, no '..', no whitespace, "
                                  "and not a .bat/.cmd/.com/script wrapper)"));
  }
  const AllowedProgram* found = nullptr;
  for (const AllowedProgram& p : allowed_) {
    if (p.name == *program) found = &p;
  }
  if (found == nullptr) {
    return std::unexpected(
        failed("program " + quoted_echo(*program) + " not in allowlist; allowed programs: " + quoted_names(allowed_)));
  }
  auto argv_tail = decode_command_args(argument(arguments, "args"));
  if (!argv_tail) return std::unexpected(argv_tail.error());
  for (std::size_t i = 0; i < argv_tail->size(); ++i) {
    if (auto clean = refuse_nul((*argv_tail)[i], "argument " + std::to_string(i + 1), kTool); !clean) {
      return std::unexpected(clean.error());
    }
  }

  auto spawn_failed = [&](int code) { return failed("spawn " + std::string(*program) + ": " + std::strerror(code)); };

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(spawn_failed(errno));
  platform::UniqueFd out_read(out_pipe[0]);
  platform::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(spawn_failed(errno));
  platform::UniqueFd err_read(err_pipe[0]);
  platform::UniqueFd err_write(err_pipe[1]);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(argv_tail->size() + 1);
  argv_texts.emplace_back(*program);
  for (std::string& a : *argv_tail) argv_texts.push_back(std::move(a));
  std::vector<std::string> env_texts = scrubbed_environment(environ);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  platform::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) return std::unexpected(spawn_failed(errno));
  auto child = start_command_child({found->path.c_str(), argv.data(), envp.data(), workdir_handle_.get(),
                                    null_input.get(), out_write.get(), err_write.get()});
  if (!child) return std::unexpected(spawn_failed(child.error()));
  const pid_t pid = *child;
  // Only the child may hold the write ends, or the readers never see the end.
  out_write.reset();
  err_write.reset();

  CommandOutputReaders readers;
  auto started = readers.start(0, std::move(out_read), kCommandOutputCap);
  if (started) started = readers.start(1, std::move(err_read), kCommandOutputCap);
  if (!started) {
    ::kill(-pid, SIGKILL);
    wait_blocking(pid);
    return std::unexpected(spawn_failed(started.error()));
  }

  const std::optional<Waited> waited = wait_with_timeout(pid, clipped_timeout_ms(timeout_ms_, llm::wait_deadline()));

  // The child is reaped and its group killed: the pipes close as soon as
  // the group's last process is gone. A reader still held after a short
  // grace (a process out of the group's reach holds its pipe) gives what
  // it has read and what its pipe holds, and is joined.
  const std::array<CommandOutput, 2> streams = readers.finish(std::chrono::steady_clock::now() + kOutputGrace);
  if (!waited) return std::unexpected(failed("waiting on the child process failed"));

  JsonValue exit_code;
  if (!waited->timed_out && WIFEXITED(waited->status)) {
    exit_code = JsonValue::number(std::to_string(WEXITSTATUS(waited->status)));
  }
  return sql::json::to_json_text(llm::make_object({{"exit_code", std::move(exit_code)},
                                                   {"stderr", llm::text(llm::decode_utf8_lossy(streams[1].bytes))},
                                                   {"stdout", llm::text(llm::decode_utf8_lossy(streams[0].bytes))},
                                                   {"timed_out", JsonValue::boolean(waited->timed_out)},
                                                   {"truncated", JsonValue::boolean(streams[0].truncated ||
                                                                                    streams[1].truncated)}}));
}

ToolResult<std::unique_ptr<AgentTool>> make_run_command_tool(std::span<const std::string> allowed,
                                                             std::string_view workdir, std::uint64_t timeout_ms,
                                                             std::optional<std::string_view> search_path) {
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(std::string(workdir).c_str(), nullptr), &std::free);
  if (!canonical) {
    return std::unexpected(
        failed("working dir " + display_path(workdir) + " is not resolvable: " + std::strerror(errno)));
  }
  // The directory now at the canonical path, reached without following a
  // link: every child starts in it, whatever the path names later.
  auto located = locate_without_links(canonical.get());
  std::expected<platform::UniqueFd, int> handle = std::unexpected(located ? 0 : located.error());
  if (located) handle = open_located(*located, O_PATH | O_DIRECTORY);
  if (!handle) {
    return std::unexpected(
        failed("working dir " + display_path(workdir) + " is not resolvable: " + std::strerror(handle.error())));
  }
  std::string path_text;
  if (search_path) {
    path_text = *search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path_text = p;
  }
  std::vector<AllowedProgram> programs;
  for (const std::string& name : allowed) {
    if (!is_bare_name(name)) return std::unexpected(failed("allowed program " + quoted(name) + " must be a bare basename"));
    bool seen = false;
    for (const AllowedProgram& p : programs) seen = seen || p.name == name;
    if (seen) continue;
    std::optional<std::string> path = find_program(name, path_text);
    if (!path) return std::unexpected(failed("allowed program " + quoted(name) + " not found on the search path (PATH)"));
    programs.push_back({name, std::move(*path)});
  }
  return std::make_unique<RunCommandTool>(std::move(programs), std::string(canonical.get()), std::move(*handle),
                                          timeout_ms);
}

}  // namespace roz::ai
