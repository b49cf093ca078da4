// Agent run errors as Python exceptions.
//
// Graph kinds take the graph rule, model call failures are LlmError, and
// budget stops and the agent's own failures AgentError. A failure to
// persist the run's LLM traces is an AgentError that carries the recovery
// record (`recovery`: the usage, the count confirmed and every retained
// call with its request, outcome and provenance) and the storage failure
// itself (`storage_error`), so the caller can persist the calls. The
// message is formatted first; if building the record fails, that failure
// is raised instead of a half-filled AgentError. Lock held.
#pragma once

#include "ai/agent_run_error.h"
#include "llm/llm_error.h"
#include "python/binding/failure.h"

namespace roz::python {

PyFailure agent_error_to_pyerr(const ai::AgentRunError& error);
// {status, retry_after (HTTP only), kind, message, pre_dispatch, retryable}.
PyResult<PyRef> llm_error_to_dict(const llm::LlmClientError& error);

}  // namespace roz::python
