// MemoryRegionInventory: one region of an inventory pass with its live-atom
// count or the reason it could not be counted. Read-only; the region
// attribute builds a new MemoryRegionInfo on every read.
#pragma once

#include "mem/inventory.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& memory_region_inventory_class();
PyResult<PyRef> make_memory_region_inventory(mem::MemoryRegionInventory entry);

}  // namespace roz::python
