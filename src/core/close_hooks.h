// Close hooks: how work that runs against a database on threads of its own
// (a background index build) is stopped before the database lets go of its
// storage.
//
// Such work registers a stop with `on_database_close`, in the database's
// shared registry; the database runs `run_database_close` first thing when
// it closes, which runs every stop once, newest first, outside the
// registry's lock (a stop may join a thread that uses the registry). A stop
// registered after that runs at once. The database sets the hooks up when
// it is made (`prepare_database_close`), so that closing allocates nothing;
// a registration that cannot be made throws std::bad_alloc and keeps
// nothing, for its caller to undo the work it meant to stop.
#pragma once

#include <functional>

#include "core/shared_state.h"

namespace roz::core {

void prepare_database_close(SharedStateRegistry& registry);
void on_database_close(SharedStateRegistry& registry, std::function<void()> stop);
void run_database_close(SharedStateRegistry& registry) noexcept;

}  // namespace roz::core
