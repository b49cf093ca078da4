// Relabelling a region: correcting the model id its row records when the
// vectors are right and only the label is wrong. Vectors, dimension,
// metric and encryption stay; no embedder is compared. Engine work (no
// Python). Refused for a region held by a running operation or part-way
// through a re-embedding; a changed label detaches the region from every
// engine of the database, which must attach it again under the new label.
#pragma once

#include <string_view>

#include "mem/engine.h"

namespace roz::python {

mem::Status reclassify_region(mem::Memory& memory, std::string_view name, std::string_view model_id);

}  // namespace roz::python
