// VectorIndex and Filter: an in-memory filtered ANN index over a fixed
// snapshot of (id, vector) rows with optional integer attributes, and the
// conjunctive attribute filter its searches take. Both are immutable once
// built and usable from any thread; neither touches a database. The build
// runs without the interpreter lock; searches keep it.
#pragma once

#include "python/binding/py_class.h"

namespace roz::python {

PyClass& vector_index_class();
PyClass& filter_class();

}  // namespace roz::python
