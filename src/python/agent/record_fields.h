// Read-only attributes of the immutable record classes, one getter per
// field kind: the class's instance holds the engine record itself, and the
// getter builds a new Python value from the named member at every read.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/dict_helpers.h"
#include "python/binding/py_class.h"

namespace roz::python {

template <typename T, std::string T::*M>
PyResult<PyRef> text_field(PyObject* self) {
  return make_str(value_of<T>(self).*M);
}

template <typename T, std::optional<std::string> T::*M>
PyResult<PyRef> optional_text_field(PyObject* self) {
  const auto& value = value_of<T>(self).*M;
  if (!value) return PyRef::none();
  return make_str(*value);
}

template <typename T, std::vector<std::string> T::*M>
PyResult<PyRef> text_list_field(PyObject* self) {
  return py_str_list(value_of<T>(self).*M);
}

template <typename T, typename I, I T::*M>
  requires std::integral<I>
PyResult<PyRef> int_field(PyObject* self) {
  const I value = value_of<T>(self).*M;
  if constexpr (std::is_same_v<I, bool>) {
    return PyRef::boolean(value);
  } else if constexpr (std::is_signed_v<I>) {
    return py_int(value);
  } else {
    return py_uint(value);
  }
}

template <typename T, typename F, F T::*M>
  requires std::floating_point<F>
PyResult<PyRef> float_field(PyObject* self) {
  return checked(PyFloat_FromDouble(static_cast<double>(value_of<T>(self).*M)));
}

#define ROZ_FIELD(name, doc, ...) \
  { name, getter_entry<&__VA_ARGS__>, nullptr, doc, nullptr }

}  // namespace roz::python
