#include "cli/statement_interrupt.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace roz::cli {
namespace {

// The handler only loads the pointer and stores the token's flag, both
// lock-free atomics and so safe inside a signal handler.
std::atomic<buffer::CancelToken*> g_token{nullptr};
static_assert(std::atomic<buffer::CancelToken*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void on_interrupt(int) {
  if (buffer::CancelToken* token = g_token.load()) token->cancel();
}

}  // namespace

StatementInterrupt::StatementInterrupt(const core::Database& database)
    : token_(std::make_shared<buffer::CancelToken>()) {
  attach(database);
  ::sigaction(SIGINT, nullptr, &previous_);
  install(0);  // no SA_RESTART: a read or write under way returns
}

StatementInterrupt::StatementInterrupt(ForRun) : token_(std::make_shared<buffer::CancelToken>()) {
  ::sigaction(SIGINT, nullptr, &previous_);
  if (previous_.sa_handler != SIG_IGN) install(SA_RESTART);
}

void StatementInterrupt::install(int flags) {
  outer_token_ = g_token.exchange(token_.get());
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;
  interrupt.sa_flags = flags;
  sigemptyset(&interrupt.sa_mask);
  ::sigaction(SIGINT, &interrupt, nullptr);
  installed_ = true;
}

StatementInterrupt::~StatementInterrupt() {
  if (!installed_) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  g_token.store(outer_token_);
}

void StatementInterrupt::attach(const core::Database& database) { scope_.emplace(&database, token_); }

bool StatementInterrupt::stops_run(bool step_ok) {
  if (!interrupted()) return false;
  if (step_ok && !stopped_) {
    std::fputs("Error: interrupted\n", stderr);
    std::fflush(stderr);
  }
  stopped_ = true;
  return true;
}

}  // namespace roz::cli
