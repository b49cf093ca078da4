// Fault injection: named points in the engine where a test can make one
// pass throw, to show that whatever the engine holds at that point (an
// open transaction, a schema snapshot, a lock) is released or restored on
// the way out.
//
// At most one fault is armed at a time, process-wide: the point named
// `site` lets `passes` passes go by and throws on the next one, then the
// fault is spent. `OutOfMemory` throws `std::bad_alloc`, as an exhausted
// heap does; `Exception` throws `InjectedFault`, an ordinary exception.
// Where the system reports the failure as a value instead (a thread that
// cannot start, a cipher context or a mapping that cannot be made), the
// point asks `fault_fails` and the caller takes the failure's own path, as
// the system's refusal would send it. Unarmed, a point costs one relaxed
// atomic load. Only tests arm faults (the C++ tests directly, the Python
// tests through a test hook).
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace roz::platform {

enum class FaultKind : std::uint8_t { OutOfMemory, Exception };

// The platform's points, by the names tests arm them with.
// The start of every thread the engine starts (start_thread).
inline constexpr std::string_view kThreadStartFaultSite = "platform.thread_start";
// Every task of a worker-pool batch, before the task runs.
inline constexpr std::string_view kPoolTaskFaultSite = "platform.pool_task";
// Every new AES context (the page cipher's workspaces, sealed blobs).
inline constexpr std::string_view kCipherContextFaultSite = "platform.cipher_context";
// Every draw from the secure random generator and every refill of a Drbg.
inline constexpr std::string_view kRandomGeneratorFaultSite = "platform.random_generator";

class InjectedFault : public std::runtime_error {
 public:
  InjectedFault() : std::runtime_error("injected fault") {}
};

void arm_fault(std::string_view site, std::uint64_t passes, FaultKind kind);
// Drops an armed fault that has not fired.
void disarm_fault();
// Whether the fault armed last has fired.
bool fault_fired();

namespace detail {
extern std::atomic<bool> g_fault_armed;
void pass_fault_point(std::string_view site);
}  // namespace detail

inline void fault_point(std::string_view site) {
  if (detail::g_fault_armed.load(std::memory_order_relaxed)) [[unlikely]] {
    detail::pass_fault_point(site);
  }
}

// Whether the fault armed at `site` fires on this pass, whatever its kind:
// for a point whose failure is a value.
bool fault_fails(std::string_view site);

}  // namespace roz::platform
