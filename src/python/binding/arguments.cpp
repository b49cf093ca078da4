#include "python/binding/arguments.h"

#include <cmath>
#include <limits>

#include "platform/fault_injection.h"
#include "platform/path_text.h"
#include "python/binding/interned.h"
#include "python/binding/once_cell.h"

namespace roz::python {
namespace {

std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

PyFailure missing(const Signature& s, const char* kind, const std::vector<const char*>& names) {
  return PyFailure::type_error(std::string(s.display) + " missing " + std::to_string(names.size()) + " required " +
                               kind + (names.size() == 1 ? " argument: " : " arguments: ") + quoted_names(names));
}

PyResult<std::string> keyword_text(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    if (PyErr_Occurred()) return fetch_failure();
    return fail(PyFailure::type_error("keywords must be strings"));
  }
  return std::string(text, static_cast<std::size_t>(size));
}

struct Keyword {
  PyObject* name;
  PyObject* value;
};

PyFailure out_of_range() { return PyFailure::overflow_error("out of range integral type conversion attempted"); }

PyResult<BoundArgs> bind_common(const Signature& s, PyObject* const* positional, std::size_t n,
                                const std::vector<Keyword>& keywords) {
  BoundArgs out(s.size());
  const std::size_t max_positional = s.positional.size();
  if (n > max_positional) {
    std::size_t required = 0;
    for (const auto& p : s.positional) required += p.required ? 1 : 0;
    const std::string given = std::to_string(n) + (n == 1 ? " was" : " were");
    std::string message = std::string(s.display) + " takes ";
    if (required == max_positional) {
      message += std::to_string(max_positional);
    } else {
      message += "from " + std::to_string(required) + " to " + std::to_string(max_positional);
    }
    return fail(PyFailure::type_error(message + " positional arguments but " + given + " given"));
  }
  for (std::size_t i = 0; i < n; ++i) out.slot(i) = positional[i];
  for (const Keyword& k : keywords) {
    auto name = keyword_text(k.name);
    if (!name) return fail(std::move(name.error()));
    std::size_t index = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
      const Parameter& p = i < max_positional ? s.positional[i] : s.keyword_only[i - max_positional];
      if (*name == p.name) {
        index = i;
        break;
      }
    }
    if (index == s.size()) {
      return fail(PyFailure::type_error(std::string(s.display) + " got an unexpected keyword argument '" + *name + "'"));
    }
    if (out[index] != nullptr) {
      return fail(PyFailure::type_error(std::string(s.display) + " got multiple values for argument '" + *name + "'"));
    }
    out.slot(index) = k.value;
  }
  std::vector<const char*> absent;
  for (std::size_t i = n; i < max_positional; ++i) {
    if (s.positional[i].required && out[i] == nullptr) absent.push_back(s.positional[i].name);
  }
  if (!absent.empty()) return fail(missing(s, "positional", absent));
  for (std::size_t i = 0; i < s.keyword_only.size(); ++i) {
    if (s.keyword_only[i].required && out[max_positional + i] == nullptr) absent.push_back(s.keyword_only[i].name);
  }
  if (!absent.empty()) return fail(missing(s, "keyword", absent));
  return out;
}

PyResult<PyRef> sequence_abc() {
  static OnceCell cell;
  auto got = cell.get("module 'collections.abc'", []() -> PyResult<PyRef> {
    auto module = checked(PyImport_ImportModule("collections.abc"));
    if (!module) return module;
    auto sequence = checked(PyObject_GetAttrString(module->get(), "Sequence"));
    if (!sequence) return sequence;
    if (!PyType_Check(sequence->get())) return fail(PyFailure::type_error("collections.abc.Sequence is not a class"));
    return sequence;
  });
  if (!got) return fail(std::move(got.error()));
  return PyRef::borrow(*got);
}

// What an allocation failure of the call names from here on (entry.h).
void name_the_call(const Signature& s) {
  entry_call_name() = s.display;
  entry_call_work() = s.work;
  platform::fault_point(kBindFaultSite);
}

}  // namespace

PyResult<BoundArgs> bind(const Signature& signature, const CallArgs& call) {
  name_the_call(signature);
  std::vector<Keyword> keywords;
  if (call.kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(call.kwnames);
    keywords.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      keywords.push_back({PyTuple_GET_ITEM(call.kwnames, i), call.args[call.nargs + i]});
    }
  }
  return bind_common(signature, call.args, static_cast<std::size_t>(call.nargs), keywords);
}

PyResult<BoundArgs> bind(const Signature& signature, PyObject* args, PyObject* kwargs) {
  name_the_call(signature);
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back({key, value});
  }
  const std::size_t n = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  return bind_common(signature, n > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, n, keywords);
}

std::string type_name_of(PyObject* object) {
  PyObject* name = PyType_GetQualName(Py_TYPE(object));
  const char* text = name != nullptr && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  std::string out = text != nullptr ? text : "<failed to extract type name>";
  Py_XDECREF(name);
  if (text == nullptr) PyErr_Clear();
  return out;
}

PyFailure not_an_instance(PyObject* object, std::string_view wanted) {
  if (object == Py_None) return PyFailure::type_error("'None' is not an instance of '" + std::string(wanted) + "'");
  return PyFailure::type_error("'" + type_name_of(object) + "' object is not an instance of '" + std::string(wanted) +
                               "'");
}

PyResult<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) return fail(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return fetch_failure();
  return std::string(text, static_cast<std::size_t>(size));
}

