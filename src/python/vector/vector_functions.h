// The five vector functions of the module: the vector index's distance
// arithmetic over NumPy float32 arrays, without building an index. They
// run with the interpreter lock held, copy their inputs before computing
// and never write the caller's arrays.
#pragma once

#include "python/binding/entry.h"
#include "python/vector/numpy_arrays.h"

namespace roz::python {

PyResult<PyRef> vector_l2_squared_function(PyObject* module, const CallArgs& call);
PyResult<PyRef> vector_inner_product_function(PyObject* module, const CallArgs& call);
PyResult<PyRef> vector_cosine_function(PyObject* module, const CallArgs& call);
PyResult<PyRef> vector_distance_function(PyObject* module, const CallArgs& call);
PyResult<PyRef> vector_normalize_function(PyObject* module, const CallArgs& call);

// A one-dimensional float32 array argument, or a TypeError naming it.
PyResult<ArrayView> float32_vector_argument(PyObject* object, const char* name);

}  // namespace roz::python
