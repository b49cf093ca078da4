#include "ai/tools/run_command_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/scrub_table.h"
#include "ai/tools/tool_test_support.h"
#include "sql/json/json_render.h"
#include "support/temp_dir.h"

namespace roz::ai {
namespace {

namespace fs = std::filesystem;
using sql::json::JsonValue;
using test::args;
using test::json;
using test::outcome;
using test::str;

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { workdir_ = fs::canonical(dir_.path()).string(); }

  std::unique_ptr<AgentTool> tool(std::vector<std::string> allowed, std::uint64_t timeout_ms = 60000,
                                  std::optional<std::string_view> search_path = {}) {
    auto made = make_run_command_tool(allowed, workdir_, timeout_ms, search_path);
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : nullptr;
  }
  // The result object of a sh -c run.
  JsonValue sh(const AgentTool& t, std::string script) {
    auto r = t.call(args({{"program", str("sh")}, {"args", JsonValue::array({str("-c"), str(std::move(script))})}}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? json(*r) : JsonValue();
  }
  static std::string member(const JsonValue& result, std::string_view key) {
    const JsonValue* v = result.is_object() ? result.as_object().find(key) : nullptr;
    return v == nullptr ? "absent" : sql::json::to_json_text(*v);
  }

  roz::test::TempDir dir_;
  std::string workdir_;
};

TEST(RunCommandNames, BareNameTest) {
  for (const char* name : {"", "..", "../bin/ls", "/bin/ls", "a\\b", "a b", "a\tb", "a\xc2\x85" "b", "a\xe2\x80\x83",
                           "run.BAT", "x.js.", "X.Cmd", "...", ".", "a..b"}) {
    EXPECT_FALSE(is_bare_name(name)) << name;
  }
  for (const char* name : {"ls", "python3", "x.txt", "git-lfs", ".hidden", "caf\xc3\xa9", "run.bat_"}) {
    EXPECT_TRUE(is_bare_name(name)) << name;
  }
}

TEST(RunCommandArguments, DecodesArraysStringsAndRefusesTheRest) {
  const std::string malformed =
      "bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of strings, e.g. "
      "[\"test\", \"--release\"]";
  const std::string not_strings =
      "bad arguments for run_command: every element of the 'args' array must be a string, e.g. [\"test\", "
      "\"--release\"]";
  struct Case {
    const char* args;  // JSON text of the member; nullptr: absent
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "[]"},
      {"null", "[]"},
      {R"("test --release")", R"(["test","--release"])"},
      {R"("  \t ")", "[]"},
      {R"(" [\"test\", \"a b\"] ")", R"(["test","a b"])"},
      {R"("; rm -rf /")", R"([";","rm","-rf","/"])"},
      {R"(["; rm -rf /"])", R"(["; rm -rf /"])"},
      {R"(["", "x"])", R"(["","x"])"},
      {R"("[test")", malformed},
      {R"("[1, 2]")", malformed},
      {"[1]", not_strings},
      {"7",
       "bad arguments for run_command: 'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a "
       "single string split on whitespace into literal tokens (e.g. \"test --release\")"},
      {"{}", "bad arguments for run_command: 'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or "
             "a single string split on whitespace into literal tokens (e.g. \"test --release\")"},
  };
  for (const Case& c : cases) {
    JsonValue value = c.args ? json(c.args) : JsonValue();
    auto r = decode_command_args(c.args ? &value : nullptr);
    const std::string got = r ? sql::json::to_json_text(llm::string_array(*r)) : r.error().message();
    EXPECT_EQ(got, c.expected) << (c.args ? c.args : "absent");
  }
}

TEST_F(RunCommandTest, TheChildSeesTheScrubbedEnvironmentAndStartsInTheWorkdir) {
  ::setenv("KESTRIX_KEY", "hunter2", 1);
  ::setenv("MY_SECRET_PATH", "/s", 1);
  ::setenv("github_token", "t", 1);
  ::setenv("MYSQL_PWD", "t", 1);
  ::setenv("DATABASE_URL", "postgres://u:hunter3@db/x", 1);
  ::setenv("MYSQL_ARGS", "--user=u --password=hunter4", 1);
  ::setenv("accessToken", "t", 1);
  ::setenv("NUM_TOKENS", "512", 1);
  // Passwords that begin with digits, then hold "/", "#", "?" or a space.
  const char* const digit_passwords[][2] = {{"DIGITS_SLASH", "postgres://u:2024/pw@h/db"},
                                            {"DIGITS_HASH", "postgres://u:12#ab@h/db"},
                                            {"DIGITS_QUERY", "mysql://u:12?ab@h/db"},
                                            {"DIGITS_SPACE", "redis://u:123 456@h"}};
  for (const auto& [name, value] : digit_passwords) ::setenv(name, value, 1);
  auto t = tool({"sh"});
  const JsonValue r = sh(*t, "env; pwd");
  for (const char* name : {"KESTRIX_KEY", "MY_SECRET_PATH", "github_token", "MYSQL_PWD", "DATABASE_URL", "MYSQL_ARGS",
                           "accessToken", "NUM_TOKENS"}) {
    ::unsetenv(name);
  }
  for (const auto& [name, value] : digit_passwords) ::unsetenv(name);
  ASSERT_TRUE(r.is_object());
  const std::string out = r.as_object().find("stdout")->as_string();
  for (const char* gone : {"hunter2", "hunter3", "hunter4", "MY_SECRET_PATH", "github_token", "MYSQL_PWD",
                           "accessToken"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  for (const auto& [name, value] : digit_passwords) EXPECT_EQ(out.find(name), std::string::npos) << value;
  EXPECT_NE(out.find("PATH="), std::string::npos);
  EXPECT_NE(out.find("NUM_TOKENS=512"), std::string::npos);
  EXPECT_TRUE(out.ends_with(workdir_ + "\n")) << out;
}

// Every row of the scrub's table in the caller's environment, a batch of
// distinct names at a time: the child (env -0) has each kept row as set and
// none of the removed ones.
TEST_F(RunCommandTest, TheChildGetsTheScrubTableRowByRow) {
  std::vector<const test::ScrubCase*> rows;
  for (const test::ScrubCase& c : test::kScrubNameRows) rows.push_back(&c);
  for (const test::ScrubCase& c : test::kScrubValueRows) rows.push_back(&c);
  std::vector<std::vector<const test::ScrubCase*>> batches;
  for (const test::ScrubCase* row : rows) {
    auto free = std::ranges::find_if(batches, [&](const auto& batch) {
      return std::ranges::none_of(batch,
                                  [&](const test::ScrubCase* c) { return std::string_view(c->name) == row->name; });
    });
    if (free == batches.end()) free = batches.insert(batches.end(), std::vector<const test::ScrubCase*>());
    free->push_back(row);
  }
  auto t = tool({"env"});
  for (const auto& batch : batches) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const test::ScrubCase* row : batch) {
      const char* before = std::getenv(row->name);
      saved.emplace_back(row->name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(row->name, row->value, 1);
    }
    auto r = t->call(args({{"program", str("env")}, {"args", JsonValue::array({str("-0")})}}));
    for (const auto& [name, before] : saved) {
      if (before) {
        ::setenv(name.c_str(), before->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ASSERT_TRUE(r) << r.error().message();
    const std::string out = json(*r).as_object().find("stdout")->as_string();
    std::map<std::string, std::string, std::less<>> child;
    for (std::size_t from = 0; from < out.size();) {
      std::size_t to = out.find('\0', from);
      if (to == std::string::npos) to = out.size();
      const std::string entry = out.substr(from, to - from);
      const std::size_t equals = entry.find('=');
      child[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
      from = to + 1;
    }
    for (const test::ScrubCase* row : batch) {
      const auto found = child.find(row->name);
      if (row->scrubbed) {
        EXPECT_EQ(found, child.end()) << row->name << "=" << row->value << " reached the child";
      } else {
        EXPECT_TRUE(found != child.end() && found->second == row->value) << row->name << "=" << row->value;
      }
    }
  }
}

// Whether this machine lets a process enter a user namespace of its own
// and map itself there, asked of a forked child.
bool user_namespaces_here() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1", ::geteuid(), ::geteuid());
    const int fd = ::unshare(CLONE_NEWUSER) == 0 ? ::open("/proc/self/uid_map", O_WRONLY) : -1;
    ::_exit(fd >= 0 && ::write(fd, map, std::strlen(map)) > 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child holds no descriptor of this process, also one open without
// close-on-exec, and cannot read this process's environment, memory or
// descriptors through /proc, whatever user this runs as.
TEST_F(RunCommandTest, TheChildHoldsNothingOfTheHost) {
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  ASSERT_EQ(::dup2(inheritable, 200), 200);
  auto t = tool({"sh"});
  const JsonValue fds = sh(*t, "ls /proc/$$/fd");
  ::close(200);
  ::close(inheritable);
  EXPECT_EQ(member(fds, "stdout"), "\"0\\n1\\n2\\n\"");
  if (!user_namespaces_here()) GTEST_SKIP() << "user namespaces are not available here";
  const std::string host = "/proc/" + std::to_string(::getpid());
  const JsonValue reads = sh(*t, "for f in environ mem maps; do head -c 0 " + host + "/$f 2>/dev/null; echo $?; done; "
                                 "readlink " + host + "/fd/0 " + host + "/cwd; echo $?; cat " + host +
                                 "/comm >/dev/null; echo $?");
  // The host itself is in plain view: only what needs ptrace access is not.
  EXPECT_EQ(member(reads, "stdout"), "\"1\\n1\\n1\\n1\\n0\\n\"");
}

// A working directory replaced by a link after registration is not
// followed: the child starts in the directory registered.
TEST_F(RunCommandTest, TheChildStartsInTheDirectoryRegistered) {
  fs::create_directories(workdir_ + "/w");
  fs::create_directories(workdir_ + "/elsewhere");
  auto made = make_run_command_tool(std::vector<std::string>{"sh"}, workdir_ + "/w", 60000);
  ASSERT_TRUE(made) << made.error().message();
  fs::rename(workdir_ + "/w", workdir_ + "/w-registered");
  fs::create_directory_symlink(workdir_ + "/elsewhere", workdir_ + "/w");
  EXPECT_EQ(member(sh(**made, "pwd -P"), "stdout"), "\"" + workdir_ + "/w-registered\\n\"");
}

TEST_F(RunCommandTest, ExitStatusOutputAndTruncation) {
  auto t = tool({"sh"});
  EXPECT_EQ(sql::json::to_json_text(sh(*t, "echo out; echo err >&2; exit 3")),
            R"({"exit_code":3,"stderr":"err\n","stdout":"out\n","timed_out":false,"truncated":false})");
  EXPECT_EQ(sql::json::to_json_text(sh(*t, "true")),
            R"({"exit_code":0,"stderr":"","stdout":"","timed_out":false,"truncated":false})");
  EXPECT_EQ(member(sh(*t, "printf '\\377ok'"), "stdout"), "\"\xef\xbf\xbdok\"");
  EXPECT_EQ(member(sh(*t, "kill -9 $$"), "exit_code"), "null");

  const JsonValue big = sh(*t, "yes 0123456789abcdef | head -c 2097152");
  EXPECT_EQ(member(big, "truncated"), "true");
  EXPECT_EQ(member(big, "exit_code"), "0");
  EXPECT_TRUE(big.as_object().find("stdout")->as_string().starts_with("0123456789abcdef\n0123456789abcdef\n"));
  EXPECT_EQ(big.as_object().find("stdout")->as_string().size(), kCommandOutputCap);
}

TEST_F(RunCommandTest, ATimeOutKillsTheWholeProcessGroup) {
  auto t = tool({"sh"}, 300);
  // The background sleep holds standard output open: the output comes back
  // only because the kill reached it as well as the shell.
  const JsonValue r = sh(*t, "sleep 60 & echo started; wait");
  EXPECT_EQ(member(r, "timed_out"), "true");
  EXPECT_EQ(member(r, "exit_code"), "null");
  EXPECT_EQ(member(r, "stdout"), "\"started\\n\"");
}

// Whether the process ends, waiting on its exit (not on a clock); a
// process that is already gone has ended.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool exited = ::poll(&p, 1, 120000) == 1;
  ::close(fd);
  return exited;
}

TEST_F(RunCommandTest, NothingTheCommandStartedInItsGroupOutlivesIt) {
  auto t = tool({"sh"});
  // The sleep holds no pipe: the shell's end alone returns the call.
  const JsonValue detached = sh(*t, "sleep 1000 >/dev/null 2>&1 & echo $!");
  EXPECT_EQ(member(detached, "exit_code"), "0");
  const std::string pid = detached.as_object().find("stdout")->as_string();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ends(static_cast<pid_t>(std::stol(pid)))) << pid;

  // A sleep holding the pipes dies with the shell, so the output written
  // before the end comes back at once, all of it.
  EXPECT_EQ(sql::json::to_json_text(sh(*t, "echo first; sleep 30 & echo bye2")),
            R"({"exit_code":0,"stderr":"","stdout":"first\nbye2\n","timed_out":false,"truncated":false})");
}

TEST_F(RunCommandTest, AProcessOutOfTheGroupHoldingTheOutputDoesNotHoldTheCall) {
  auto t = tool({"sh"});
  EXPECT_NE(t->descriptor().description.find("one that leaves the group (setsid) is out of reach"), std::string::npos);
  // The shell ends only once the sleep has left its group; the sleep keeps
  // both pipes open far past the grace the call gives its readers, and what
  // was written before the end still comes back.
  const JsonValue r = sh(*t, "setsid sh -c 'echo $$ >escaped.pid; exec sleep 60' & "
                             "until [ -s escaped.pid ]; do sleep 0.01; done; cat escaped.pid; echo oops >&2");
  const std::string out = r.as_object().find("stdout")->as_string();
  ASSERT_FALSE(out.empty());
  ::kill(static_cast<pid_t>(std::stol(out)), SIGKILL);
  EXPECT_EQ(member(r, "exit_code"), "0");
  EXPECT_EQ(member(r, "stderr"), "\"oops\\n\"");
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

std::size_t entries(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++n;
  return n;
}

// The threads of this process once every joined one has left /proc: the
// kernel lists a thread's task for a moment after its join has returned.
// Waits for that removal, re-reading the list; gives up (and fails the
// test) only after far longer than a loaded machine takes.
std::size_t threads_once_joined_are_gone(std::size_t expected) {
  std::size_t n = entries("/proc/self/task");
  for (int i = 0; i < 60000 && n > expected; ++i) {
    ::usleep(1000);
    n = entries("/proc/self/task");
  }
  return n;
}

TEST_F(RunCommandTest, EscapedProcessesLeaveNoThreadOrDescriptorBehind) {
  auto t = tool({"sh"});
  // A first call, so that a thread a runtime starts along with the
  // process's first thread of its own (a sanitizer's) is in the baseline.
  const std::size_t before = entries("/proc/self/task");
  sh(*t, "true");
  const std::size_t threads = threads_once_joined_are_gone(before + 1);
  const std::size_t descriptors = entries("/proc/self/fd");
  std::vector<pid_t> escaped;
  for (int i = 0; i < 20; ++i) {
    // The sleep leaves the group with both pipes open and outlives the call.
    const JsonValue r = sh(*t, "setsid sh -c 'echo $$ >escaped.pid; exec sleep 1000' & "
                               "until [ -s escaped.pid ]; do sleep 0.01; done; cat escaped.pid; rm escaped.pid; "
                               "echo x");
    const std::string out = r.is_object() ? r.as_object().find("stdout")->as_string() : "";
    if (out.empty()) break;
    escaped.push_back(static_cast<pid_t>(std::stol(out)));
    EXPECT_TRUE(out.ends_with("\nx\n")) << out;
  }
  const std::size_t threads_after = threads_once_joined_are_gone(threads);
  const std::size_t descriptors_after = entries("/proc/self/fd");
  for (pid_t pid : escaped) ::kill(pid, SIGKILL);
  for (pid_t pid : escaped) EXPECT_TRUE(ends(pid)) << pid;
  EXPECT_EQ(escaped.size(), 20u);
  EXPECT_LE(threads_after, threads);
  EXPECT_EQ(descriptors_after, descriptors);
}

TEST_F(RunCommandTest, NulBytesAreRefusedBeforeAnythingRuns) {
  auto t = tool({"sh"});
  const std::string marker = "touch ran; echo ";
  struct Case {
    JsonValue arguments;
    std::string expected;
  };
  const Case cases[] = {
      {args({{"program", str(std::string("sh\0", 3))}, {"args", JsonValue::array({str("-c"), str("touch ran")})}}),
       "bad arguments for run_command: program must not contain a NUL byte"},
      {args({{"program", str("sh")}, {"args", JsonValue::array({str("-c"), str(marker + std::string("\0 hi", 4))})}}),
       "bad arguments for run_command: argument 2 must not contain a NUL byte"},
      {args({{"program", str("sh")}, {"args", str(std::string("-c touch\0ran", 12))}}),
       "bad arguments for run_command: argument 2 must not contain a NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(*t, c.arguments), c.expected);
  EXPECT_FALSE(fs::exists(workdir_ + "/ran"));
}

TEST_F(RunCommandTest, ProgramsAreCheckedAndFoundAtRegistration) {
  // A script in the working directory named like an allowed program, with
  // the directory on the search path as a relative entry.
  const std::string impostor = workdir_ + "/sh";
  std::ofstream(impostor) << "#!/bin/sh\necho impostor\n";
  ::chmod(impostor.c_str(), 0755);
  auto t = tool({"sh", "true", "sh"}, 60000, std::string_view(".::/usr/bin:/bin"));
  EXPECT_EQ(member(sh(*t, "echo real"), "stdout"), "\"real\\n\"");
  EXPECT_EQ(outcome(*t, args({{"program", str("ls")}})),
            "tool run_command failed: program \"ls\" not in allowlist; allowed programs: [\"sh\", \"true\"]");
  // A refused name comes back by its first bytes and its length.
  const std::string huge(8 << 20, 'x');
  EXPECT_EQ(outcome(*t, args({{"program", str(huge)}})),
            "tool run_command failed: program \"" + std::string(kEchoPrefixBytes, 'x') +
                "\"... (8388608 bytes) not in allowlist; allowed programs: [\"sh\", \"true\"]");
  EXPECT_EQ(outcome(*t, args({{"program", str("/bin/sh")}})),
            "tool run_command failed: program must be a bare basename (no path separator, no '..', no whitespace, "
            "and not a .bat/.cmd/.com/script wrapper)");
  EXPECT_EQ(outcome(*t, args({{"args", str("x")}})), "bad arguments for run_command: missing string 'program'");

  ExecPermissions exec{{"sh", "true"}, workdir_, 60000};
  EXPECT_EQ(t->permissions().exec, exec);
  EXPECT_FALSE(t->permissions().filesystem || t->permissions().network);
  EXPECT_TRUE(t->descriptor().description.starts_with("Run an allowlisted program (argument vector, no shell) in the "
                                                "working directory " + workdir_ + " and capture its output."));

  auto bad_name = make_run_command_tool(std::vector<std::string>{"sh", "a b"}, workdir_, 1000);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "tool run_command failed: allowed program \"a b\" must be a bare basename");
  // A name found nowhere is refused when registered, not when first called.
  auto missing = make_run_command_tool(std::vector<std::string>{"sh", "no-such-prog"}, workdir_, 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "tool run_command failed: allowed program \"no-such-prog\" not found on the search path (PATH)");
  auto bad_dir = make_run_command_tool(std::vector<std::string>{"sh"}, workdir_ + "/gone", 1000);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message(), "tool run_command failed: working dir " + workdir_ +
                                           "/gone is not resolvable: No such file or directory");
}

}  // namespace
}  // namespace roz::ai
