// What the Python Database objects of one thread share for one database.
//
// A DatabaseHandle holds the core database, the SQL session (the engine's
// connection, used only under `connection_lock`) and a ConnectionToken, an
// empty marker that only the handle holds strongly: the open-database
// registry keeps it weakly to learn whether a handle, and so a connection,
// is alive for the file. Database objects made by `connect` on one thread
// for one file share one handle, and so one transaction.
#pragma once

#include <memory>
#include <mutex>

#include "core/database.h"
#include "mem/engine.h"
#include "python/sql/sql_session.h"

namespace roz::python {

struct ConnectionToken {};

struct DatabaseHandle {
  std::shared_ptr<core::Database> database;
  std::shared_ptr<ConnectionToken> connection_token = std::make_shared<ConnectionToken>();
  std::mutex connection_lock;
  std::unique_ptr<SqlSession> session;
};

// The Python Database object: pinned to the thread that called `connect`;
// `handle` is empty once the object is closed. `memory_engine` is set by
// the first `memory()` call and emptied by `close`.
struct DatabaseValue {
  unsigned long long owner_thread = 0;
  std::shared_ptr<DatabaseHandle> handle;
  std::shared_ptr<mem::Memory> memory_engine;
};

}  // namespace roz::python
