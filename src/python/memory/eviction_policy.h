// EvictionPolicy: an immutable carrier of the engine's eviction policy,
// made only by its static methods. Nothing is range-tested here; the
// engine's evict refuses what it cannot use.
#pragma once

#include "mem/eviction.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& eviction_policy_class();
// A copy of the policy an EvictionPolicy argument holds, taken with the
// interpreter lock held; anything else is a TypeError noting `name`.
PyResult<mem::EvictionPolicy> eviction_policy_argument(PyObject* object, const char* name);

}  // namespace roz::python
