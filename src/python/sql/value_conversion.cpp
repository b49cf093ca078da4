#include "python/sql/value_conversion.h"

#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/interned.h"
#include "python/binding/once_cell.h"
#include "python/errors/error_mapping.h"
#include "python/errors/exception_classes.h"
#include "python/vector/numpy_arrays.h"
#include "python/vector/vector_checks.h"
#include "sql/datetime/civil.h"
#include "sql/json/json_error.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"
#include "sql/types/display.h"
#include "sql/types/value_limit.h"

namespace roz::python {
namespace {

using sql::Value;
using sql::ValueKind;

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

// The datetime module's C interface, looked up once per process (the
// pointer is this file's, as the datetime header defines it).
PyResult<void> datetime_api() {
  if (PyDateTimeAPI != nullptr) return {};
  auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (api == nullptr) return fetch_failure();
  PyDateTimeAPI = api;
  return {};
}

PyResult<PyObject*> json_module() {
  static OnceCell cell;
  return cell.get("module 'json'", [] { return checked(PyImport_ImportModule("json")); });
}

std::int64_t time_of_day(int hour, int minute, int second, int micro) {
  return hour * kMicrosPerHour + minute * kMicrosPerMinute + second * sql::kMicrosPerSecond + micro;
}

PyResult<Value> datetime_to_value(PyObject* object) {
  const auto day = sql::date_from_civil(PyDateTime_GET_YEAR(object), PyDateTime_GET_MONTH(object),
                                        PyDateTime_GET_DAY(object));
  const std::int64_t tod = time_of_day(PyDateTime_DATE_GET_HOUR(object), PyDateTime_DATE_GET_MINUTE(object),
                                       PyDateTime_DATE_GET_SECOND(object), PyDateTime_DATE_GET_MICROSECOND(object));
  std::int64_t total = 0;
  if (!day || tod > sql::kMicrosPerDay || __builtin_mul_overflow(std::int64_t{*day}, sql::kMicrosPerDay, &total) ||
      __builtin_add_overflow(total, tod, &total) || total == sql::kTimestampNegativeInfinity ||
      total == sql::kTimestampPositiveInfinity) {
    return fail(PyFailure::value_error("datetime out of range"));
  }
  auto offset = checked(PyObject_CallMethodNoArgs(object, interned::utcoffset()));
  if (!offset) return fail(std::move(offset.error()));
  if (offset->get() == Py_None) return Value::timestamp(total);
  if (!PyDelta_Check(offset->get())) return fail(PyFailure::value_error("datetime utcoffset must be a timedelta"));
  const std::int64_t shift = std::int64_t{PyDateTime_DELTA_GET_DAYS(offset->get())} * sql::kMicrosPerDay +
                             std::int64_t{PyDateTime_DELTA_GET_SECONDS(offset->get())} * sql::kMicrosPerSecond +
                             PyDateTime_DELTA_GET_MICROSECONDS(offset->get());
  return Value::timestamp(total - shift);
}

// Step 7: a one-dimensional float32 array; nothing when it is not one.
PyResult<std::optional<Value>> vector_to_value(PyObject* object) {
  auto view = ArrayView::of(object, Element::Float32, 1);
  if (!view) return fail(std::move(view.error()));
  if (!*view) return std::optional<Value>{};
  auto floats = checked_vector("vector parameter", **view);
  if (!floats) return fail(std::move(floats.error()));
  return std::optional<Value>(Value::vector(*floats));
}

// The index of the first surrogate code point of a str. UTF-8 has no
// form for one, paired or not, so a str holding one has no UTF-8 text.
std::optional<Py_ssize_t> first_surrogate(PyObject* str) {
  const int kind = PyUnicode_KIND(str);
  if (kind == PyUnicode_1BYTE_KIND) return std::nullopt;
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return i;
  }
  return std::nullopt;
}

PyFailure lone_surrogate(Py_ssize_t index, std::string_view place = {}) {
  std::string text = "string holds a lone surrogate at index " + std::to_string(index) +
                     " and cannot be encoded as UTF-8";
  if (!place.empty()) text += ": found in " + std::string(place);
  return PyFailure::value_error(std::move(text));
}

// A member's step in a path, as the memory engine writes paths: `.name`
// for a plain name, else the key as a JSON string (json.dumps's for a key
// that UTF-8 cannot hold, or that is not a str).
std::string member_step(PyObject* key) {
  if (PyUnicode_Check(key) && !first_surrogate(key)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 != nullptr) {
      const std::string_view name(utf8, static_cast<std::size_t>(size));
      const bool plain = !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) == 0 &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                         });
      std::string step = ".";
      if (plain) return step.append(name);
      sql::json::write_json_string(name, step);
      return step;
    }
    PyErr_Clear();
  }
  auto json = json_module();
  if (!json) return ".?";
  PyObject* name = PyUnicode_Check(key) ? key : PyObject_Str(key);
  PyObject* text = name == nullptr ? nullptr : PyObject_CallMethodOneArg(*json, interned::dumps(), name);
  if (name != key) Py_XDECREF(name);
  const char* utf8 = text == nullptr ? nullptr : PyUnicode_AsUTF8(text);
  std::string step = utf8 == nullptr ? ".?" : "." + std::string(utf8);
  Py_XDECREF(text);
  if (utf8 == nullptr) PyErr_Clear();
  return step;
}

