#include "python/errors/agent_error_mapping.h"

#include "python/errors/error_mapping.h"

namespace roz::python {

ErrorClass graph_error_class(const ai::GraphError& error) {
  if (const auto* wrapped = error.get_if<mem::MemoryError>()) return memory_error_class(*wrapped);
  if (error.get_if<ai::GraphError::GraphTooLarge>() != nullptr) return ErrorClass::Operational;
  // A broken chain and a trace that fails its digest are damage to what
  // is stored, not a caller's mistake.
  if (error.get_if<ai::GraphError::SelfModelChainBroken>() != nullptr || error.is_trace_tampered()) {
    return ErrorClass::Integrity;
  }
  return ErrorClass::Programming;
}

PyFailure graph_error_to_pyerr(const ai::GraphError& error) {
  if (const auto* wrapped = error.get_if<mem::MemoryError>()) return memory_error_to_pyerr(*wrapped);
  return pyerr_from_class(graph_error_class(error), error.message());
}

PyFailure llm_error_to_pyerr(const llm::LlmClientError& error) {
  return pyerr_from_class(ErrorClass::Llm, error.message());
}

}  // namespace roz::python
