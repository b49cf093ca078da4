// MockEmbedder: the Python class over the engine's deterministic hashed
// bag-of-words embedder. The object shares one immutable record with every
// region attached through it, so embedding through a region never calls
// back into Python. Its four methods expose the same function to Python,
// computing with the interpreter lock held.
#pragma once

#include <memory>

#include "mem/mock_embedder.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct MockEmbedderValue {
  std::shared_ptr<mem::MockEmbedder> model;
};

PyClass& mock_embedder_class();

}  // namespace roz::python
