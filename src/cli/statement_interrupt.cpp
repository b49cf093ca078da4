#include "cli/statement_interrupt.h"

#include <atomic>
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
    : token_(std::make_shared<buffer::CancelToken>()), scope_(&database, token_) {
  g_token.store(token_.get());
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  ::sigaction(SIGINT, &interrupt, &previous_);
}

StatementInterrupt::~StatementInterrupt() {
  ::sigaction(SIGINT, &previous_, nullptr);
  g_token.store(nullptr);
}

}  // namespace roz::cli
