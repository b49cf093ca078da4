// Starting the child of one run_command call, kept from what the host
// holds.
//
// The child is forked and, before it runs the program, does only
// async-signal-safe system calls: it resets every signal to its default
// and unblocks them, starts a process group of its own, enters a user
// namespace of its own mapped to the host's user and group, enters the
// working directory through the handle opened at registration (never the
// path again, which a link may have replaced since), takes the three
// standard streams, closes every other descriptor, and executes the
// program with the environment it is given.
//
// The user namespace is what keeps the host from the child: a process
// outside the host's user namespace holds no capability in it, so the
// kernel refuses it the host's /proc entries that need ptrace access
// (environ, mem, maps, fd, cwd, root) whatever its user, root included.
// The child keeps the file access of the host's user and groups, but no
// capability outside its namespace (as root: no reading other users'
// private files, no change of owner, no port below 1024), and a
// set-user-id program does not raise its privileges. Where user
// namespaces cannot be had or mapped (a kernel or container that forbids
// them), the first child that finds so reports it, and this and every
// later child of the process starts without one: it can then read the
// host's /proc entries as any process of the host's user can.
#pragma once

#include <sys/types.h>

#include <expected>

namespace roz::ai {

struct CommandChildSetup {
  const char* program;  // absolute path
  char* const* argv;
  char* const* envp;
  int workdir;  // a descriptor of the working directory (O_PATH will do)
  int standard_input;
  int standard_output;
  int standard_error;
};

// The child's process id (it has begun to run the program), or the error
// number of the step that failed in it (the child is then reaped).
std::expected<pid_t, int> start_command_child(const CommandChildSetup& setup);

}  // namespace roz::ai
