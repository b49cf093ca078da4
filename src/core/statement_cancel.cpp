#include "core/statement_cancel.h"

#include <atomic>
#include <cstdint>

#include "core/cancel_scope.h"
#include "core/database.h"
#include "platform/per_thread.h"

namespace roz::core {
namespace {

std::atomic<std::uint64_t> installs{1};

struct Memo {
  const Database* database = nullptr;  // null: the token is a scope's, never reused
  std::uint64_t install = 0;
  buffer::SharedCancelToken token;
};

thread_local constinit platform::PerThread<Memo> t_memo;

}  // namespace

const buffer::SharedCancelToken& statement_cancel_token(const Database& database) {
  Memo& memo = t_memo.get();
  bool scoped = false;
  buffer::SharedCancelToken token = CancelScope::innermost(&database, scoped);
  if (scoped) {
    memo = {nullptr, 0, std::move(token)};
    return memo.token;
  }
  // The count is read before the token: an install racing with this read
  // moves it after storing its token, so the next statement looks again.
  const std::uint64_t install = installs.load(std::memory_order_acquire);
  if (memo.database != &database || memo.install != install) memo = {&database, install, database.cancel_token()};
  return memo.token;
}

void note_cancel_install() { installs.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace roz::core
