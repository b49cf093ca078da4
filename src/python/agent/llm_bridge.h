// PyLlmBridge: a Python object with `model_id` and `complete` serving as
// the engine's LlmClient.
//
// The model id is read once, when the bridge is made. Every call takes the
// interpreter lock on whatever thread the runtime calls from, hands the
// object the request dict and reads its answer (a str, or a response dict)
// back; any Python exception becomes a Backend error carrying
// "{qualified type name}: {str(exc)}". `count_tokens` never fails: every
// failure falls back to the shared estimate. The bridge holds one strong
// reference to the object, given back through the pending-release list
// when it is dropped without the lock.
#pragma once

#include <memory>
#include <string>

#include "llm/llm_client.h"
#include "python/binding/failure.h"

namespace roz::python {

// `object` is borrowed; lock held.
std::shared_ptr<llm::LlmClient> make_llm_bridge(std::string model_id, PyObject* object);

}  // namespace roz::python
