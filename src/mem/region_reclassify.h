// Relabelling a region: correcting the model id its row records when the
// vectors are right and only the label is wrong. Vectors, dimension,
// metric and encryption stay; no embedder is compared. Refused for a
// region held by a running operation or part-way through a re-embedding;
// a changed label detaches the region from every engine of the database
// (this one too, through its own listener), which must attach it again
// under the new label. An unchanged label notifies nobody.
#pragma once

#include <string_view>

#include "mem/engine.h"

namespace roz::mem {

Status reclassify_region(Memory& memory, std::string_view name, std::string_view model_id);

}  // namespace roz::mem
