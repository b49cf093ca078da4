#include "platform/fault_injection.h"

#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace roz::platform {
namespace detail {
std::atomic<bool> g_fault_armed{false};
}  // namespace detail

namespace {

struct ArmedFault {
  std::string site;
  std::uint64_t passes = 0;
  FaultKind kind = FaultKind::OutOfMemory;
  bool fired = false;
};

std::mutex g_mutex;
ArmedFault g_fault;

}  // namespace

void arm_fault(std::string_view site, std::uint64_t passes, FaultKind kind) {
  std::lock_guard lock(g_mutex);
  g_fault = ArmedFault{std::string(site), passes, kind, false};
  detail::g_fault_armed.store(true, std::memory_order_relaxed);
}

void disarm_fault() {
  std::lock_guard lock(g_mutex);
  detail::g_fault_armed.store(false, std::memory_order_relaxed);
}

bool fault_fired() {
  std::lock_guard lock(g_mutex);
  return g_fault.fired;
}

namespace {

// Whether the armed fault fires at `site` now; it is then spent.
std::optional<FaultKind> fire(std::string_view site) {
  std::lock_guard lock(g_mutex);
  if (!detail::g_fault_armed.load(std::memory_order_relaxed) || g_fault.site != site) return std::nullopt;
  if (g_fault.passes > 0) {
    --g_fault.passes;
    return std::nullopt;
  }
  g_fault.fired = true;
  detail::g_fault_armed.store(false, std::memory_order_relaxed);
  return g_fault.kind;
}

}  // namespace

void detail::pass_fault_point(std::string_view site) {
  const std::optional<FaultKind> kind = fire(site);
  if (!kind) return;
  if (*kind == FaultKind::OutOfMemory) throw std::bad_alloc();
  throw InjectedFault();
}

bool fault_fails(std::string_view site) {
  if (!detail::g_fault_armed.load(std::memory_order_relaxed)) [[likely]] return false;
  return fire(site).has_value();
}

}  // namespace roz::platform
