// NumPy arrays without the NumPy C API.
//
// Arrays come in through the buffer protocol: `ArrayView` holds a read-only
// view of one ndarray of a given element type and number of dimensions,
// strided or not, and copies elements out of it. Arrays go out through a
// private container that exposes `__array_interface__`: the new array's
// base is the container, which owns the engine buffer, so the data lives as
// long as the array and is freed with it. Only arrays of the running NumPy
// count: an object can only be an ndarray once numpy has been imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/failure.h"

namespace roz::python {

enum class Element : std::uint8_t { Float32, Int64, UInt32, UInt64 };

bool is_ndarray(PyObject* object);

class ArrayView {
 public:
  // A view when `object` is an ndarray of `ndim` dimensions and elements of
  // `element`; nothing when it is not; a failure when the host refused.
  static PyResult<std::optional<ArrayView>> of(PyObject* object, Element element, int ndim);

  ArrayView(ArrayView&& other) noexcept;
  ArrayView(const ArrayView&) = delete;
  ~ArrayView();

  std::size_t extent(int dim) const { return static_cast<std::size_t>(view_.shape[dim]); }
  // The step between elements of one dimension counted in elements, or
  // nothing when it is not a whole number of elements.
  std::optional<std::int64_t> step(int dim) const;

  template <typename T>
  T at(std::size_t i) const {
    return load<T>(static_cast<const char*>(view_.buf) + static_cast<std::ptrdiff_t>(i) * view_.strides[0]);
  }
  template <typename T>
  T at(std::size_t i, std::size_t j) const {
    return load<T>(static_cast<const char*>(view_.buf) + static_cast<std::ptrdiff_t>(i) * view_.strides[0] +
                   static_cast<std::ptrdiff_t>(j) * view_.strides[1]);
  }

 private:
  ArrayView() = default;
  template <typename T>
  static T load(const char* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
  }

  Py_buffer view_{};
  bool held_ = false;
};

// One-dimensional arrays that own the given buffers.
PyResult<PyRef> float32_array(std::vector<float> data);
PyResult<PyRef> uint64_array(std::vector<std::uint64_t> data);

}  // namespace roz::python
