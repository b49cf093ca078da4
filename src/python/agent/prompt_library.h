// PromptLibrary: versioned overrides of the loop's six prompts, as a Python
// object. `set` holds the object exclusively and `resolve` shared, so
// interleaved use raises instead of racing. AgentConfig copies the
// overrides out when the library is installed.
#pragma once

#include "ai/prompt_library.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct PromptLibraryValue {
  ai::PromptLibrary library;
};

PyClass& prompt_library_class();

}  // namespace roz::python
