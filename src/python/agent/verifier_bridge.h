// PyVerifierBridge: a Python object with `verify` (and optionally `score`
// and `cross_check`) serving as the agent runtime's Verifier.
//
// The attestation (`checker_id`, `checker_version`) is read once, when the
// bridge is made; the methods are looked up on every call, which takes the
// interpreter lock on whatever thread the runtime calls from and hands the
// object the check dict. Failures never raise out of the bridge: a Python
// exception, or an answer of the wrong shape, becomes the call's error
// text "{qualified type name}: {str(exc)}". The bridge holds one strong
// reference to the object, given back through the pending-release list
// when it is dropped without the lock.
#pragma once

#include <memory>

#include "ai/verifier.h"
#include "python/binding/failure.h"

namespace roz::python {

// {"kind", "goal", "tool_calls", "evidence"}.
PyResult<PyRef> check_request_to_dict(const ai::CheckRequest& request);
// TypeError when the object has no callable `verify`, or when both
// attestation attributes are present and one is not a str; lock held.
PyResult<std::shared_ptr<const ai::Verifier>> verifier_from_py(PyObject* object);

}  // namespace roz::python
