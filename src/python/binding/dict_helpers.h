// Building result dictionaries and talking to Python objects by name.
//
// Every dictionary the module returns is built through these helpers, so
// their values follow one convention: texts become str, integers int,
// floats float (a 32-bit float widened), an absent optional None, byte
// strings bytes, and a caller-made object is moved in. Items are inserted
// in the order the caller sets them, which is the order Python iterates.
// Each helper returns the host's exception unchanged when the host refuses.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/binding/failure.h"

namespace roz::python {

PyResult<PyRef> new_dict();

// Moves `value` into the dictionary (consumed whether or not it succeeds).
PyResult<void> dict_set_object(PyObject* dict, const char* key, PyRef value);
PyResult<void> dict_set_text(PyObject* dict, const char* key, std::string_view text);
PyResult<void> dict_set_bytes(PyObject* dict, const char* key, std::span<const std::uint8_t> bytes);
PyResult<void> dict_set_bool(PyObject* dict, const char* key, bool value);
PyResult<void> dict_set_float(PyObject* dict, const char* key, double value);
PyResult<void> dict_set_none(PyObject* dict, const char* key);

PyResult<PyRef> py_int(std::int64_t value);
// A new list of int, in order.
PyResult<PyRef> py_int_list(std::span<const std::int64_t> values);
// A new list of str, in order.
PyResult<PyRef> py_str_list(std::span<const std::string> texts);
PyResult<PyRef> py_uint(std::uint64_t value);

// A new list with one object per element, made by `make`, in order; the
// first failure drops what was made.
template <typename T, typename Make>
PyResult<PyRef> py_list(std::span<const T> items, Make make) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyResult<PyRef> item = make(items[i]);
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

template <std::integral T>
PyResult<void> dict_set_int(PyObject* dict, const char* key, T value) {
  auto made = std::is_signed_v<T> ? py_int(static_cast<std::int64_t>(value)) : py_uint(static_cast<std::uint64_t>(value));
  if (!made) return fail(std::move(made.error()));
  return dict_set_object(dict, key, std::move(*made));
}

template <std::integral T>
PyResult<void> dict_set_int(PyObject* dict, const char* key, std::optional<T> value) {
  if (!value) return dict_set_none(dict, key);
  return dict_set_int(dict, key, *value);
}

// The attribute, or the host's exception.
PyResult<PyRef> get_attr(PyObject* object, const char* name);
// The hasattr rule: nothing on AttributeError, any other error raised.
PyResult<std::optional<PyRef>> get_optional_attr(PyObject* object, const char* name);
// Nothing when `object` has a callable attribute `name`; else TypeError
// `message` (any error but AttributeError while looking is raised).
PyResult<void> require_callable_attr(PyObject* object, const char* name, const char* message);
PyResult<void> set_attr_none(PyObject* object, const char* name);

}  // namespace roz::python