// The first str holding a surrogate in an object that json.dumps wrote
// (so it is finite and has no cycle), in the order json.dumps writes:
// dicts (each key before its value), lists and tuples are looked into.
// json.dumps writes such a str as a lone surrogate escape, which no JSON
// reader takes. `path` runs from `$`, the object itself; a key's ends in
// the key.
struct SurrogateFound {
  Py_ssize_t index;
  std::string path;
  bool in_key;
};

std::optional<SurrogateFound> surrogate_inside(PyObject* root) {
  struct Pending {
    PyObject* object;
    std::string path;
    bool key;
  };
  std::vector<Pending> pending{{root, "$", false}};
  std::vector<Pending> children;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    PyObject* object = next.object;
    if (PyUnicode_Check(object)) {
      if (auto index = first_surrogate(object)) return SurrogateFound{*index, std::move(next.path), next.key};
      continue;
    }
    children.clear();
    if (PyDict_Check(object)) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(object, &position, &key, &value)) {
        std::string path = next.path + member_step(key);
        children.push_back({key, path, true});
        children.push_back({value, std::move(path), false});
      }
    } else if (PyList_Check(object) || PyTuple_Check(object)) {
      const bool list = PyList_Check(object);
      const Py_ssize_t size = list ? PyList_GET_SIZE(object) : PyTuple_GET_SIZE(object);
      for (Py_ssize_t i = 0; i < size; ++i) {
        children.push_back({list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i),
                            next.path + "[" + std::to_string(i) + "]", false});
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
  }
  return std::nullopt;
}

// Only a text holding a surrogate escape can have come from one.
bool may_hold_surrogate(const std::string& dumped) { return dumped.find("\\ud") != std::string::npos; }

PyResult<Value> dict_to_json(PyObject* object) {
  auto json = json_module();
  if (!json) return fail(std::move(json.error()));
  auto text = checked(PyObject_CallMethodOneArg(*json, interned::dumps(), object));
  if (!text) return fail(std::move(text.error()));
  auto utf8 = to_string(text->get());
  if (!utf8) return fail(std::move(utf8.error()));
  if (may_hold_surrogate(*utf8)) {
    if (auto found = surrogate_inside(object)) return fail(lone_surrogate(found->index));
  }
  return Value::json(*utf8);
}

