#include "ai/tools/command_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace roz::ai {

namespace {

// What a child that could not run the program writes to its report pipe.
struct Report {
  int step;
  int code;
};
constexpr int kIsolationStep = 1;  // the user namespace could not be had
constexpr int kOtherStep = 2;

// Cleared for the life of the process by the first child that finds user
// namespaces unusable here.
std::atomic<bool> g_namespaces_usable{true};

struct Plan {
  const CommandChildSetup* setup;
  bool isolate;
  int report;  // the write end, above the standard streams
  int close_limit;
  char uid_map[64];
  char gid_map[64];
};

// The descriptor itself when it is above the standard streams, else a copy
// there held by `holder`.
std::expected<int, int> above_standard_streams(int fd, platform::UniqueFd& holder) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  holder.reset(moved);
  return moved;
}

// From here to the program only async-signal-safe calls: the forked child
// of a threaded process may find any lock held.
bool write_whole(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
  return ::close(fd) == 0 && written;
}

[[noreturn]] void run_child(const Plan& plan) {
  const CommandChildSetup& s = *plan.setup;
  int report = plan.report;
  const auto fail = [&report](int step) {
    const Report r{step, errno};
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
  };
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail(kOtherStep);
  if (plan.isolate && (::unshare(CLONE_NEWUSER) != 0 || !write_whole("/proc/self/setgroups", "deny") ||
                       !write_whole("/proc/self/uid_map", plan.uid_map) ||
                       !write_whole("/proc/self/gid_map", plan.gid_map))) {
    fail(kIsolationStep);
  }
  if (::fchdir(s.workdir) != 0) fail(kOtherStep);
  if (::dup2(s.standard_input, 0) < 0 || ::dup2(s.standard_output, 1) < 0 || ::dup2(s.standard_error, 2) < 0) {
    fail(kOtherStep);
  }
  // The report pipe goes to 3, closed by the exec; everything above it now.
  if (report != 3) {
    if (::dup2(report, 3) < 0) fail(kOtherStep);
    report = 3;
  }
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) fail(kOtherStep);
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < plan.close_limit; ++fd) (void)::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(kOtherStep);
  ::execve(s.program, s.argv, s.envp);
  fail(kOtherStep);
  ::_exit(127);  // not reached
}

std::expected<pid_t, Report> fork_child(const CommandChildSetup& setup, bool isolate) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(Report{kOtherStep, errno});
  platform::UniqueFd read_end(pipe_ends[0]);
  platform::UniqueFd write_end(pipe_ends[1]);
  platform::UniqueFd moved;
  auto report = above_standard_streams(write_end.get(), moved);
  if (!report) return std::unexpected(Report{kOtherStep, report.error()});

  Plan plan{&setup, isolate, *report, 1 << 16, {}, {}};
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    plan.close_limit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, rlim_t{1} << 20));
  }
  std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
  std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1\n", ::getegid(), ::getegid());

  // No handler of this process may run in the child before it has reset
  // them all.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  const int fork_error = errno;
  if (pid == 0) run_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(Report{kOtherStep, fork_error});

  write_end.reset();
  moved.reset();
  // The end of the pipe without a report is the exec: the program runs.
  Report r{};
  std::size_t have = 0;
  while (have < sizeof r) {
    const ssize_t n = ::read(read_end.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (have < sizeof r) return std::unexpected(Report{kOtherStep, EIO});
  return std::unexpected(r);
}

}  // namespace

std::expected<pid_t, int> start_command_child(const CommandChildSetup& setup) {
  // Every descriptor the child takes must survive its dup2 onto 0, 1 and 2.
  platform::UniqueFd held[4];
  CommandChildSetup s = setup;
  for (auto [fd, hold] : {std::pair{&s.workdir, &held[0]}, std::pair{&s.standard_input, &held[1]},
                          std::pair{&s.standard_output, &held[2]}, std::pair{&s.standard_error, &held[3]}}) {
    auto moved = above_standard_streams(*fd, *hold);
    if (!moved) return std::unexpected(moved.error());
    *fd = *moved;
  }
  if (g_namespaces_usable.load()) {
    auto started = fork_child(s, true);
    if (started) return *started;
    if (started.error().step != kIsolationStep) return std::unexpected(started.error().code);
    g_namespaces_usable.store(false);
  }
  auto started = fork_child(s, false);
  if (!started) return std::unexpected(started.error().code);
  return *started;
}

}  // namespace roz::ai
