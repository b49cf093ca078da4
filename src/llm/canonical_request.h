// The canonical text of a request and its digest, which identify a request
// in recorded calls and in replay.
//
// The text is one compact JSON object with all nine request members, set or
// not, every object's members in ascending key-byte order; tools are sorted
// by name (stably). `request_hash` is BLAKE3 over the model id, one zero
// byte and that text, so the same request sent to two models hashes twice.
#pragma once

#include <string>
#include <string_view>

#include "llm/completion_request.h"

namespace roz::llm {

std::string canonical_request_json(const CompletionRequest& request);

// 64 lower-case hex characters.
std::string request_hash(std::string_view model_id, const CompletionRequest& request);

}  // namespace roz::llm
