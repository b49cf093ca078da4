// LLMClient: the Python class of a ready engine LLM client (a provider,
// the mock, or a replay client over a graph's recorded calls).
//
// The object holds one shared reference to the client, and a replay client
// a second one typed as such, through which `replay_misses` reads its miss
// counter. It never changes after it is made; an Agent built from it shares
// the same client. Only `complete` releases the interpreter lock.
#pragma once

#include <memory>

#include "ai/replay_client.h"
#include "llm/llm_client.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct LlmClientValue {
  std::shared_ptr<const llm::LlmClient> client;
  std::shared_ptr<const ai::ReplayClient> replay;
};

PyClass& llm_client_class();

}  // namespace roz::python
