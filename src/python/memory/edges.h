// Edges as Python sees them: edge-kind names given as str.
#pragma once

#include <string_view>

#include "mem/edge.h"
#include "python/binding/failure.h"

namespace roz::python {

// ASCII letters lower-cased, then one of the eight names exactly; else
// ValueError "unknown edge kind '{}' (causes|...|similar_to)".
PyResult<mem::EdgeKind> edge_kind_from_name(std::string_view name);

}  // namespace roz::python
