// RememberOutcome: the read-only result of a keyed remember, the atom id and
// whether this call stored it (false for an identical retry).
#pragma once

#include <span>

#include "mem/idempotency.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& remember_outcome_class();
PyResult<PyRef> make_remember_outcome(mem::RememberOutcome outcome);
// One new RememberOutcome per outcome, in order.
PyResult<PyRef> remember_outcome_list(std::span<const mem::RememberOutcome> outcomes);

}  // namespace roz::python