PyResult<std::string> to_path(PyObject* object) {
  auto text = to_string(object);
  if (text && platform::holds_nul(*text)) {
    return fail(PyFailure::value_error(std::string(platform::kNulInPathMessage)));
  }
  return text;
}

bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module = PyRef::steal(PyObject_GetAttr(type, interned::module_name()));
  PyRef qualname = PyRef::steal(PyObject_GetAttr(type, interned::qualname()));
  if (!module || !qualname || !PyUnicode_Check(module.get()) || !PyUnicode_Check(qualname.get())) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_AsUTF8(module.get());
  const char* q = PyUnicode_AsUTF8(qualname.get());
  if (m == nullptr || q == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view mv(m);
  std::string full = (mv == "builtins" || mv == "__main__") ? std::string(q) : std::string(m) + "." + q;
  return full == "numpy.bool_" || full == "numpy.bool";
}

PyResult<bool> to_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return fetch_failure();
    return truth == 1;
  }
  return fail(not_an_instance(object, "bool"));
}

PyResult<std::uint64_t> to_u64(PyObject* object) {
  auto index = checked(PyNumber_Index(object));
  if (!index) return fail(std::move(index.error()));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index->get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_failure();
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint64_t> to_count(PyObject* object, const char* name) {
  auto index = noted(checked(PyNumber_Index(object)), name);
  if (!index) return fail(std::move(index.error()));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index->get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return fetch_failure();
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    auto shown = checked(PyObject_Str(index->get()));
    if (!shown) return fail(std::move(shown.error()));
    auto text = to_string(shown->get());
    if (!text) return fail(std::move(text.error()));
    return fail(PyFailure::value_error(std::string(name) + " must not be negative, got " + *text));
  }
  return noted(to_u64(index->get()), name);
}

PyResult<std::uint32_t> to_count32(PyObject* object, const char* name) {
  auto count = to_count(object, name);
  if (!count) return fail(std::move(count.error()));
  if (*count > std::numeric_limits<std::uint32_t>::max()) {
    return noted(PyResult<std::uint32_t>(fail(out_of_range())), name);
  }
  return static_cast<std::uint32_t>(*count);
}

PyResult<std::int64_t> to_count63(PyObject* object, const char* name) {
  auto count = to_count(object, name);
  if (!count) return fail(std::move(count.error()));
  if (*count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return noted(PyResult<std::int64_t>(fail(out_of_range())), name);
  }
  return static_cast<std::int64_t>(*count);
}

PyResult<std::int64_t> to_i64(PyObject* object) {
  auto index = checked(PyNumber_Index(object));
  if (!index) return fail(std::move(index.error()));
  const long long v = PyLong_AsLongLong(index->get());
  if (v == -1 && PyErr_Occurred()) return fetch_failure();
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint32_t> to_u32(PyObject* object) {
  auto v = to_i64(object);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return fail(out_of_range());
  return static_cast<std::uint32_t>(*v);
}

PyResult<std::vector<PyRef>> to_sequence(PyObject* object) {
  if (PyUnicode_Check(object)) {
    return fail(PyFailure::type_error("a str is not accepted as a list; pass a list or tuple of items"));
  }
  if (!PySequence_Check(object)) {
    auto abc = sequence_abc();
    if (!abc) return fail(std::move(abc.error()));
    const int is = PyObject_IsInstance(object, abc->get());
    if (is < 0) return fetch_failure();
    if (is == 0) return fail(not_an_instance(object, "Sequence"));
  }
  std::vector<PyRef> items;
  // A list or tuple as its iterator would give it, without the iterator.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(object, i)));
    return items;
  }
  const Py_ssize_t hint = PyObject_Length(object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(hint));
  }
  auto iterator = checked(PyObject_GetIter(object));
  if (!iterator) return fail(std::move(iterator.error()));
  while (PyObject* item = PyIter_Next(iterator->get())) items.push_back(PyRef::steal(item));
  if (PyErr_Occurred()) return fetch_failure();
  return items;
}

PyResult<std::vector<std::string>> to_string_list(PyObject* object) {
  auto items = to_sequence(object);
  if (!items) return fail(std::move(items.error()));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    auto text = to_string(item.get());
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

PyResult<double> to_f64(PyObject* object) {
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return fetch_failure();
  return value;
}

PyFailure refused_value(PyObject* value, const char* name, const char* rule) {
  auto shown = checked(PyObject_Repr(value));
  if (!shown) return std::move(shown.error());
  auto text = to_string(shown->get());
  if (!text) return std::move(text.error());
  return PyFailure::value_error(std::string(name) + " " + rule + ", got " + *text);
}

float narrow_to_f32(double value) {
  // Round to nearest: from the midpoint between the largest float and 2^128
  // on, the value is infinite; below it, it rounds to the largest float.
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr float kMax = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) >= kOverflow) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  if (std::fabs(value) > kMax) return (value > 0 ? kMax : -kMax);
  return static_cast<float>(value);
}

PyResult<float> to_f32(PyObject* object) {
  auto value = to_f64(object);
  if (!value) return fail(std::move(value.error()));
  return narrow_to_f32(*value);
}

PyResult<std::vector<float>> to_f32_list(PyObject* object) {
  auto items = to_sequence(object);
  if (!items) return fail(std::move(items.error()));
  std::vector<float> out;
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    auto value = to_f32(item.get());
    if (!value) return fail(std::move(value.error()));
    out.push_back(*value);
  }
  return out;
}

}  // namespace roz::python
