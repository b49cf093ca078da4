// What a person is shown of a storage error: its message, except that
// memory that ran out is told by what was being done alone ("out of memory
// while drawing from the random generator"), whichever layer carried it,
// as the Python module raises it.
#pragma once

#include <string>

#include "io/storage_error.h"

namespace roz::io {

std::string shown_message(const StorageError& error);

}  // namespace roz::io
