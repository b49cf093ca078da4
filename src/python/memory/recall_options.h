// RecallOptions: the advanced modifiers of one recall, converted once at
// construction into owned engine values and never changed. It has no
// readable attributes; recall methods copy it into their query.
#pragma once

#include <optional>

#include "mem/recall_query.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct RecallOptionsValue {
  std::optional<sql::json::JsonValue> payload_filter;
  std::optional<mem::FusionWeights> weights;
  std::optional<std::int64_t> as_of_micros;
  std::optional<mem::GraphExpand> graph_expand;
  bool include_superseded = false;
};

PyClass& recall_options_class();

}  // namespace roz::python
