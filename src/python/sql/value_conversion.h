// Conversion between Python objects and SQL values.
//
// `py_to_value` tries a fixed order of tests (None, bool, NumPy bool,
// datetime, date, time, float32 vector array, __index__, float, str, bytes,
// list, dict); the first that applies decides. `value_to_py` maps each
// value kind to its Python form; values Python cannot hold (TIME 24:00,
// infinite or out-of-range dates) come back as the engine's text. Both run
// with the interpreter lock held and may call back into Python.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "python/binding/failure.h"
#include "sql/json/json_value.h"
#include "sql/types/value.h"

namespace roz::python {

// `number` is the parameter's ($1 is 1), for the messages that name it.
PyResult<sql::Value> py_to_value(PyObject* object, std::size_t number);
// Null (or absent) `params` gives no list; otherwise a sequence other than
// str whose items convert in order.
PyResult<std::optional<std::vector<sql::Value>>> py_params_to_values(PyObject* params);

PyResult<PyRef> value_to_py(const sql::Value& value);
// JSON null is None; anything else goes through json.loads of its compact text.
PyResult<PyRef> json_value_to_py(const sql::json::JsonValue& json);
// None is JSON null; anything else is written with json.dumps (its errors
// raised unchanged) and the text parsed strictly (DataError when refused,
// e.g. for the NaN json.dumps writes). A str holding a surrogate, which has
// no UTF-8 form, is a ValueError that says where it is in the object, named
// `what` when given ("string holds a lone surrogate at index 3 and cannot
// be encoded as UTF-8: found in payload $.notes[1]", "... found in payload
// key $.a"), and whose it is after the place when `of` says ("... found in
// payload $.a of atom 2 of 3 in the batch").
PyResult<sql::json::JsonValue> py_to_json_value(PyObject* object, std::string_view what = {},
                                                std::string_view of = {});

}  // namespace roz::python
