// The mapping of the agent runtime's and the LLM clients' errors onto the
// module's exception classes.
//
// A belief-graph error that wraps a memory error takes the memory rule;
// of the graph's own kinds the oversized listing is OperationalError, a
// broken self-model chain IntegrityError and every other ProgrammingError.
// LLM client errors are LlmError. The message is always the error's own
// display text.
#pragma once

#include "ai/graph_error.h"
#include "llm/llm_error.h"
#include "python/binding/failure.h"
#include "python/errors/exception_classes.h"

namespace roz::python {

ErrorClass graph_error_class(const ai::GraphError& error);
PyFailure graph_error_to_pyerr(const ai::GraphError& error);
PyFailure llm_error_to_pyerr(const llm::LlmClientError& error);

template <typename T>
PyResult<T> graph_result(std::expected<T, ai::GraphError> result) {
  if (!result) return fail(graph_error_to_pyerr(result.error()));
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  } else {
    return {};
  }
}

}  // namespace roz::python
