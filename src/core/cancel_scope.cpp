#include "core/cancel_scope.h"

#include <utility>
#include <vector>

#include "platform/fatal.h"
#include "platform/per_thread.h"

namespace roz::core {
namespace {

struct Entry {
  const void* database;
  buffer::SharedCancelToken token;
};

thread_local constinit platform::PerThread<std::vector<Entry>> t_scopes;

}  // namespace

CancelScope::CancelScope(const void* database, buffer::SharedCancelToken token) : database_(database) {
  t_scopes.get().push_back({database, std::move(token)});
}

CancelScope::~CancelScope() {
  std::vector<Entry>* scopes = t_scopes.if_made();
  platform::check(scopes != nullptr && !scopes->empty(), "scoped cancellation stack remains balanced");
  platform::check(scopes->back().database == database_, "scoped cancellation stack remains properly nested");
  scopes->pop_back();
}

buffer::SharedCancelToken CancelScope::innermost(const void* database, bool& found) {
  found = false;
  const std::vector<Entry>* scopes = t_scopes.if_made();
  if (scopes == nullptr) return nullptr;
  for (auto it = scopes->rbegin(); it != scopes->rend(); ++it) {
    if (it->database == database) {
      found = true;
      return it->token;
    }
  }
  found = false;
  return nullptr;
}

}  // namespace roz::core
