// CancelToken: the Python handle on a shared cancellation flag.
//
// The flag is the engine's own (buffer::CancelToken): one atomic boolean in
// a shared allocation that Python objects, the database's cancellation slot
// and running operations hold together. Python only ever sets it; nothing
// clears it, so a token is one-shot. Every member works on any thread and
// keeps the interpreter lock.
#pragma once

#include "buffer/cancel_token.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct CancelTokenValue {
  buffer::SharedCancelToken flag;
};

PyClass& cancel_token_class();

// A new CancelToken object over an existing flag (not copied).
PyResult<PyRef> cancel_token_from_flag(buffer::SharedCancelToken flag);
// An optional `cancel_token` argument: null or None gives no flag, a
// CancelToken its flag; anything else TypeError noted with `name`.
PyResult<buffer::SharedCancelToken> optional_cancel_flag(PyObject* object, const char* name);

}  // namespace roz::python
