// connect: opening, creating or sharing a database from Python, and the
// process-wide registry of open database files behind it.
//
// The database handle holds an exclusive lock on its file, so one process
// opens a file once. The registry maps each open file's canonical path to
// weak references (the core database, the connection token of the last
// handle built for it) and to two digests: the key file's contents and,
// keyed under a random per-process key, the last passphrase accepted. A
// repeated `connect` of an open file shares it after comparing digests
// (no key derivation unless the key file changed) and refuses arguments
// that cannot apply to an open database. Each thread also maps paths to
// the handles it built, so two `connect` calls on one thread share one
// connection. The registry never keeps anything alive.
#pragma once

#include <memory>

#include "core/database.h"
#include "mem/engine.h"
#include "python/binding/entry.h"

namespace roz::python {

PyResult<PyRef> connect_function(PyObject* module, const CallArgs& call);

// The memory engine of an open file, kept weakly by its registry entry so
// that every Database object of the file gets the same engine while it
// lives. Neither touches Python. An in-memory database has no entry.
std::shared_ptr<mem::Memory> recorded_memory_engine(const core::Database& database);
// Records `engine` unless a live one is recorded already; the engine to use.
std::shared_ptr<mem::Memory> record_memory_engine(const core::Database& database, std::shared_ptr<mem::Memory> engine);

}  // namespace roz::python
