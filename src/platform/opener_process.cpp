#include "platform/opener_process.h"

#include <unistd.h>

namespace roz::platform {

OpenerProcess::OpenerProcess() : pid_(::getpid()) {}

bool OpenerProcess::current() const { return ::getpid() == pid_; }

std::string OpenerProcess::refusal() const {
  return "this database handle was opened by process " + std::to_string(pid_) + " and inherited by process " +
         std::to_string(::getpid()) + " through a fork; a forked process must connect to the database itself";
}

}  // namespace roz::platform
