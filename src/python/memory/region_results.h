// The region result classes: read-only snapshots of what a region records
// about itself. Each object owns its record outright and keeps nothing of
// the engine, the database or the region; Python cannot construct them.
#pragma once

#include "mem/region_row.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& region_identity_class();
PyResult<PyRef> make_region_identity(mem::RegionIdentity identity);
// The same record as listed by the maintenance inventory.
PyClass& memory_region_info_class();
PyResult<PyRef> make_memory_region_info(mem::RegionIdentity identity);

}  // namespace roz::python