PyResult<PyRef> bytes_object(std::span<const std::uint8_t> bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<PyRef> engine_text(const std::string& text) { return make_str(text); }

PyResult<PyRef> date_to_py(std::int32_t days) {
  if (days == sql::kDatePositiveInfinity) return make_str("infinity");
  if (days == sql::kDateNegativeInfinity) return make_str("-infinity");
  const sql::CivilDate c = sql::civil_from_days(days);
  if (c.year < 1 || c.year > 9999) return engine_text(sql::format_date(days));
  return checked(PyDate_FromDate(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day)));
}

PyResult<PyRef> timestamp_to_py(std::int64_t micros) {
  if (micros == sql::kTimestampPositiveInfinity) return make_str("infinity");
  if (micros == sql::kTimestampNegativeInfinity) return make_str("-infinity");
  const std::int64_t days = sql::floor_div(micros, sql::kMicrosPerDay);
  const std::int64_t tod = sql::floor_mod(micros, sql::kMicrosPerDay);
  const sql::CivilDate c = sql::civil_from_days(days);
  if (c.year < 1 || c.year > 9999) return engine_text(sql::format_timestamp(micros));
  const sql::TimeOfDay t = sql::split_time_of_day(tod);
  return checked(PyDateTime_FromDateAndTime(static_cast<int>(c.year), static_cast<int>(c.month),
                                            static_cast<int>(c.day), t.hours, t.minutes, t.seconds,
                                            static_cast<int>(t.micros)));
}

PyResult<PyRef> time_to_py(std::int64_t micros) {
  if (micros < 0 || micros >= sql::kMicrosPerDay) return engine_text(sql::format_time(micros));
  const sql::TimeOfDay t = sql::split_time_of_day(micros);
  return checked(PyTime_FromTime(t.hours, t.minutes, t.seconds, static_cast<int>(t.micros)));
}

PyResult<PyRef> interval_to_py(sql::Interval v) {
  auto dict = new_dict();
  if (!dict) return dict;
  if (auto r = dict_set_int(dict->get(), "months", v.months); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(dict->get(), "days", v.days); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(dict->get(), "micros", v.micros); !r) return fail(std::move(r.error()));
  return dict;
}

PyFailure nested_too_deeply() {
  return pyerr_from_class(ErrorClass::Data, "SQL parameter nested deeper than " +
                                                std::to_string(sql::json::kMaxJsonNesting) + " levels");
}

PyResult<Value> convert(PyObject* object, std::size_t depth, std::size_t number);

// A list recurses once per level: bounded by the engine's nesting limit and
// by the interpreter's recursion limit, whichever comes first, so that no
// parameter can exhaust the C stack.
PyResult<Value> list_to_value(PyObject* object, std::size_t depth, std::size_t number) {
  if (depth >= sql::json::kMaxJsonNesting) return fail(nested_too_deeply());
  if (Py_EnterRecursiveCall(" while converting an SQL parameter") != 0) {
    PyErr_Clear();
    return fail(nested_too_deeply());
  }
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
    // Hold the item: converting it may call Python code that shrinks the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(object, i));
    auto v = convert(item.get(), depth + 1, number);
    if (!v) return fail(std::move(v.error()));
    items.push_back(std::move(*v));
  }
  return Value::array(std::move(items));
}

// An int read as a signed 64-bit integer; `number` is the parameter's ($1 is 1).
PyResult<Value> index_to_value(PyObject* index, std::size_t number) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return fail(PyFailure::overflow_error("parameter $" + std::to_string(number) +
                                          " is out of range for a 64-bit INTEGER "
                                          "(-9223372036854775808 to 9223372036854775807)"));
  }
  return Value::integer(v);
}

// A str's UTF-8 text; a str holding a surrogate is refused, naming where;
// nothing (no exception set) when it has none for another reason.
PyResult<std::optional<Value>> str_to_value(PyObject* object) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    PyErr_Clear();
    if (auto index = first_surrogate(object)) return fail(lone_surrogate(*index));
    return std::optional<Value>();
  }
  if (auto ok = sql::check_value_size(static_cast<std::size_t>(size)); !ok) {
    return fail(sql_error_to_pyerr(ok.error()));
  }
  return std::optional<Value>(Value::text(std::string_view(text, static_cast<std::size_t>(size))));
}

