// MemoryMaintenance: the Python class of model-free access to a database's
// memory data. The object holds one reference to the core database (the
// maintenance handle) and nothing else, so it outlives the Database that
// made it; like Memory it has no owning-thread check.
#pragma once

#include <memory>

#include "core/database.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct MaintenanceValue {
  std::shared_ptr<core::Database> database;
};

PyClass& memory_maintenance_class();
// Database.memory_maintenance(): the schema checks, then a new object.
PyResult<PyRef> open_memory_maintenance(std::shared_ptr<core::Database> database);

}  // namespace roz::python
