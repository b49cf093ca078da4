// Edges as Python sees them: edge-kind names given as str, and the edge
// dictionary {src, dst, kind, weight, evidence} that edge reads return.
#pragma once

#include <span>
#include <string_view>

#include "mem/edge.h"
#include "python/binding/failure.h"

namespace roz::python {

// ASCII letters lower-cased, then one of the eight names exactly; else
// ValueError "unknown edge kind '{}' (causes|...|similar_to)".
PyResult<mem::EdgeKind> edge_kind_from_name(std::string_view name);

// A new dict with its five keys in that order; no evidence is None.
PyResult<PyRef> edge_to_dict(const mem::Edge& edge);
// One edge dictionary per edge, in order.
PyResult<PyRef> edge_dict_list(std::span<const mem::Edge> edges);

}  // namespace roz::python
