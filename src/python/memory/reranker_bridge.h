// Rerankers from Python: the `reranker` argument of Memory.set_reranker.
//
// A MockReranker shares the engine's mock. Any other object must have a
// str `model_id` that is not blank once trimmed (read once, here) and a
// callable `rerank_with_cancel(query, passages, cancel_token)`, which is
// looked up by name again at every call; it is wrapped in a bridge that
// takes the interpreter lock on whatever thread the engine runs, calls the
// object, and checks the scores: one per passage, each finite once
// narrowed to a 32-bit float. Failures become the bridge's backend text
// (an InterruptedError the cancelled form), as for embedders.
#pragma once

#include <memory>

#include "mem/reranker.h"
#include "python/binding/failure.h"

namespace roz::python {

PyResult<std::shared_ptr<mem::Reranker>> reranker_from_py(PyObject* object);

}  // namespace roz::python
