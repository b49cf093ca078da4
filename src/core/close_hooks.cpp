#include "core/close_hooks.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace roz::core {
namespace {

constexpr std::string_view kHooksKey = "kestrix-core:internal:close-hooks:v1";

struct CloseHooks {
  std::mutex mutex;
  bool closed = false;
  std::vector<std::function<void()>> stops;
};

std::shared_ptr<CloseHooks> hooks_of(SharedStateRegistry& registry) {
  return registry.get_or_create<CloseHooks>(kHooksKey, [] { return std::make_shared<CloseHooks>(); });
}

}  // namespace

void on_database_close(SharedStateRegistry& registry, std::function<void()> stop) {
  const auto hooks = hooks_of(registry);
  {
    std::lock_guard lock(hooks->mutex);
    if (!hooks->closed) {
      hooks->stops.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void prepare_database_close(SharedStateRegistry& registry) { (void)hooks_of(registry); }

void run_database_close(SharedStateRegistry& registry) noexcept {
  // Made with the database; a lookup by a view of the key allocates nothing.
  const auto hooks = registry.find<CloseHooks>(kHooksKey);
  if (!hooks) return;
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(hooks->mutex);
    hooks->closed = true;
    stops.swap(hooks->stops);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace roz::core
