// Starting a thread of the engine's own.
//
// A thread the system cannot give (no memory for its stack or for its
// bookkeeping, the thread limit reached) is an error value, never an
// exception, so the caller decides: run on fewer threads, leave the work
// for a later try, or say what could not start. A thread is started only
// while the address space holds its stack, its first heap and a margin
// beside them (one start at a time), and before the call returns it makes
// its first allocation and then takes its thread-local data: the system
// allocates that data at a thread's first use of it and ends the process
// when it cannot, so a thread whose first allocation fails ends at once
// and counts as not started.
// Whatever escapes the body ends that thread alone, never the process: a
// body whose work someone waits for catches its failures itself first and
// hands them over.
#pragma once

#include <expected>
#include <functional>
#include <thread>

#include "platform/platform_error.h"

namespace roz::platform {

// The refusal reads "out of memory while starting worker threads"
// (ErrorKind::OutOfMemory).
std::expected<std::thread, PlatformError> start_thread(std::move_only_function<void()> body);

}  // namespace roz::platform
