// Close hooks: how work that runs against a database on threads of its own
// (a background index build) is stopped before the database lets go of its
// storage.
//
// Such work registers a stop with `on_database_close`, in the database's
// shared registry; the database runs `run_database_close` first thing when
// it closes, which runs every stop once, newest first, outside the
// registry's lock (a stop may join a thread that uses the registry). A stop
// registered after that runs at once.
#pragma once

#include <functional>

#include "core/shared_state.h"

namespace roz::core {

void on_database_close(SharedStateRegistry& registry, std::function<void()> stop);
void run_database_close(SharedStateRegistry& registry);

}  // namespace roz::core
