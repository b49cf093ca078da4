#include "python/sql/query_result.h"

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"
#include "platform/out_of_memory.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

SqlRows& result(PyObject* self) { return value_of<SqlRows>(self); }

PyResult<PyRef> row_tuple(const std::vector<sql::Value>& row) {
  auto tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < row.size(); ++i) {
    auto item = value_to_py(row[i]);
    if (!item) return item;
    PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return tuple;
}

PyResult<PyRef> columns_getter(PyObject* self) {
  auto hold = instance_of<SqlRows>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return py_str_list(result(self).columns);
}

constexpr std::string_view kConvertingRows = "out of memory while converting query rows";

// The rows as Python objects, made by `convert`; memory that runs out on
// either side (a Python object that cannot be made, a C++ allocation) is
// named by what was being done.
template <typename Convert>
PyResult<PyRef> converting_rows(Convert&& convert) {
  auto converted = platform::naming_out_of_memory({kConvertingRows}, std::forward<Convert>(convert));
  if (!converted && converted.error().matches(PyExc_MemoryError)) {
    return fail(PyFailure::lazy(PyExc_MemoryError, std::string(kConvertingRows)));
  }
  return converted;
}

PyResult<PyRef> rows_list(PyObject* self) {
  auto hold = instance_of<SqlRows>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  const auto& rows = result(self).rows;
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto tuple = row_tuple(rows[i]);
    if (!tuple) return tuple;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), tuple->release());
  }
  return list;
}

PyResult<PyRef> rows_getter(PyObject* self) {
  return converting_rows([&] { return rows_list(self); });
}

PyResult<PyRef> dicts_list(PyObject* self) {
  auto hold = instance_of<SqlRows>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  const SqlRows& r = result(self);
  auto list = checked(PyList_New(0));
  if (!list) return list;
  for (const auto& row : r.rows) {
    auto dict = checked(PyDict_New());
    if (!dict) return dict;
    const std::size_t n = std::min(row.size(), r.columns.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto value = value_to_py(row[i]);
      if (!value) return value;
      auto key = make_str(r.columns[i]);
      if (!key) return key;
      if (PyDict_SetItem(dict->get(), key->get(), value->get()) < 0) return fetch_failure();
    }
    if (PyList_Append(list->get(), dict->get()) < 0) return fetch_failure();
  }
  return list;
}

PyResult<PyRef> to_dicts(PyObject* self) {
  return converting_rows([&] { return dicts_list(self); });
}

PyResult<Py_ssize_t> length(PyObject* self) {
  auto hold = instance_of<SqlRows>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return static_cast<Py_ssize_t>(result(self).rows.size());
}

PyResult<PyRef> repr(PyObject* self) {
  auto hold = instance_of<SqlRows>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  const SqlRows& r = result(self);
  std::string out = "QueryResult(columns=[";
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, r.columns[i]);
  }
  out += "], rows=" + std::to_string(r.rows.size()) + ")";
  return make_str(out);
}

PyMethodDef methods[] = {
    {"to_dicts", method_cast(object_entry<&to_dicts>), METH_NOARGS,
     "to_dicts($self)\n--\n\nRows as a list of `{column: value}` dicts."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"columns", getter_entry<&columns_getter>, nullptr, "The result's column names, in order (list of str).", nullptr},
    {"rows", getter_entry<&rows_getter>, nullptr, "Rows as a list of tuples.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.QueryResult",
    .doc = "Column names + rows from a query.",
    .basicsize = sizeof(Instance<SqlRows>),
    .dealloc = dealloc_entry<&release_instance<SqlRows>>,
    .repr = repr_entry<&repr>,
    .length = length_entry<&length>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& query_result_class() { return the_class; }

PyResult<PyRef> make_query_result(SqlRows rows) { return make_instance<SqlRows>(the_class.type(), std::move(rows)); }

PyResult<PyRef> outcome_to_py(SqlOutcome outcome) {
  if (auto* count = std::get_if<std::int64_t>(&outcome)) return checked(PyLong_FromLongLong(*count));
  if (auto* rows = std::get_if<SqlRows>(&outcome)) return make_query_result(std::move(*rows));
  return PyRef::none();
}

}  // namespace roz::python
