#include "ai/tools/run_command_tool.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST(RunCommandEnvironment, ScrubsCredentialsAndPassesTheRest) {
  for (const char* name : {"MY_SECRET_PATH", "github_token", "GH_TOKEN", "OPENAI_API_KEY", "some_apikey", "KESTRIX_KEY",
                           "kestrix_key", "ROZ_KEY", "DB_PASSPHRASE", "passphrase_file", "X_PRIVATE_KEY_PATH",
                           "GOOGLE_APPLICATION_CREDENTIALS", "MYSQL_PASSWORD", "ROZ_BUILD_DIR"}) {
    EXPECT_TRUE(is_scrubbed_variable(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "KEYBOARD", "MONKEY", "KEY_PATH", "LANG", "TOKENS"}) {
    EXPECT_FALSE(is_scrubbed_variable(name)) << name;
  }
  char a[] = "PATH=/bin";
  char b[] = "kestrix_key=x";
  char c[] = "HOME=/root";
  char d[] = "github_token=t";
  char* env[] = {a, b, c, d, nullptr};
  EXPECT_EQ(scrubbed_environment(env), (std::vector<std::string>{"PATH=/bin", "HOME=/root"}));
}

TEST_F(RunCommandTest, TheChildSeesTheScrubbedEnvironmentAndStartsInTheWorkdir) {
  ::setenv("KESTRIX_KEY", "hunter2", 1);
  ::setenv("MY_SECRET_PATH", "/s", 1);
  ::setenv("github_token", "t", 1);
  auto t = tool({"sh"});
  const JsonValue r = sh(*t, "env; pwd");
  ::unsetenv("KESTRIX_KEY");
  ::unsetenv("MY_SECRET_PATH");
  ::unsetenv("github_token");
  ASSERT_TRUE(r.is_object());
  const std::string out = r.as_object().find("stdout")->as_string();
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.find("MY_SECRET_PATH"), std::string::npos);
  EXPECT_EQ(out.find("github_token"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
  EXPECT_TRUE(out.ends_with(workdir_ + "\n")) << out;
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
  // both pipes open far past the 2 seconds the call waits for them, and
  // what was written before the end still comes back.
  const JsonValue r = sh(*t, "setsid sh -c 'echo $$ >escaped.pid; exec sleep 60' & "
                             "until [ -s escaped.pid ]; do sleep 0.01; done; cat escaped.pid; echo oops >&2");
  const std::string out = r.as_object().find("stdout")->as_string();
  ASSERT_FALSE(out.empty());
  ::kill(static_cast<pid_t>(std::stol(out)), SIGKILL);
  EXPECT_EQ(member(r, "exit_code"), "0");
  EXPECT_EQ(member(r, "stderr"), "\"oops\\n\"");
  EXPECT_TRUE(out.ends_with("\n")) << out;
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
  auto t = tool({"sh", "nosuch", "sh"}, 60000, std::string_view(".::/usr/bin:/bin"));
  EXPECT_EQ(member(sh(*t, "echo real"), "stdout"), "\"real\\n\"");
  EXPECT_EQ(outcome(*t, args({{"program", str("nosuch")}})),
            "tool run_command failed: spawn nosuch: No such file or directory");
  EXPECT_EQ(outcome(*t, args({{"program", str("ls")}})),
            "tool run_command failed: program \"ls\" not in allowlist; allowed programs: [\"sh\", \"nosuch\"]");
  // A refused name comes back by its first bytes and its length.
  const std::string huge(8 << 20, 'x');
  EXPECT_EQ(outcome(*t, args({{"program", str(huge)}})),
            "tool run_command failed: program \"" + std::string(kEchoPrefixBytes, 'x') +
                "\"... (8388608 bytes) not in allowlist; allowed programs: [\"sh\", \"nosuch\"]");
  EXPECT_EQ(outcome(*t, args({{"program", str("/bin/sh")}})),
            "tool run_command failed: program must be a bare basename (no path separator, no '..', no whitespace, "
            "and not a .bat/.cmd/.com/script wrapper)");
  EXPECT_EQ(outcome(*t, args({{"args", str("x")}})), "bad arguments for run_command: missing string 'program'");

  ExecPermissions exec{{"sh", "nosuch"}, workdir_, 60000};
  EXPECT_EQ(t->permissions().exec, exec);
  EXPECT_FALSE(t->permissions().filesystem || t->permissions().network);
  EXPECT_TRUE(t->descriptor().description.starts_with("Run an allowlisted program (argument vector, no shell) in the "
                                                "working directory " + workdir_ + " and capture its output."));

  auto bad_name = make_run_command_tool(std::vector<std::string>{"sh", "a b"}, workdir_, 1000);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "tool run_command failed: allowed program \"a b\" must be a bare basename");
  auto bad_dir = make_run_command_tool(std::vector<std::string>{"sh"}, workdir_ + "/gone", 1000);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message(), "tool run_command failed: working dir " + workdir_ +
                                           "/gone is not resolvable: No such file or directory");
}

}  // namespace
}  // namespace roz::ai
