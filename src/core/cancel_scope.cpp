#include "core/cancel_scope.h"

#include <utility>
#include <vector>

#include "platform/fatal.h"

namespace roz::core {
namespace {

struct Entry {
  const void* database;
  buffer::SharedCancelToken token;
};

thread_local std::vector<Entry> scopes;

}  // namespace

CancelScope::CancelScope(const void* database, buffer::SharedCancelToken token) : database_(database) {
  scopes.push_back({database, std::move(token)});
}

CancelScope::~CancelScope() {
  platform::check(!scopes.empty(), "scoped cancellation stack remains balanced");
  platform::check(scopes.back().database == database_, "scoped cancellation stack remains properly nested");
  scopes.pop_back();
}

buffer::SharedCancelToken CancelScope::innermost(const void* database, bool& found) {
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    if (it->database == database) {
      found = true;
      return it->token;
    }
  }
  found = false;
  return nullptr;
}

}  // namespace roz::core
