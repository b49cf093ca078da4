#include "mem/metric.h"

#include "mem/text_format.h"

namespace roz::mem {

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "cosine";
    case Metric::L2: return "l2";
    case Metric::Inner: return "inner";
  }
  return "cosine";
}

std::expected<Metric, MemoryError> parse_metric(std::string_view text) {
  if (text == "cosine") return Metric::Cosine;
  if (text == "l2") return Metric::L2;
  if (text == "inner") return Metric::Inner;
  return std::unexpected(MemoryError::invalid(format_text("unknown stored metric '{}'", text)));
}

}  // namespace roz::mem
