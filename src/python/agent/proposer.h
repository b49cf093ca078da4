// Proposal operators from Python: LlmProposer (the settings of the
// built-in model operator), Completer (the run's model access lent to a
// Python operator for one `propose` call) and the bridge that makes any
// object with `propose(ctx, llm)` serve as the runtime's operator.
//
// A Completer is bound to the thread that made it and is cleared when the
// `propose` call that received it returns, so a handle kept beyond the call
// cannot make calls the run does not account for. Its calls keep the
// interpreter lock for the whole model round trip.
#pragma once

#include <memory>
#include <optional>

#include "ai/propose.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct LlmProposerValue {
  ai::LlmProposer::Settings settings;
};

struct CompleterValue {
  std::optional<ai::MeteredCompletion> channel;
  unsigned long long thread = 0;
};

PyClass& llm_proposer_class();
PyClass& completer_class();

// An LlmProposer becomes the built-in operator, any other object with a
// callable `propose` the Python bridge; anything else is a TypeError. Lock
// held.
PyResult<std::shared_ptr<const ai::ProposalOperator>> proposal_operator_from_py(PyObject* object);

}  // namespace roz::python
