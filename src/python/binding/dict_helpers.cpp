#include "python/binding/dict_helpers.h"

namespace roz::python {

PyResult<PyRef> new_dict() { return checked(PyDict_New()); }

PyResult<PyRef> py_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
PyResult<PyRef> py_uint(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyResult<void> dict_set_object(PyObject* dict, const char* key, PyRef value) {
  auto name = make_str(key);
  if (!name) return fail(std::move(name.error()));
  if (PyDict_SetItem(dict, name->get(), value.get()) < 0) return fetch_failure();
  return {};
}

PyResult<void> dict_set_text(PyObject* dict, const char* key, std::string_view text) {
  auto value = make_str(text);
  if (!value) return fail(std::move(value.error()));
  return dict_set_object(dict, key, std::move(*value));
}

PyResult<void> dict_set_bytes(PyObject* dict, const char* key, std::span<const std::uint8_t> bytes) {
  auto value = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
  if (!value) return fail(std::move(value.error()));
  return dict_set_object(dict, key, std::move(*value));
}

PyResult<void> dict_set_bool(PyObject* dict, const char* key, bool value) {
  return dict_set_object(dict, key, PyRef::boolean(value));
}

PyResult<void> dict_set_float(PyObject* dict, const char* key, double value) {
  auto made = checked(PyFloat_FromDouble(value));
  if (!made) return fail(std::move(made.error()));
  return dict_set_object(dict, key, std::move(*made));
}

PyResult<void> dict_set_none(PyObject* dict, const char* key) { return dict_set_object(dict, key, PyRef::none()); }

PyResult<PyRef> get_attr(PyObject* object, const char* name) { return checked(PyObject_GetAttrString(object, name)); }

PyResult<void> set_attr_none(PyObject* object, const char* name) {
  if (PyObject_SetAttrString(object, name, Py_None) < 0) return fetch_failure();
  return {};
}

PyResult<std::optional<PyRef>> get_optional_attr(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value != nullptr) return std::optional<PyRef>(PyRef::steal(value));
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_failure();
  PyErr_Clear();
  return std::optional<PyRef>();
}

PyResult<void> require_callable_attr(PyObject* object, const char* name, const char* message) {
  auto attr = get_optional_attr(object, name);
  if (!attr) return fail(std::move(attr.error()));
  if (!*attr || !PyCallable_Check((*attr)->get())) return fail(PyFailure::type_error(message));
  return {};
}

PyResult<PyRef> py_int_list(std::span<const std::int64_t> values) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto value = py_int(values[i]);
    if (!value) return value;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), value->release());
  }
  return list;
}

PyResult<PyRef> py_str_list(std::span<const std::string> texts) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = make_str(texts[i]);
    if (!text) return text;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), text->release());
  }
  return list;
}

}  // namespace roz::python