PyResult<Value> bytes_to_value(PyObject* object) {
  if (auto ok = sql::check_value_size(static_cast<std::size_t>(PyBytes_GET_SIZE(object))); !ok) {
    return fail(sql_error_to_pyerr(ok.error()));
  }
  return Value::blob(std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
}

PyFailure unsupported_parameter() {
  return PyFailure::value_error(
      "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict, or a "
      "one-dimensional float32 numpy array for a VECTOR)");
}

// The built-in types of exactly one test, decided without the tests before
// it: none of them is a NumPy boolean, a datetime or an array, and an int's
// __index__ is itself, while a str, bytes, list or dict has neither
// __index__ nor a float conversion.
std::optional<PyResult<Value>> convert_exact_builtin(PyObject* object, std::size_t depth, std::size_t number) {
  if (PyLong_CheckExact(object)) return index_to_value(object, number);
  if (PyFloat_CheckExact(object)) return Value::real(PyFloat_AS_DOUBLE(object));
  if (PyUnicode_CheckExact(object)) {
    auto text = str_to_value(object);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return fail(unsupported_parameter());
    return std::move(**text);
  }
  if (PyBytes_CheckExact(object)) return bytes_to_value(object);
  if (PyList_CheckExact(object)) return list_to_value(object, depth, number);
  if (PyDict_CheckExact(object)) return dict_to_json(object);
  return std::nullopt;
}

PyResult<Value> convert(PyObject* object, std::size_t depth, std::size_t number) {
  if (object == Py_None) return Value::null();
  if (Py_IS_TYPE(object, &PyBool_Type)) return Value::boolean(object == Py_True);
  if (auto exact = convert_exact_builtin(object, depth, number)) return std::move(*exact);
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return fetch_failure();
    return Value::boolean(truth == 1);
  }
  if (auto api = datetime_api(); !api) return fail(std::move(api.error()));
  if (PyDateTime_Check(object)) return datetime_to_value(object);
  if (PyDate_Check(object)) {
    const auto day = sql::date_from_civil(PyDateTime_GET_YEAR(object), PyDateTime_GET_MONTH(object),
                                          PyDateTime_GET_DAY(object));
    if (!day) return fail(PyFailure::value_error("date out of range"));
    return Value::date(*day);
  }
  if (PyTime_Check(object)) {
    const std::int64_t micros = time_of_day(PyDateTime_TIME_GET_HOUR(object), PyDateTime_TIME_GET_MINUTE(object),
                                            PyDateTime_TIME_GET_SECOND(object),
                                            PyDateTime_TIME_GET_MICROSECOND(object));
    if (micros > sql::kMicrosPerDay) return fail(PyFailure::value_error("time out of range"));
    return Value::time(micros);
  }
  auto vector = vector_to_value(object);
  if (!vector) return fail(std::move(vector.error()));
  if (*vector) return std::move(**vector);
  if (PyObject* index = PyNumber_Index(object)) {
    PyRef owned = PyRef::steal(index);
    return index_to_value(index, number);
  }
  PyErr_Clear();
  {
    const double d = PyFloat_AsDouble(object);
    if (!(d == -1.0 && PyErr_Occurred())) return Value::real(d);
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) {
    auto text = str_to_value(object);
    if (!text) return fail(std::move(text.error()));
    if (*text) return std::move(**text);
  }
  if (PyBytes_Check(object)) return bytes_to_value(object);
  if (PyList_Check(object)) return list_to_value(object, depth, number);
  if (PyDict_Check(object)) return dict_to_json(object);
  return fail(unsupported_parameter());
}

}  // namespace

PyResult<Value> py_to_value(PyObject* object, std::size_t number) { return convert(object, 0, number); }

