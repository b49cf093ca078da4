// The calling thread's stack: how much of it is left.
//
// Code that recurses over outside input (the SQL parser) checks this as
// well as its depth limit, so that a thread with a small stack gets an
// error instead of a crash. The stack's bounds are asked of the system once
// per thread and kept for the thread's lifetime; every later call is a
// subtraction.
#pragma once

#include <cstddef>
#include <optional>

namespace roz::platform {

// Bytes between the caller's frame and the low end of the calling thread's
// stack; none when the system does not say.
std::optional<std::size_t> remaining_stack();

}  // namespace roz::platform
