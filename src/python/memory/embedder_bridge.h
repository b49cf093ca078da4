// Embedders from Python: turning the `embedder` argument of the region
// methods into the engine's Embedder.
//
// A Python object that follows the embedder protocol (`dim`, `metric`,
// `model_id`, a callable `embed_with_cancel(texts, cancel_token)` and
// optionally `embed_queries_with_cancel`) is wrapped in a PyEmbedderBridge.
// Its identity is read once, at conversion; every embedding call takes the
// interpreter lock on whatever thread the engine runs, calls the object and
// checks the shape of what it returned (count and dimension; finiteness is
// the engine's check). A Python exception becomes the call's failure text,
// "{qualified type name}: {str(exc)}"; an InterruptedError becomes the
// cancelled form; a KeyboardInterrupt or SystemExit leaves the method that
// made the engine call (callback_escape.h). The bridge holds one strong reference to the object and
// gives it back through the pending-release list when dropped without the
// lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mem/embedder.h"
#include "python/binding/failure.h"

namespace roz::python {

// The metric names after ASCII lower-casing: cosine/cos, l2/euclidean,
// inner/ip/dot/inner_product; ValueError "unknown embedding metric '{}'
// (cosine|l2|inner)" otherwise.
PyResult<mem::Metric> parse_embedding_metric(std::string_view text);

// The backend failure carrying the exception's text (callback_escape.h:
// a KeyboardInterrupt or SystemExit is kept for the caller to raise).
std::unexpected<mem::EmbedError> bridge_failure(PyFailure& failure);

// Calls `method` of `object` with `args` and then the token (a new
// CancelToken over it, or None). An InterruptedError becomes the cancelled
// form, any other exception the backend failure. Lock held.
std::expected<PyRef, mem::EmbedError> call_bridged(PyObject* object, const char* method, std::vector<PyRef> args,
                                                   const buffer::SharedCancelToken& token);

// Raises the protocol's own exceptions (or those of the object's
// attributes) before any engine work. Lock held.
PyResult<std::shared_ptr<mem::Embedder>> embedder_from_py(PyObject* object);

}  // namespace roz::python