PyResult<std::optional<std::vector<Value>>> py_params_to_values(PyObject* params) {
  if (params == nullptr || params == Py_None) return std::optional<std::vector<Value>>{};
  auto items = noted(to_sequence(params), "params");
  if (!items) return fail(std::move(items.error()));
  std::vector<Value> values;
  values.reserve(items->size());
  for (const PyRef& item : *items) {
    auto v = py_to_value(item.get(), values.size() + 1);
    if (!v) return fail(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return std::optional<std::vector<Value>>(std::move(values));
}

PyResult<PyRef> json_value_to_py(const sql::json::JsonValue& json) {
  if (json.is_null()) return PyRef::none();
  const std::string text = sql::json::to_json_text(json);
  auto module = json_module();
  if (!module) return fail(std::move(module.error()));
  auto str = make_str(text);
  if (!str) return str;
  return checked(PyObject_CallMethodOneArg(*module, interned::loads(), str->get()));
}

PyResult<sql::json::JsonValue> py_to_json_value(PyObject* object, std::string_view what, std::string_view of) {
  if (object == Py_None) return sql::json::JsonValue::null();
  auto module = json_module();
  if (!module) return fail(std::move(module.error()));
  auto text = checked(PyObject_CallMethodOneArg(*module, interned::dumps(), object));
  if (!text) return fail(std::move(text.error()));
  auto utf8 = to_string(text->get());
  if (!utf8) return fail(std::move(utf8.error()));
  if (may_hold_surrogate(*utf8)) {
    if (auto found = surrogate_inside(object)) {
      std::string place = what.empty() ? "" : std::string(what) + " ";
      if (found->in_key) place += what.empty() ? "the key " : "key ";
      place += found->path;
      if (!of.empty()) place += " " + std::string(of);
      return fail(lone_surrogate(found->index, place));
    }
  }
  auto parsed = sql::json::parse_json_text(*utf8);
  if (!parsed) return fail(json_error_to_pyerr(parsed.error()));
  return std::move(*parsed);
}

PyResult<PyRef> value_to_py(const Value& value) {
  if (auto api = datetime_api(); !api) return fail(std::move(api.error()));
  switch (value.kind()) {
    case ValueKind::Null: return PyRef::none();
    case ValueKind::Integer: return checked(PyLong_FromLongLong(value.as_integer()));
    case ValueKind::Real: return checked(PyFloat_FromDouble(value.as_real()));
    case ValueKind::Boolean: return PyRef::boolean(value.as_boolean());
    case ValueKind::Text: {
      const std::string_view text = value.as_text();
      return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case ValueKind::Blob:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      return bytes_object(value.as_bytes());
    case ValueKind::Time: return time_to_py(value.as_time());
    case ValueKind::Date: return date_to_py(value.as_date());
    case ValueKind::Timestamp: return timestamp_to_py(value.as_timestamp());
    case ValueKind::Interval: return interval_to_py(value.as_interval());
    case ValueKind::Json: {
      auto parsed = sql::json::parse_json_text(value.as_text());
      if (!parsed) return make_str(value.as_text());
      return json_value_to_py(*parsed);
    }
    case ValueKind::Jsonb: {
      auto decoded = sql::json::decode_jsonb_document(value.as_bytes());
      if (!decoded) return bytes_object(value.as_bytes());
      return json_value_to_py(*decoded);
    }
    case ValueKind::Array: {
      const auto items = value.as_array();
      auto list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return list;
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = value_to_py(items[i]);
        if (!item) return item;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
      }
      return list;
    }
    case ValueKind::Vector: {
      const auto components = value.as_vector();
      auto list = checked(PyList_New(static_cast<Py_ssize_t>(components.size())));
      if (!list) return list;
      for (std::size_t i = 0; i < components.size(); ++i) {
        auto item = checked(PyFloat_FromDouble(components[i]));
        if (!item) return item;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
      }
      return list;
    }
    default:
      break;
  }
  internal_failure("value_to_py: a value of an unknown kind");
}

}  // namespace roz::python
