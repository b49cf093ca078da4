#include "json_test_util.h"

#include <bit>
#include <cmath>

#include "sql/json/json_number.h"

namespace roz::sql::json::testing {

JsonValue DocumentGenerator::number() {
  switch (pick(3)) {
    case 0: return JsonValue::number(number_text_from_int(static_cast<std::int64_t>(rng_())));
    case 1: return JsonValue::number(number_text_from_int(pick(2000) - 1000));
    default: {
      double d;
      do {
        d = std::bit_cast<double>(rng_());
      } while (!std::isfinite(d));
      return JsonValue::number(number_text_from_double(d));
    }
  }
}

}  // namespace roz::sql::json::testing
