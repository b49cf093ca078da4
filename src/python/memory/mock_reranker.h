// MockReranker: the Python class over the engine's deterministic
// token-overlap reranker. Stateless; its methods compute with the
// interpreter lock held.
#pragma once

#include <memory>

#include "mem/mock_reranker.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct MockRerankerValue {
  std::shared_ptr<mem::MockReranker> model;
};

PyClass& mock_reranker_class();

}  // namespace roz::python
