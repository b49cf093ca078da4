// QueryResult: the column names and rows of a finished query, moved in from
// the engine and never changed. Rows are converted to Python anew at every
// access; nothing converted is cached.
#pragma once

#include "python/binding/py_class.h"
#include "python/sql/sql_session.h"

namespace roz::python {

PyClass& query_result_class();
PyResult<PyRef> make_query_result(SqlRows rows);
// An outcome as `execute` returns it: int, QueryResult or None.
PyResult<PyRef> outcome_to_py(SqlOutcome outcome);

}  // namespace roz::python
