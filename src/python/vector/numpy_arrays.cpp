#include "python/vector/numpy_arrays.h"

#include <bit>
#include <string_view>

#include "python/binding/dict_helpers.h"
#include "python/binding/once_cell.h"
#include "python/binding/py_class.h"

namespace roz::python {
namespace {

static_assert(std::endian::native == std::endian::little, "typestr and format checks assume little-endian");

PyResult<PyObject*> numpy_module() {
  static OnceCell cell;
  return cell.get("module 'numpy'", [] { return checked(PyImport_ImportModule("numpy")); });
}

bool element_matches(const Py_buffer& view, Element element) {
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
  if (format.size() != 1) return false;
  const char c = format[0];
  switch (element) {
    case Element::Float32: return c == 'f' && view.itemsize == 4;
    case Element::Int64: return (c == 'q' || c == 'l') && view.itemsize == 8;
    case Element::UInt32: return (c == 'I' || c == 'L') && view.itemsize == 4;
    case Element::UInt64: return (c == 'Q' || c == 'L') && view.itemsize == 8;
  }
  return false;
}

// The owner of an outgoing array's buffer.
struct ArrayData {
  std::vector<float> f32;
  std::vector<std::uint64_t> u64;
  const void* data = nullptr;
  std::size_t length = 0;
  const char* typestr = "";
};

PyResult<PyRef> array_interface(PyObject* self) {
  const ArrayData& d = value_of<ArrayData>(self);
  auto dict = new_dict();
  if (!dict) return dict;
  auto shape = checked(Py_BuildValue("(n)", static_cast<Py_ssize_t>(d.length)));
  if (!shape) return shape;
  if (auto r = dict_set_object(dict->get(), "shape", std::move(*shape)); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_text(dict->get(), "typestr", d.typestr); !r) return fail(std::move(r.error()));
  auto data = checked(Py_BuildValue("(NO)", PyLong_FromVoidPtr(const_cast<void*>(d.data)), Py_False));
  if (!data) return data;
  if (auto r = dict_set_object(dict->get(), "data", std::move(*data)); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(dict->get(), "version", 3); !r) return fail(std::move(r.error()));
  return dict;
}

PyGetSetDef properties[] = {
    {"__array_interface__", getter_entry<&array_interface>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass array_data_class({
    .qualified_name = "rozaradiz.ArrayData",
    .doc = "The engine buffer behind a NumPy array returned by rozaradiz.",
    .basicsize = sizeof(Instance<ArrayData>),
    .dealloc = dealloc_entry<&release_instance<ArrayData>>,
    .properties = properties,
});

PyResult<PyRef> wrap(ArrayData data) {
  auto numpy = numpy_module();
  if (!numpy) return fail(std::move(numpy.error()));
  auto holder = make_instance<ArrayData>(array_data_class.type(), std::move(data));
  if (!holder) return holder;
  return checked(PyObject_CallMethod(*numpy, "asarray", "O", holder->get()));
}

// numpy wants a real address, even for an array without elements.
template <typename T>
void give_address(std::vector<T>& data) {
  if (data.capacity() == 0) data.reserve(1);
}

}  // namespace

bool is_ndarray(PyObject* object) {
  static PyObject* ndarray = nullptr;  // kept for the life of the process once found
  if (ndarray == nullptr) {
    PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
    PyRef module = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
    if (!module) {
      PyErr_Clear();
      return false;
    }
    ndarray = PyObject_GetAttrString(module.get(), "ndarray");
    if (ndarray == nullptr || !PyType_Check(ndarray)) {
      Py_CLEAR(ndarray);
      PyErr_Clear();
      return false;
    }
  }
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(ndarray)) != 0;
}

PyResult<std::optional<ArrayView>> ArrayView::of(PyObject* object, Element element, int ndim) {
  if (!is_ndarray(object)) return std::optional<ArrayView>{};
  ArrayView out;
  if (PyObject_GetBuffer(object, &out.view_, PyBUF_RECORDS_RO) < 0) {
    // An ndarray whose dtype has no buffer form (objects, datetimes) is
    // simply not an array of the wanted kind.
    PyErr_Clear();
    return std::optional<ArrayView>{};
  }
  out.held_ = true;
  if (out.view_.ndim != ndim || !element_matches(out.view_, element)) return std::optional<ArrayView>{};
  return std::optional<ArrayView>(std::move(out));
}

ArrayView::ArrayView(ArrayView&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}

ArrayView::~ArrayView() {
  if (held_) PyBuffer_Release(&view_);
}

std::optional<std::int64_t> ArrayView::step(int dim) const {
  const Py_ssize_t stride = view_.strides[dim];
  if (stride % view_.itemsize != 0) return std::nullopt;
  return static_cast<std::int64_t>(stride / view_.itemsize);
}

PyResult<PyRef> float32_array(std::vector<float> data) {
  give_address(data);
  ArrayData d;
  d.length = data.size();
  d.data = data.data();
  d.typestr = "<f4";
  d.f32 = std::move(data);  // moving keeps the buffer's address
  return wrap(std::move(d));
}

PyResult<PyRef> uint64_array(std::vector<std::uint64_t> data) {
  give_address(data);
  ArrayData d;
  d.length = data.size();
  d.data = data.data();
  d.typestr = "<u8";
  d.u64 = std::move(data);
  return wrap(std::move(d));
}

}  // namespace roz::python
